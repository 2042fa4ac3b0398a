#include "setup_event.hpp"

namespace setup {

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

EventSender::EventSender(const EventSender& other) : EventSender(other.state_) {}

EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    state_->ready.notify_all();
    state_.reset();
}

void EventSender::send(SetupEvent event) const {
    if (!state_) return;
    bool was_empty;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return;
        was_empty = state_->queue.empty();
        state_->queue.push_back(std::move(event));
    }
    // A receiver waits only on an empty queue, so only the first event after it needs a wake-up.
    if (was_empty) state_->ready.notify_one();
}

void EventSender::send_all(std::vector<SetupEvent>& events) const {
    if (events.empty()) return;
    if (!state_) {
        events.clear();
        return;
    }
    bool was_empty;
    {
        std::lock_guard lock(state_->mutex);
        was_empty = state_->queue.empty();
        if (state_->receiver_alive)
            for (SetupEvent& event : events) state_->queue.push_back(std::move(event));
    }
    events.clear();
    if (was_empty) state_->ready.notify_one();
}

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        taken_ = std::move(other.taken_);
    }
    return *this;
}

EventReceiver::~EventReceiver() { release(); }

// Later sends are dropped from here on, and what is queued goes now.
void EventReceiver::release() noexcept {
    taken_.clear();
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }
    state_.reset();
}

bool EventReceiver::take_queued() {
    // Called with the lock held; the swap hands over every queued event at once.
    if (state_->queue.empty()) return false;
    std::swap(taken_, state_->queue);
    return true;
}

std::optional<SetupEvent> EventReceiver::receive() {
    if (taken_.empty()) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!take_queued()) return std::nullopt;
    }
    SetupEvent event = std::move(taken_.front());
    taken_.pop_front();
    return event;
}

EventReceiver::Poll EventReceiver::try_receive(SetupEvent& event) {
    if (taken_.empty()) {
        std::lock_guard lock(state_->mutex);
        if (!take_queued()) return state_->senders == 0 ? Poll::Disconnected : Poll::Empty;
    }
    event = std::move(taken_.front());
    taken_.pop_front();
    return Poll::Event;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    EventSender sender(state);
    return {std::move(sender), EventReceiver(std::move(state))};
}

}  // namespace setup
