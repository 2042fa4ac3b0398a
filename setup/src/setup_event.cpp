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
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return;
        state_->queue.push_back(std::move(event));
    }
    state_->ready.notify_one();
}

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

EventReceiver::~EventReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
}

std::optional<SetupEvent> EventReceiver::receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    SetupEvent event = std::move(state_->queue.front());
    state_->queue.pop_front();
    return event;
}

EventReceiver::Poll EventReceiver::try_receive(SetupEvent& event) {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return state_->senders == 0 ? Poll::Disconnected : Poll::Empty;
    event = std::move(state_->queue.front());
    state_->queue.pop_front();
    return Poll::Event;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    EventSender sender(state);
    return {std::move(sender), EventReceiver(std::move(state))};
}

}  // namespace setup
