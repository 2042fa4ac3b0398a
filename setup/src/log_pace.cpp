#include "log_pace.hpp"

#include <algorithm>

namespace setup {

void LogPace::record(std::size_t units, std::chrono::steady_clock::duration took) {
    // A short edit within the budget (the end of a burst, a trickle of lines) says nothing about
    // what a full tick would cost.
    if (units == 0 || (units < units_ && took <= tick_budget)) return;
    double took_us = std::max(1.0, std::chrono::duration<double, std::micro>(took).count());
    double budget_us = std::chrono::duration<double, std::micro>(tick_budget).count();
    // The amount that would have filled the budget at this edit's cost per unit.
    double fitting = std::min(static_cast<double>(units) * budget_us / took_us, static_cast<double>(ceiling_units));
    // Grow at most twofold per tick, so one cheap edit cannot make the next one long.
    std::size_t next = std::min(static_cast<std::size_t>(fitting), 2 * units_);
    units_ = std::clamp(next, floor_units, ceiling_units);
}

}  // namespace setup
