#pragma once
// What the setup worker tells the main thread: output lines, then the run's exit code. Carried by
// an unbounded first-in first-out channel with any number of senders and one receiver.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace setup {

struct Output {
    std::string line;  // UTF-8, without its line terminator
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
    std::deque<SetupEvent> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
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
    // Sends the events in order under one lock (and at most one wake-up); leaves `events` empty.
    void send_all(std::vector<SetupEvent>& events) const;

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

private:
    // Moves everything queued into `taken_` under one lock; false when nothing was queued.
    bool take_queued();
    void release() noexcept;

    std::shared_ptr<detail::ChannelState> state_;
    std::deque<SetupEvent> taken_;  // taken from the queue, not yet handed out
};

std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace setup
