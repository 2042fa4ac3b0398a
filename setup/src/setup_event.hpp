#pragma once
// What the setup worker tells the main thread: output lines, then the run's exit code. Carried by
// an unbounded first-in first-out channel with any number of senders and one receiver.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "line_block.hpp"

namespace setup {

// Lines of output (UTF-8, without their line terminators), in order: all the complete lines of one
// read of a stream, or one line the worker writes itself.
struct Output {
    LineBlock lines;

    Output() = default;
    explicit Output(LineBlock block) : lines(std::move(block)) {}
    explicit Output(std::string_view line) : lines{line} {}
    friend bool operator==(const Output&, const Output&) = default;
};
struct Finished {
    std::int32_t exit_code;
    friend bool operator==(const Finished&, const Finished&) = default;
};
using SetupEvent = std::variant<Output, Finished>;

namespace detail {
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<SetupEvent> queue;
    std::vector<LineBlock> spare;  // spent blocks handed back by the receiver, for the senders to refill
    std::size_t spare_bytes = 0;   // their storage
    std::size_t senders = 0;
    bool receiver_alive = true;
    // The receiver sleeps on `ready`: the next send wakes it. A send to a receiver that is not
    // asleep costs no wake-up.
    bool receiver_asleep = false;
    // Whether the queue holds events, for the receiver to look without taking the lock.
    std::atomic<bool> queued = false;
};
}  // namespace detail

// A sending end. Copies are further sending ends; the channel disconnects once the last is gone.
// Sending never blocks; a send after the receiver is gone is dropped.
class EventSender {
public:
    explicit EventSender(std::shared_ptr<detail::ChannelState> state);
    EventSender(const EventSender& other);
    EventSender(EventSender&& other) noexcept;
    EventSender& operator=(EventSender other) noexcept;
    ~EventSender();

    void send(SetupEvent event) const;
    // Sends the lines as one Output, unless there are none, and leaves `lines` empty: with the
    // storage of a block the receiver has finished with when there is one, so that a steady stream
    // of blocks allocates nothing.
    void send_lines(LineBlock& lines) const;

private:
    void release() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

// The one receiving end.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<detail::ChannelState> state);
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&& other) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    // Blocks for the next event; nullopt once the channel is empty and disconnected.
    std::optional<SetupEvent> receive();

    enum class Poll { Event, Empty, Disconnected };
    // Takes the next event without waiting.
    Poll try_receive(SetupEvent& event);

    // Hands the storage of lines that have been read back to the senders.
    void recycle(LineBlock&& spent);

private:
    // With the lock held: hands the spent blocks back and moves everything queued into `taken_`;
    // false when nothing was queued.
    bool take_queued();
    SetupEvent next_taken();
    void release() noexcept;

    std::shared_ptr<detail::ChannelState> state_;
    std::vector<SetupEvent> taken_;  // taken from the queue; handed out from `next_` on
    std::size_t next_ = 0;
    std::vector<LineBlock> spent_;  // recycled, not yet handed back
    std::size_t spent_bytes_ = 0;   // their storage
};

std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace setup
