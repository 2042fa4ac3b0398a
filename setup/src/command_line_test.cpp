#include "command_line.hpp"

#include <gtest/gtest.h>

// Cases name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace setup {
namespace {

using Args = std::vector<std::string>;

Cli parsed(const Args& args) {
    ParseOutcome outcome = parse_command_line(args);
    if (auto* error = std::get_if<CommandLineError>(&outcome)) ADD_FAILURE() << "refused: " << error->message;
    if (std::holds_alternative<InfoRequest>(outcome)) ADD_FAILURE() << "help or version instead of a Cli";
    auto* cli = std::get_if<Cli>(&outcome);
    return cli ? *cli : Cli{};
}

struct Accepted {
    Args args;
    Cli cli;
};

TEST(CommandLine, FillsEachOptionFromItsArguments) {
    const Accepted cases[] = {
        {{}, Cli{}},
        {{"--quiet"}, Cli{.quiet = true}},
        {{"--console"}, Cli{.console = true}},
        {{"--uninstall", "telegraf"}, Cli{.uninstall = "telegraf"}},
        {{"--uninstall=vector", "--purge"}, Cli{.uninstall = "vector", .purge = true}},
        {{"--purge", "--uninstall", "alloy"}, Cli{.uninstall = "alloy", .purge = true}},
        {{"--activate", "telegraf"}, Cli{.activate = "telegraf"}},
        {{"--watch=vector"}, Cli{.watch = "vector"}},
        {{"--write-uninstaller", "C:\\Program Files\\x\\setup.exe"}, Cli{.write_uninstaller = "C:\\Program Files\\x\\setup.exe"}},
        {{"--extract-runner", "out.exe"}, Cli{.extract_runner = "out.exe"}},
        // Kind texts are not checked by the parser: that is a run failure, not a command-line error.
        {{"--uninstall", "Telegraf"}, Cli{.uninstall = "Telegraf"}},
        {{"--uninstall", "telegraf "}, Cli{.uninstall = "telegraf "}},
        {{"--uninstall", ""}, Cli{.uninstall = ""}},
        // A path may hold an unpaired surrogate (its WTF-8 form).
        {{"--write-uninstaller", "a\xED\xA0\x80.exe"}, Cli{.write_uninstaller = "a\xED\xA0\x80.exe"}},
        {{"--quiet", "--console", "--watch", "vector", "--uninstall", "telegraf"},
         Cli{.quiet = true, .console = true, .uninstall = "telegraf", .watch = "vector"}},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(parsed(c.args), c.cli);
    }
}

TEST(CommandLine, RefusesWhatTheParserCannotTake) {
    const Args cases[] = {
        {"--purge"},
        {"--purge", "--quiet"},
        {"--unknown"},
        {"-q"},
        {"install"},
        {"--uninstall"},
        {"--write-uninstaller"},
        {"--activate", "te\xED\xA0\x80"},  // kind values must be valid Unicode
        {"--uninstall", "\xFF"},
    };
    for (const Args& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ParseOutcome outcome = parse_command_line(args);
        auto* error = std::get_if<CommandLineError>(&outcome);
        ASSERT_NE(error, nullptr);
        EXPECT_FALSE(error->message.empty());
    }
}

TEST(CommandLine, PurgeAloneNamesTheMissingOption) {
    ParseOutcome outcome = parse_command_line({"--purge"});
    ASSERT_TRUE(std::holds_alternative<CommandLineError>(outcome));
    EXPECT_NE(std::get<CommandLineError>(outcome).message.find("--uninstall"), std::string::npos);
}

TEST(CommandLine, VersionIsTheCommandNameAndVersionText) {
    for (const char* flag : {"--version", "-V"}) {
        ParseOutcome outcome = parse_command_line({flag});
        ASSERT_TRUE(std::holds_alternative<InfoRequest>(outcome)) << flag;
        EXPECT_EQ(std::get<InfoRequest>(outcome).text, "brindlewave-setup 1.0.0-rc.10 (7eea6715b615)\n");
    }
}

TEST(CommandLine, HelpListsTheVisibleOptionsInOrderAndHidesTheOthers) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--quiet", "--help"}}) {
        ParseOutcome outcome = parse_command_line(args);
        ASSERT_TRUE(std::holds_alternative<InfoRequest>(outcome));
        const std::string& help = std::get<InfoRequest>(outcome).text;
        SCOPED_TRACE(help);
        std::size_t at = 0;
        for (const char* expected :
             {"Install and connect an agent to Brindlewave", "--quiet",
              "Install without confirmation or a progress window (IT deployment)", "--console",
              "Print progress to inherited stdout (diagnostics and automation)", "--uninstall UNINSTALL",
              "Remove an agent installed by this bootstrapper", "--purge", "Also remove the saved enrollment credentials",
              "-h,--help", "-V,--version"}) {
            std::size_t found = help.find(expected, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << expected;
            at = found;
        }
        for (const char* hidden : {"--activate", "--watch", "--write-uninstaller", "--extract-runner"})
            EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
        EXPECT_TRUE(help.ends_with("\n"));
        EXPECT_FALSE(help.ends_with("\n\n"));
    }
}

