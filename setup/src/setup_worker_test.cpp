#include "setup_worker.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace setup {
namespace {

// The events a worker running `run` sends, in order, up to the disconnection; what its failure sink
// is told shows as a line "recorded: " and the failure's text.
std::vector<SetupEvent> events_of(const SetupRun& run) {
    auto [sender, receiver] = make_event_channel();
    EventSender recorder = sender;
    run_setup_worker(run, std::move(sender),
                     [&recorder](const Failure& failure) { recorder.send(Output("recorded: " + failure.report_text())); });
    { EventSender dropped = std::move(recorder); }
    std::vector<SetupEvent> events;
    while (auto event = receiver.receive()) events.push_back(std::move(*event));
    return events;
}

// Whatever the action does, the run ends with exactly one Finished, after every line; a failure or
// anything thrown is one "Setup failed: " line and exit code 1, never the end of the process, and
// is told to the failure sink first (the script's own exit codes are not the host's failures).
TEST(SetupWorker, EndsEveryRunWithFinished) {
    const struct {
        const char* name;
        SetupRun run;
        std::vector<SetupEvent> events;
    } cases[] = {
        {"exit code passed on", [](EventSender) -> std::expected<std::int32_t, Failure> { return -7; }, {Finished{-7}}},
        {"failure chain",
         [](EventSender lines) -> std::expected<std::int32_t, Failure> {
             lines.send(Output("before"));
             return std::unexpected(Failure("The pipe is being closed. (os error 232)"));
         },
         {Output("before"), Output("recorded: The pipe is being closed. (os error 232)"),
          Output("Setup failed: The pipe is being closed. (os error 232)"), Finished{1}}},
        {"out of memory",
         [](EventSender lines) -> std::expected<std::int32_t, Failure> {
             lines.send(Output("before"));
             throw std::bad_alloc();
         },
         {Output("before"), Output("recorded: out of memory"), Output("Setup failed: out of memory"), Finished{1}}},
        {"no thread for a reader",
         [](EventSender) -> std::expected<std::int32_t, Failure> {
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         {Output("recorded: " + std::make_error_code(std::errc::resource_unavailable_try_again).message()),
          Output("Setup failed: " + std::make_error_code(std::errc::resource_unavailable_try_again).message()), Finished{1}}},
        {"anything else", [](EventSender) -> std::expected<std::int32_t, Failure> { throw std::runtime_error("odd"); },
         {Output("recorded: odd"), Output("Setup failed: odd"), Finished{1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(events_of(c.run), c.events) << c.name;
}

// A sink that throws loses its record, never the run's line or its end.
TEST(SetupWorker, ASinkThatThrowsCostsOnlyTheRecord) {
    auto [sender, receiver] = make_event_channel();
    run_setup_worker([](EventSender) -> std::expected<std::int32_t, Failure> { return std::unexpected(Failure("gone")); },
                     std::move(sender), [](const Failure&) { throw std::bad_alloc(); });
    EXPECT_EQ(receiver.receive(), std::optional<SetupEvent>(Output("Setup failed: gone")));
    EXPECT_EQ(receiver.receive(), std::optional<SetupEvent>(Finished{1}));
}

TEST(SetupWorker, RunsOnItsOwnThreadAndReturnsAtOnce) {
    auto [sender, receiver] = make_event_channel();
    auto started = start_worker_thread([](EventSender) -> std::expected<std::int32_t, Failure> { return 3; }, std::move(sender));
    ASSERT_TRUE(started);
    EXPECT_EQ(receiver.receive(), std::optional<SetupEvent>(Finished{3}));
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace setup
