#include "shell_execute_error.hpp"

#include <gtest/gtest.h>

namespace setup {
namespace {

TEST(ShellExecuteError, TheLastErrorFirstElseWhatHInstAppStandsFor) {
    const struct {
        const char* name;
        std::uint32_t last_error;
        std::intptr_t instance_result;
        std::uint32_t code;
    } cases[] = {
        {"the prompt refused (Windows sets the last error)", 1223, 5, 1223},
        {"file not found, last error left at 0 (Wine)", 0, 2, 2},
        {"path not found", 0, 3, 3},
        {"access denied", 0, 5, 5},
        {"no association", 0, 31, 1155},
        {"sharing violation", 0, 26, 32},
        {"out of resources", 0, 0, 8},
        {"a process handle value says nothing", 0, 42, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_execute_error(c.last_error, c.instance_result), c.code) << c.name;
}

}  // namespace
}  // namespace setup
