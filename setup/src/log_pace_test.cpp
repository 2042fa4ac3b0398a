#include "log_pace.hpp"

#include <gtest/gtest.h>

namespace setup {
namespace {

using std::chrono::milliseconds;

TEST(LogPace, ATickIsSizedToFillItsBudgetAtTheLastEditsCost) {
    const struct {
        const char* name;
        std::size_t units;
        milliseconds took;
        std::size_t next;
    } cases[] = {
        {"twice the budget: half as much", LogPace::first_units, 2 * LogPace::tick_budget, LogPace::first_units / 2},
        {"half the budget: twice as much", LogPace::first_units, LogPace::tick_budget / 2, 2 * LogPace::first_units},
        {"far cheaper: at most twice as much", LogPace::first_units, milliseconds(1), 2 * LogPace::first_units},
        {"far dearer: never below the floor", LogPace::first_units, milliseconds(60'000), LogPace::floor_units},
        {"a short edit within the budget: no change", 100, milliseconds(70), LogPace::first_units},
        {"a short edit over the budget: less", 4096, 2 * LogPace::tick_budget, LogPace::floor_units},
        {"a longer edit over the budget", 3 * LogPace::first_units, 2 * LogPace::tick_budget,
         3 * LogPace::first_units / 2},
        {"nothing appended: no change", 0, milliseconds(500), LogPace::first_units},
    };
    for (const auto& c : cases) {
        LogPace pace;
        pace.record(c.units, c.took);
        EXPECT_EQ(pace.units_per_tick(), c.next) << c.name;
    }
}

// A long run of cheap edits grows the amount step by step up to the ceiling, never past it.
TEST(LogPace, CheapEditsGrowTheAmountUpToTheCeiling) {
    LogPace pace;
    std::size_t before = pace.units_per_tick();
    for (int tick = 0; tick < 20; ++tick) {
        pace.record(pace.units_per_tick(), milliseconds(1));
        EXPECT_LE(pace.units_per_tick(), 2 * before);
        before = pace.units_per_tick();
    }
    EXPECT_EQ(pace.units_per_tick(), LogPace::ceiling_units);
}

}  // namespace
}  // namespace setup
