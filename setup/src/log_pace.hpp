#pragma once
// How much text the progress window's log takes in one timer tick. Appending to a large EDIT
// control costs a share that grows with the log and a share per line added, and while it runs the
// message loop answers nothing; so each tick's amount is sized from what the last edits cost, to
// keep a tick near its time budget. A floor keeps a long log moving: the share that grows with the
// log is paid once per edit, and too small an edit would pay it for too few lines.

#include <chrono>
#include <cstddef>

namespace setup {

class LogPace {
public:
    static constexpr std::chrono::milliseconds tick_budget{100};
    static constexpr std::size_t floor_units = 8 * 1024;
    static constexpr std::size_t ceiling_units = 512 * 1024;
    static constexpr std::size_t first_units = 16 * 1024;

    // UTF-16 units the next tick may append (one whole block more may follow the last that fits).
    std::size_t units_per_tick() const { return units_; }

    // Sizes the next tick from one edit: `units` appended in `took`, as the clock on the wall saw
    // it (a busy machine makes every edit slower, and the message loop waits just as long).
    void record(std::size_t units, std::chrono::steady_clock::duration took);

private:
    std::size_t units_ = first_units;
};

}  // namespace setup
