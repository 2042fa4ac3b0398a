#include "setup_event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace setup {
namespace {

TEST(EventChannel, KeepsEachSendersOrderAcrossConcurrentSenders) {
    constexpr int senders = 8, per_sender = 5000;
    auto [sender, receiver] = make_event_channel();
    std::vector<std::jthread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([s, own = sender] {
            for (int i = 0; i < per_sender; ++i) own.send(Output(std::to_string(s) + ":" + std::to_string(i)));
        });
    { EventSender dropped = std::move(sender); }

    std::map<int, int> next;
    int received = 0;
    while (auto event = receiver.receive()) {
        std::string line(std::get<Output>(*event).lines[0]);
        int s = std::stoi(line.substr(0, line.find(':')));
        int i = std::stoi(line.substr(line.find(':') + 1));
        EXPECT_EQ(i, next[s]++) << "sender " << s;
        ++received;
    }
    EXPECT_EQ(received, senders * per_sender);
}

TEST(EventChannel, DeliversQueuedEventsBeforeTheDisconnection) {
    auto [sender, receiver] = make_event_channel();
    EventSender second = sender;
    sender.send(Output("a"));
    second.send(Finished{-5});
    SetupEvent event;
    { EventSender gone = std::move(sender); }
    ASSERT_EQ(receiver.try_receive(event), EventReceiver::Poll::Event);
    EXPECT_EQ(event, SetupEvent(Output("a")));
    ASSERT_EQ(receiver.try_receive(event), EventReceiver::Poll::Event);
    EXPECT_EQ(event, SetupEvent(Finished{-5}));
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Poll::Empty) << "one sender is still alive";
    { EventSender gone = std::move(second); }
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Poll::Disconnected);
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(EventChannel, ReceiveWaitsForAnotherThreadsSendOrItsEnd) {
    auto [sender, receiver] = make_event_channel();
    std::jthread worker([own = std::move(sender)] { own.send(Finished{7}); });
    EXPECT_EQ(receiver.receive(), std::optional<SetupEvent>(Finished{7}));
    EXPECT_EQ(receiver.receive(), std::nullopt);  // returns once the worker's sender is gone
}

TEST(EventChannel, SendingAfterTheReceiverIsGoneIsDropped) {
    // Built by hand to see the queue: nothing may pile up for a receiver that will never come.
    auto state = std::make_shared<detail::ChannelState>();
    EventSender sender(state);
    std::optional<EventReceiver> receiver(std::in_place, state);
    sender.send(Output("queued"));
    LineBlock block{"in a block"};
    sender.send_lines(block);
    EXPECT_EQ(state->queue.size(), 2u);
    receiver.reset();
    EXPECT_TRUE(state->queue.empty()) << "what was queued goes with the receiver";
    for (int i = 0; i < 1000; ++i) sender.send(Output("late"));
    block.add("late line");
    sender.send_lines(block);
    EventSender copy = sender;
    copy.send(Finished{0});
    EXPECT_TRUE(state->queue.empty());
    EXPECT_TRUE(block.empty()) << "the lines are taken and dropped";
}

// The storage of blocks the receiver has read goes back to the senders: a steady stream of blocks
// reuses the same buffers.
TEST(EventChannel, SpentBlocksAreRefilledBySenders) {
    auto [sender, receiver] = make_event_channel();
    LineBlock block;
    block.add(std::string(1000, 'x'));
    sender.send_lines(block);
    EXPECT_TRUE(block.empty());
    auto event = receiver.receive();
    ASSERT_TRUE(event);
    LineBlock& spent = std::get<Output>(*event).lines;
    EXPECT_EQ(spent, (LineBlock{std::string(1000, 'x')}));
    std::size_t capacity = spent.capacity();
    receiver.recycle(std::move(spent));

    block.add("next");
    sender.send_lines(block);  // the spent block is handed back on the receiver's next take
    ASSERT_TRUE(receiver.receive());
    block.add("after");
    sender.send_lines(block);
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(block.capacity(), capacity) << "the sender got the spent block's storage back";
    auto after = receiver.receive();
    ASSERT_TRUE(after);
    EXPECT_EQ(std::get<Output>(*after).lines, (LineBlock{"after"}));
}

// Two threads pass one event back and forth through two channels, so each receiver finds its
// queue empty and sleeps again and again, and each send must wake a receiver that is asleep. A
// wake-up lost even once leaves both threads waiting for ever, which the deadline (far beyond the
// second or so the passes take on a busy machine) turns into a failure.
TEST(EventChannel, EverySendWakesASleepingReceiver) {
    constexpr int round_trips = 5000;
    auto [to_echo, echo_in] = make_event_channel();
    auto [to_caller, caller_in] = make_event_channel();
    auto done = std::make_shared<std::promise<int>>();  // outlives the test if the threads hang
    std::future<int> result = done->get_future();
    std::thread echo([in = std::move(echo_in), out = std::move(to_caller)]() mutable {
        while (auto event = in.receive()) out.send(std::move(*event));
    });
    std::thread caller([out = std::move(to_echo), in = std::move(caller_in), done]() mutable {
        int answered = 0;
        for (int i = 0; i < round_trips; ++i) {
            out.send(Finished{i});
            auto answer = in.receive();
            if (!answer || *answer != SetupEvent(Finished{i})) break;
            ++answered;
        }
        done->set_value(answered);
    });
    if (result.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
        ADD_FAILURE() << "a receiver slept through a send";
        echo.detach();  // both wait for ever; the process ends them
        caller.detach();
        return;
    }
    caller.join();  // its sender goes, so the echo ends
    echo.join();
    EXPECT_EQ(result.get(), round_trips);
}

TEST(EventChannel, AssignmentReleasesTheOverwrittenSender) {
    auto [first, receiver] = make_event_channel();
    auto [other, other_receiver] = make_event_channel();
    first = other;  // the first channel has no sender left
    SetupEvent event;
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Poll::Disconnected);
    EXPECT_EQ(other_receiver.try_receive(event), EventReceiver::Poll::Empty);
}

}  // namespace
}  // namespace setup
