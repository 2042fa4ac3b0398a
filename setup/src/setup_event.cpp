#include "setup_event.hpp"

namespace setup {

namespace {

// Spent blocks kept for reuse: enough for the blocks in flight of both streams. A block that held
// an exceptionally long line is let go rather than kept at that size.
constexpr std::size_t spare_blocks = 16;
constexpr std::size_t largest_kept_block = 256 * 1024;

}  // namespace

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

void EventSender::send_lines(LineBlock& lines) const {
    if (lines.empty()) return;
    if (!state_) {
        lines.clear();
        return;
    }
    bool was_empty;
    {
        std::lock_guard lock(state_->mutex);
        was_empty = state_->queue.empty();
        if (state_->receiver_alive) {
            state_->queue.emplace_back(Output(std::move(lines)));
            lines = LineBlock();
            if (!state_->spare.empty()) {
                lines = std::move(state_->spare.back());
                state_->spare.pop_back();
            }
        }
    }
    lines.clear();
    if (was_empty) state_->ready.notify_one();
}

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        taken_ = std::move(other.taken_);
        next_ = std::exchange(other.next_, 0);
        spent_ = std::move(other.spent_);
    }
    return *this;
}

EventReceiver::~EventReceiver() { release(); }

// Later sends are dropped from here on, and what is queued goes now.
void EventReceiver::release() noexcept {
    taken_.clear();
    next_ = 0;
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
        state_->spare.clear();
    }
    state_.reset();
}

void EventReceiver::recycle(LineBlock&& spent) {
    if (spent.capacity() > largest_kept_block || spent_.size() >= spare_blocks) return;
    spent_.push_back(std::move(spent));
}

bool EventReceiver::take_queued() {
    // Called with the lock held: the swap hands over every queued event at once, and the queue
    // gets back the emptied vector with its storage. Recycled blocks go back the same way.
    for (LineBlock& block : spent_)
        if (state_->spare.size() < spare_blocks) state_->spare.push_back(std::move(block));
    spent_.clear();
    if (state_->queue.empty()) return false;
    taken_.clear();
    next_ = 0;
    std::swap(taken_, state_->queue);
    return true;
}

SetupEvent EventReceiver::next_taken() { return std::move(taken_[next_++]); }

std::optional<SetupEvent> EventReceiver::receive() {
    if (next_ == taken_.size()) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!take_queued()) return std::nullopt;
    }
    return next_taken();
}

EventReceiver::Poll EventReceiver::try_receive(SetupEvent& event) {
    if (next_ == taken_.size()) {
        std::lock_guard lock(state_->mutex);
        if (!take_queued()) return state_->senders == 0 ? Poll::Disconnected : Poll::Empty;
    }
    event = next_taken();
    return Poll::Event;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    EventSender sender(state);
    return {std::move(sender), EventReceiver(std::move(state))};
}

}  // namespace setup