struct Precedence {
    Cli cli;
    RunMode mode;
};

TEST(RunModeSelection, TakesTheFirstPresentOptionInFixedOrder) {
    const Precedence cases[] = {
        {Cli{}, InstallAgent{}},
        {Cli{.quiet = true, .console = true}, InstallAgent{}},
        {Cli{.uninstall = "x", .write_uninstaller = "w", .extract_runner = "e"}, WriteUninstaller{"w"}},
        {Cli{.uninstall = "x", .activate = "a", .extract_runner = "e"}, ExtractRunner{"e"}},
        {Cli{.uninstall = "u", .purge = true, .activate = "a", .watch = "v"}, UninstallAgent{"u", true}},
        {Cli{.uninstall = "u"}, UninstallAgent{"u", false}},
        {Cli{.activate = "a", .watch = "v"}, ActivateAgent{"a"}},
        {Cli{.watch = "v"}, WatchAgent{"v"}},
    };
    for (const Precedence& c : cases) {
        RunMode mode = select_run_mode(c.cli);
        ASSERT_EQ(mode.index(), c.mode.index());
        std::visit(
            [&](const auto& got) {
                using T = std::decay_t<decltype(got)>;
                const T& want = std::get<T>(c.mode);
                if constexpr (requires { got.path; }) { EXPECT_EQ(got.path, want.path); }
                if constexpr (requires { got.kind; }) { EXPECT_EQ(got.kind, want.kind); }
                if constexpr (requires { got.purge; }) { EXPECT_EQ(got.purge, want.purge); }
            },
            mode);
    }
}

// Quiet or console is unattended and only console prints; without a visible desktop every run is
// unattended, because a prompt or a window there waits for a person who is not there.
TEST(RunStyleFlags, UnattendedForQuietConsoleOrNoVisibleDesktop) {
    const struct {
        Cli cli;
        bool desktop_visible;
        bool unattended, console_output;
    } cases[] = {
        {Cli{}, true, false, false},
        {Cli{.quiet = true}, true, true, false},
        {Cli{.console = true}, true, true, true},
        {Cli{.quiet = true, .console = true}, true, true, true},
        {Cli{}, false, true, false},
        {Cli{.quiet = true}, false, true, false},
        {Cli{.console = true}, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "quiet " << c.cli.quiet << " console " << c.cli.console << " visible "
                                        << c.desktop_visible);
        RunStyle style = run_style(c.cli, c.desktop_visible);
        EXPECT_EQ(style.unattended, c.unattended);
        EXPECT_EQ(style.console_output, c.console_output);
    }
}

TEST(AgentKindText, MatchesTheFiveIdsExactly) {
    using installer::AgentKind;
    EXPECT_EQ(parse_agent_kind("telegraf"), AgentKind::Telegraf);
    EXPECT_EQ(parse_agent_kind("vector"), AgentKind::Vector);
    EXPECT_EQ(parse_agent_kind("elastic-agent"), AgentKind::ElasticAgent);
    EXPECT_EQ(parse_agent_kind("brindlewave-agent"), AgentKind::BrindlewaveAgent);
    EXPECT_EQ(parse_agent_kind("alloy"), AgentKind::Alloy);
    for (const char* text : {"Telegraf", "telegraf ", " vector", "VECTOR", "elastic_agent", "", "alloy\n"}) {
        auto kind = parse_agent_kind(text);
        ASSERT_FALSE(kind.has_value()) << text;
        EXPECT_EQ(kind.error().report_text(), "unknown agent kind");
    }
}

}  // namespace
}  // namespace setup
