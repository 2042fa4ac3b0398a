#include "runner_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace setup::runner {
namespace {

using Arguments = std::vector<std::string>;

std::expected<RunnerCommand, UsageError> parse(const Arguments& arguments) { return parse_runner_command(arguments); }

TEST(RunnerCommand, ReadsEachCommandWithItsOptions) {
    const struct {
        Arguments arguments;
        RunnerCommand expected;
    } cases[] = {
        {{"install", "--server-url", "https://bw.example/"}, Install{"https://bw.example/", std::nullopt}},
        {{"install", "--server-url=https://bw.example"}, Install{"https://bw.example", std::nullopt}},
        {{"install", "--enrollment-token-file", "C:\\t.txt", "--server-url", "https://a"}, Install{"https://a", "C:\\t.txt"}},
        {{"uninstall"}, Uninstall{false}},
        {{"uninstall", "--purge"}, Uninstall{true}},
        {{"service"}, RunService{}},
        {{"--version"}, ShowVersion{}},
        {{"--help"}, ShowHelp{}},
        {{"install", "-h"}, ShowHelp{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        auto parsed = parse(c.arguments);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(RunnerCommand, RefusesMistakesWithoutRepeatingValues) {
    const struct {
        Arguments arguments;
        std::string message;
    } cases[] = {
        {{}, "no command given"},
        {{"start"}, "unknown command"},
        {{"--verbose"}, "unknown option: --verbose"},
        {{"install"}, "install needs --server-url URL"},
        {{"install", "--server-url"}, "--server-url needs a value"},
        {{"install", "--server-url="}, "--server-url needs a value"},
        {{"install", "--server-url", "https://a", "--server-url=https://b"}, "--server-url given more than once"},
        {{"install", "--server-url", "https://a", "bwe_pasted_secret"}, "unexpected argument for install"},
        {{"install", "--server-url", "https://a", "--secret=bwe_x"}, "unknown option for install: --secret"},
        {{"uninstall", "--purge", "--purge"}, "unknown option for uninstall: --purge"},
        {{"uninstall", "--force"}, "unknown option for uninstall: --force"},
        {{"service", "x"}, "unexpected argument for service"},
        {{"--version", "x"}, "unexpected argument for --version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        auto parsed = parse(c.arguments);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

TEST(RunnerCommand, RefusesATokenOnTheCommandLineWhereverItStands) {
    const std::string refusal =
        "the enrollment token is not taken on the command line; set BRINDLEWAVE_ENROLLMENT_TOKEN or use "
        "--enrollment-token-file";
    for (const Arguments& arguments : {
             Arguments{"install", "--server-url", "https://a", "--enrollment-token", "bwe_secret_value"},
             Arguments{"install", "--enrollment-token=bwe_secret_value", "--server-url", "https://a"},
             Arguments{"install", "--token", "bwe_secret_value", "--help"},
             Arguments{"--enrollment-token", "bwe_secret_value"},
         }) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        auto parsed = parse(arguments);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, refusal);
    }
}

TEST(RunnerCommand, HelpDescribesTheCommandsTheSetupRuns) {
    const std::string help = runner_help_text();
    for (const char* words : {"install --server-url URL", "Windows: install (or upgrade) the runner as a service",
                              "uninstall [--purge]", "Windows: remove the service",
                              "Also remove the enrollment, config and logs", "BRINDLEWAVE_ENROLLMENT_TOKEN",
                              "--enrollment-token-file PATH", "idles as a service until it is stopped"})
        EXPECT_THAT(help, testing::HasSubstr(words));
    EXPECT_EQ(runner_version_text(), "brindlewave-agent " BW_VERSION "\n");
}

}  // namespace
}  // namespace setup::runner
