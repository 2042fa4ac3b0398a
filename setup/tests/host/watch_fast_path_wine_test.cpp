// The watchdog's fast path under Wine, against Wine's own service manager: `--watch vector --quiet`
// ends at once, with no output and without starting PowerShell, unless the service's start has
// been pending past the limit. The PowerShell double in the prefix records every start.
// watch-probe.exe runs the same flow with the service's process seen older than it is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "wine_run.hpp"

namespace host_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatchFastPath : public ::testing::Test {
protected:
    void SetUp() override {
        install_powershell_double();
        dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        remove_service();
    }
    void TearDown() override {
        remove_service();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // A service named "vector" running bw-test-service.exe in the mode ("running" or "pending").
    void create_service(const std::string& mode) {
        std::string command = windows_path(windows_program("setup/tests/windows/bw-test-service.exe")) + " " + mode + " " +
                              windows_path(dir_ / "service.pid");
        Ran created = run_wine({"sc", "create", "vector", "binpath=", command});
        ASSERT_EQ(created.status, 0) << created.output << created.errors;
    }

    // Starts the service and waits until it has reported its status.
    void start_service() {
        Ran started = run_wine({"sc", "start", "vector"});
        ASSERT_EQ(started.status, 0) << started.output << started.errors;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(dir_ / "service.pid") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);  // polling interval
        ASSERT_TRUE(fs::exists(dir_ / "service.pid")) << "the test service did not report its status";
    }

    // Ends the service's process if it runs, deletes the service and waits until it is gone.
    void remove_service() {
        if (fs::exists(dir_ / "service.pid")) {
            run_wine({"taskkill", "/f", "/pid", read_file(dir_ / "service.pid")});
            fs::remove(dir_ / "service.pid");
        }
        run_wine({"sc", "delete", "vector"});
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (run_wine({"sc", "query", "vector"}).status == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);  // polling interval
    }

    Ran watch(const std::vector<std::string>& command) {
        return run_wine(command, {"BW_DOUBLE_DIR=" + windows_path(dir_)});
    }
    Ran watch_with_setup_exe() { return watch({windows_program("setup/setup.exe").string(), "--watch", "vector", "--quiet"}); }
    // The same run with the service's process seen `older_by` older.
    Ran watch_aged(std::chrono::seconds older_by) {
        return watch({windows_program("setup/tests/host/watch-probe.exe").string(), std::to_string(older_by.count())});
    }

    bool powershell_started() { return fs::exists(dir_ / "command_line.txt"); }

    void expect_silent_end(const Ran& ran) {
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.output, "");
        EXPECT_EQ(ran.errors, "");
        EXPECT_FALSE(powershell_started()) << read_file(dir_ / "command_line.txt");
    }

    fs::path dir_;
};

TEST_F(WatchFastPath, AMissingServiceEndsTheRunWithoutPowershell) { expect_silent_end(watch_with_setup_exe()); }

TEST_F(WatchFastPath, AStoppedServiceEndsTheRunWithoutPowershell) {
    create_service("running");
    expect_silent_end(watch_with_setup_exe());
}

TEST_F(WatchFastPath, ARunningServiceEndsTheRunWithoutPowershell) {
    create_service("running");
    start_service();
    expect_silent_end(watch_with_setup_exe());
    // Even seen an hour old: only a pending start matters.
    expect_silent_end(watch_aged(3600s));
}

TEST_F(WatchFastPath, AStartPendingForLessThanTwoMinutesEndsTheRunWithoutPowershell) {
    create_service("pending");
    start_service();
    expect_silent_end(watch_with_setup_exe());
    expect_silent_end(watch_aged(100s));
}

TEST_F(WatchFastPath, AStartPendingForMoreThanTwoMinutesGoesToTheScript) {
    create_service("pending");
    start_service();
    Ran ran = watch_aged(150s);
    EXPECT_EQ(ran.status, 0) << "the double's exit code";
    ASSERT_TRUE(powershell_started());
    EXPECT_EQ(read_file(dir_ / "command_line.txt").rfind(
                  "\"C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoLogo -NoProfile -NonInteractive "
                  "-OutputFormat Text -Command \"[void][Reflection.Assembly]::Load(",
                  0),
              0u)
        << read_file(dir_ / "command_line.txt");
    EXPECT_EQ(read_file(dir_ / "stdin.bin").rfind(R"({"request":{"action":"watch","agent":"vector"},"script":")", 0), 0u);
}

}  // namespace
}  // namespace host_test
