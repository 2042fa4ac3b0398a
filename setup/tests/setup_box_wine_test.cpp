// Message boxes of the real setup.exe under Wine on the Xvfb display: waited for on the screen
// (xdotool), answered with a window message (bw-answer-box.exe).
#include <gtest/gtest.h>

#include <cstdlib>

#include "setup_wine.hpp"

namespace setup_test {
namespace {

const std::string caption = "Brindlewave Setup";

fs::path configured_installer(const std::string& name) {
    fs::path path = scratch_dir(name) / "installer.exe";
    write_bytes(path, installer_with_profile(
                          R"({"format":1,"agent":"telegraf","mode":"enroll","agent_url":"https://bw.example.test/agent/",)"
                          R"("enrollment_token":"bwe_0123456789abcdefXYZ"})"));
    return path;
}

// Starts the run, waits for its box to show on the screen, answers it with the button and returns
// how the run ended; the box's text goes to `text` when given.
Finished answered(const Launch& launch, const std::string& button, const fs::path& screenshot_png = {},
                  std::string* text = nullptr) {
    Running running(launch);
    std::optional<std::string> box = wait_for_window(caption);
    EXPECT_TRUE(box.has_value()) << "no window titled " << caption;
    if (box) {
        if (!screenshot_png.empty()) {
            EXPECT_TRUE(screenshot(screenshot_png));
        }
        std::optional<std::string> shown = answer_box(caption, button);
        EXPECT_TRUE(shown.has_value()) << "no box to answer";
        if (shown && text) *text = *shown;
    }
    return running.wait();
}

TEST(SetupBoxes, ACommandLineErrorIsShownInABoxEvenWhenQuiet) {
    Finished purge_alone = answered({windows_build("setup/setup.exe"), {"--purge", "--quiet"}}, "ok");
    EXPECT_EQ(purge_alone.exit_code, 2) << purge_alone;
    EXPECT_EQ(purge_alone.out + purge_alone.err, "");
}

// A downloaded setup.exe shares its folder with whatever else was downloaded. Windows loads
// uxtheme.dll on demand when the first window shows; a copy planted beside setup.exe must not be
// the one it loads. WINEDLLOVERRIDES makes Wine search for it as Windows does (its default takes
// its own copy whatever the search finds).
TEST(SetupBoxes, ADllPlantedBesideSetupIsNotLoaded) {
    fs::path dir = scratch_dir("planted");
    fs::copy_file(windows_build("setup/setup.exe"), dir / "setup.exe");
    fs::copy_file(windows_build("setup/tests/windows/bw-planted.dll"), dir / "uxtheme.dll");
    fs::path marker = dir / "planted-loaded.txt";
    Launch launch{dir / "setup.exe", {"--purge"}};
    launch.environment = {"WINEDLLOVERRIDES=mscoree,mshtml=;uxtheme=n,b", "BW_PLANTED_MARKER=" + wine_path(marker)};
    Finished shown = answered(launch, "ok");
    EXPECT_EQ(shown.exit_code, 2) << shown;
    EXPECT_FALSE(fs::exists(marker)) << "setup.exe loaded the planted uxtheme.dll";
}

TEST(SetupBoxes, CancellingTheConfirmationEndsWithZero) {
    // BW_SCREENSHOT keeps a picture of the prompt (docs/confirmation-box.png is made this way).
    const char* keep = std::getenv("BW_SCREENSHOT");
    Finished cancelled = answered({configured_installer("cancel"), {}}, "cancel", keep ? fs::path(keep) : fs::path());
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled;
    EXPECT_EQ(cancelled.out + cancelled.err, "");
}

// An install relaunches while it holds its own file: the relaunched instance still opens and reads
// that file (both hold it sharing read), and reports the missing rights, not a sharing violation.
TEST(SetupBoxes, ARelaunchThatStaysLimitedIsReportedInABox) {
    const Launch cases[] = {{windows_build("setup/setup.exe"), {"--uninstall", "vector"}, true, 60s},
                            {configured_installer("relaunch"), {}, true, 60s}};
    for (const Launch& launch : cases) {
        std::string text;
        Finished chained = answered(launch, "ok", {}, &text);
        EXPECT_EQ(chained.exit_code, 1) << chained;
        // The wording setup.exe itself builds, not a test's copy of it.
        EXPECT_EQ(text, "Windows did not elevate setup: the relaunched setup has no administrator rights")
            << launch.program;
    }
}

// A relaunch that cannot start, because the file the run started from is gone (moved away while
// it ran): Wine's shell shows its own box, as Windows does without SEE_MASK_FLAG_NO_UI, and the run
// reports the system's text for the error, which Wine gives only in hInstApp.
TEST(SetupBoxes, ARelaunchThatCannotStartIsReportedWithTheSystemsText) {
    fs::path dir = scratch_dir("moved");
    fs::copy_file(windows_build("setup/setup.exe"), dir / "setup.exe");
    Running running({dir / "setup.exe", {"--uninstall", "vector", "--quiet"}, true, 60s, dir / "moved.exe"});
    std::optional<std::string> shell_box = answer_box("Error", "ok");
    EXPECT_TRUE(shell_box.has_value()) << "no box from the shell";
    Finished failed = running.wait();
    EXPECT_EQ(failed.exit_code, 1) << failed;
    const std::string start = "Setup failed: Windows did not elevate setup: ", end = " (os error 2)\n";
    EXPECT_TRUE(failed.err.starts_with(start) && failed.err.ends_with(end) &&
                failed.err.size() > start.size() + end.size())
        << failed;
    EXPECT_EQ(failed.out, "");
}

// A confirmation box that cannot show (no display: Wine creates no window) is a run failure with the
// system's text, not a person who declined. The report's own box cannot show either, so
// prompt-probe.exe, setup.exe's run with its reports on standard output, shows its wording.
TEST(SetupBoxes, AConfirmationThatCannotShowIsARunFailure) {
    // A box on the display keeps Wine's desktop up: a desktop first started without a display would
    // leave the later tests' windows without one.
    Running keeper({configured_installer("keeper"), {}});
    ASSERT_TRUE(wait_for_window(caption).has_value()) << "no window titled " << caption;
    Launch blind{windows_build("setup/tests/host/prompt-probe.exe"), {"--uninstall", "vector"}};
    blind.without_display = true;
    Finished failed = run(blind);
    EXPECT_TRUE(answer_box(caption, "cancel").has_value());
    EXPECT_EQ(keeper.wait().exit_code, 0);
    EXPECT_EQ(failed.exit_code, 1) << failed;
    EXPECT_EQ(failed.out, "box=showing the confirmation prompt: Invalid window handle. (os error 1400)\n") << failed;
}

// On a window station nobody sees (as in a service session, or a deployment agent running as
// SYSTEM), no box, prompt or window may wait for a person: each run ends by itself, its failure on
// standard error. On the visible desktop the same runs wait in a box (the tests above).
TEST(SetupBoxes, OnAWindowStationNobodySeesNothingWaits) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool is_template;
        std::int32_t exit_code;
        std::string err_start;
    } cases[] = {
        {"command-line error", {"--bogus"}, false, 2, "The following argument was not expected: --bogus"},
        {"template without --quiet", {}, true, 1, "Setup failed: installer template: "},
        {"removal of a kind never installed", {"--uninstall", "vector"}, false, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path program = windows_build("setup/setup.exe");
        if (c.is_template) {
            program = scratch_dir("hidden-template") / "installer.exe";
            write_bytes(program, installer_with_profile(""));
        }
        Running running({.program = program, .arguments = c.arguments, .timeout = 60s, .hidden_station = true});
        EXPECT_FALSE(wait_for_window(caption, 5s).has_value()) << "a window showed on the screen";
        Finished hidden = running.wait();
        EXPECT_NE(hidden.launcher_status, 124) << "still waiting after 60 s";
        EXPECT_EQ(hidden.exit_code, c.exit_code) << hidden;
        EXPECT_TRUE(hidden.err.starts_with(c.err_start)) << hidden;
        EXPECT_EQ(hidden.out, "");
    }
}

}  // namespace
}  // namespace setup_test
