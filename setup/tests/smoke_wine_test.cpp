// The cross-built setup.exe starts under Wine and writes to its inherited standard output.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

TEST(SetupExeSmoke, VersionIsPrintedUnderWine) {
    std::string out = run(std::string("wine ") + BW_WINDOWS_BUILD_DIR + "/setup/setup.exe --version 2>/dev/null");
    EXPECT_EQ(out.rfind("Brindlewave Setup 1.0.0-rc.10", 0), 0u) << out;
}

}  // namespace
