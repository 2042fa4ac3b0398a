#include "setup_event.hpp"

#include <thread>

namespace setup {

namespace {

// Storage of spent blocks kept for reuse: enough for the blocks in flight while a busy receiver
// catches up (a few hundred reads). A block that held an exceptionally long line is let go rather
// than kept at that size.
constexpr std::size_t kept_spare_bytes = 4 * 1024 * 1024;
constexpr std::size_t largest_kept_block = 256 * 1024;

// How often a receiver that finds nothing queued lets other threads run before it sleeps. While
// output streams in, the worker sends a block every few microseconds, and on a busy machine the
// yield often hands the core to the worker itself; on an idle one the yields take about as long as
// the worker needs for its next read. A receiver that finds the block when it comes back spares
// both threads a sleep and a wake-up (system calls that cost more than the lines), and one that
// does not has spent about what one sleep costs.
constexpr int yields_before_sleep = 8;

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
    bool wake;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return;
        state_->queue.push_back(std::move(event));
        state_->queued.store(true, std::memory_order_relaxed);
        wake = std::exchange(state_->receiver_asleep, false);
    }
    if (wake) state_->ready.notify_one();
}

void EventSender::send_lines(LineBlock& lines) const {
    if (lines.empty()) return;
    if (!state_) {
        lines.clear();
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_alive) {
            state_->queue.emplace_back(Output(std::move(lines)));
            state_->queued.store(true, std::memory_order_relaxed);
            wake = std::exchange(state_->receiver_asleep, false);
            lines = LineBlock();
            if (!state_->spare.empty()) {
                lines = std::move(state_->spare.back());
                state_->spare.pop_back();
                state_->spare_bytes -= lines.capacity();
            }
        }
    }
    lines.clear();
    if (wake) state_->ready.notify_one();
}

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        taken_ = std::move(other.taken_);
        next_ = std::exchange(other.next_, 0);
        spent_ = std::move(other.spent_);
        spent_bytes_ = std::exchange(other.spent_bytes_, 0);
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
        state_->spare_bytes = 0;
    }
    state_.reset();
}

void EventReceiver::recycle(LineBlock&& spent) {
    std::size_t bytes = spent.capacity();
    if (bytes > largest_kept_block || spent_bytes_ + bytes > kept_spare_bytes) return;
    spent_.push_back(std::move(spent));
    spent_bytes_ += bytes;
}

bool EventReceiver::take_queued() {
    // The swap hands over every queued event at once, and the queue gets back the emptied vector
    // with its storage. Recycled blocks go back the same way.
    for (LineBlock& block : spent_) {
        if (state_->spare_bytes + block.capacity() > kept_spare_bytes) break;
        state_->spare_bytes += block.capacity();
        state_->spare.push_back(std::move(block));
    }
    spent_.clear();
    spent_bytes_ = 0;
    if (state_->queue.empty()) return false;
    taken_.clear();
    next_ = 0;
    std::swap(taken_, state_->queue);
    state_->queued.store(false, std::memory_order_relaxed);
    return true;
}

SetupEvent EventReceiver::next_taken() { return std::move(taken_[next_++]); }

std::optional<SetupEvent> EventReceiver::receive() {
    if (next_ == taken_.size()) {
        {
            // The spent blocks go back before any wait, so a sender never lacks one while the
            // receiver has it.
            std::lock_guard lock(state_->mutex);
            if (take_queued()) return next_taken();
        }
        for (int i = 0; i < yields_before_sleep && !state_->queued.load(std::memory_order_relaxed); ++i)
            std::this_thread::yield();
        std::unique_lock lock(state_->mutex);
        while (state_->queue.empty() && state_->senders != 0) {
            state_->receiver_asleep = true;
            state_->ready.wait(lock);
        }
        state_->receiver_asleep = false;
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
