/*
 * Drives the scheduler as a task of the cooperative worker on a clock that the tests move by hand,
 * and checks which entries run in a turn, in what order and with which times. OnDue receives an
 * entry's Timer as context and appends the call to the list behind g_calls; Turn empties that
 * list, runs one worker pass and answers the names, leaving the times in calls_ for closer checks.
 * The worker must be started before the scheduler, which places its task there.
 */
#include "core/Scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "tests/support/TestSupport.h"

namespace {
using vz::test::CaptureStdout;
using vz::test::TestClock;

struct Call {
    std::string who;
    uint64_t mono, wall, next;
    bool operator==(const Call&) const = default;
};
// OnDue is a plain function without access to the fixture, so it reaches calls_ through this
// pointer. It is null outside a running test, and OnDue does not check it.
std::vector<Call>* g_calls = nullptr;

// The address of a Timer is both the callback's context and the key that Scheduler_Get and
// Scheduler_Remove take. No turn may run once a Timer with a live entry has gone out of scope,
// because OnDue dereferences it.
struct Timer {
    std::string name;
    void (*extra)(Timer*) = nullptr;
    void* target = nullptr;  // what `extra` acts on
    int calls = 0;
};

void OnDue(void* context, uint64_t mono, uint64_t wall, uint64_t next) {
    auto* t = static_cast<Timer*>(context);
    // Counted before `extra` runs, so a hook that tests calls == 1 acts on the first call.
    t->calls++;
    g_calls->push_back({t->name, mono, wall, next});
    if (t->extra) t->extra(t);
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = &calls_;
        baseline_ = WAllocator_GetStats().live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Scheduler_Initialize());
    }
    void TearDown() override {
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        g_calls = nullptr;
    }
    // One turn of the service: the worker's only normal task is "Scheduler".
    std::vector<std::string> Turn() {
        calls_.clear();
        StateMachineWorker_Work(nullptr);
        std::vector<std::string> who;
        for (const Call& c : calls_) who.push_back(c.who);
        return who;
    }
    using Names = std::vector<std::string>;
    TestClock clock_{1000000, 1704067200000ull};
    std::vector<Call> calls_;
    int64_t baseline_ = 0;
};
}  // namespace

TEST(SchedulerAlign, NextGridPoint) {
    struct Case {
        uint64_t t, interval, expect;
    };
    // Results are strictly later than t, even when t lies on the grid: 1000 with interval 1000
    // gives 2000. In the week case t is 1 ms past a Monday midnight, so the next week starts
    // 259200000 ms, three days, after that midnight.
    const Case cases[] = {
        {1500, 500, 2000},
        {59999, 7000, 60000},  // 63000 would pass the minute: cut to its end
        {0, 1000, 1000},
        {999, 1000, 1000},
        {1000, 1000, 2000},
        {86399999, 3600000, 86400000},
        {5 * 3600000ull + 1, 3600000, 6 * 3600000ull},
        {100, 15000, 15000},
        {7 * 86400000ull + 5, 86400000, 8 * 86400000ull},
        {1704067200000ull + 1, 604800000, 1704326400000ull},  // weeks start on Thursday 00:00 UTC
        {10, 2592000000ull, 2592000000ull},
        {10, 2592000001ull, 0},  // above 30 days: no grid
        {10, 3000000000ull, 0},
        {10, 5000000000ull, 0},  // does not fit in 32 bits
        {10, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expect, Scheduler_Align(c.t, c.interval)) << c.t << " / " << c.interval;
}

TEST_F(Timers, InitializeCreatesOneTask) {
    EXPECT_EQ(1, Scheduler_Initialize());
    ASSERT_NE(nullptr, g_Scheduler);
    EXPECT_STREQ("Scheduler", g_Scheduler->task->name.text);
    EXPECT_EQ(1u, g_StateMachineWorker.tasks.count);
    Scheduler_Dispose();
    EXPECT_EQ(nullptr, g_Scheduler);
    EXPECT_EQ(nullptr, Scheduler_New(nullptr, OnDue, 1000, 0));

    // The failure armed at 1 gives -1 and the one armed at 2 gives -2, and neither leaves
    // g_Scheduler set.
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, Scheduler_Initialize());
    WAllocator_FailAfter(2);
    EXPECT_EQ(-2, Scheduler_Initialize());
    WAllocator_FailAfter(0);
    EXPECT_EQ(nullptr, g_Scheduler);
}

TEST_F(Timers, RepeatingEntryRunsAtOnceThenEveryInterval) {
    Timer hourly{"hourly"};
    const uint64_t t0 = clock_.Monotonic();
    ASSERT_NE(nullptr, Scheduler_New(&hourly, OnDue, 3600000, Scheduler_FlagRepeat));
    EXPECT_EQ(Names{"hourly"}, Turn());
    EXPECT_EQ((Call{"hourly", t0, clock_.Wall(), t0 + 3600000}), calls_[0]);
    EXPECT_EQ(Names{}, Turn());
    clock_.Advance(3599999);
    EXPECT_EQ(Names{}, Turn());
    clock_.Advance(1);
    EXPECT_EQ(Names{"hourly"}, Turn());
    EXPECT_EQ(t0 + 7200000, calls_[0].next);

    // A late monotonic entry catches up one interval per turn.
    clock_.Advance(3 * 3600000 + 10);
    // The clock is now at t0 + 14400010 and the entry was due at t0 + 7200000. The points 2, 3 and
    // 4 hours after t0 take a turn each, and the fourth turn finds the next one, 5 hours after t0,
    // still ahead.
    EXPECT_EQ(Names{"hourly"}, Turn());
    EXPECT_EQ(Names{"hourly"}, Turn());
    EXPECT_EQ(Names{"hourly"}, Turn());
    EXPECT_EQ(Names{}, Turn());
    EXPECT_EQ(t0 + 5 * 3600000, Scheduler_Get(&hourly)->nextDue);
}

TEST_F(Timers, OneShotEntriesRunOnceAndAreRemoved) {
    Timer a{"a"}, b{"b"};
    ASSERT_NE(nullptr, Scheduler_New(&a, OnDue, 5000, 0));
    ASSERT_NE(nullptr, Scheduler_New(&b, OnDue, 5000, 0));
    EXPECT_EQ((Names{"a", "b"}), Turn());
    EXPECT_EQ(0u, calls_[0].next);
    EXPECT_EQ(0u, calls_[1].next);
    EXPECT_EQ(nullptr, Scheduler_Get(&a));
    EXPECT_EQ(nullptr, Scheduler_Get(&b));
    EXPECT_EQ(0u, g_Scheduler->entries.count);
    clock_.Advance(10000);
    EXPECT_EQ(Names{}, Turn());
}

TEST_F(Timers, AlignedEntries) {
    Timer grid{"grid"}, huge{"huge"}, wallMinute{"wall"};
    clock_.SetMonotonic(1500);
    ASSERT_NE(nullptr, Scheduler_New(&grid, OnDue, 500, Scheduler_FlagRepeat | Scheduler_FlagAlign));
    // Alignment replaces the run at once: created at 1500 on a 500 ms grid, the entry waits for
    // 2000.
    EXPECT_EQ(2000u, Scheduler_Get(&grid)->nextDue);
    EXPECT_EQ(Names{}, Turn());
    clock_.SetMonotonic(1999);
    EXPECT_EQ(Names{}, Turn());
    clock_.SetMonotonic(2000);
    EXPECT_EQ(Names{"grid"}, Turn());
    EXPECT_EQ(2500u, calls_[0].next);
    clock_.SetMonotonic(3700);  // late: re-aligned to the grid after now, nothing to catch up
    EXPECT_EQ(Names{"grid"}, Turn());
    EXPECT_EQ(4000u, calls_[0].next);
    EXPECT_EQ(Names{}, Turn());

    // No grid above 30 days: due at once, told next due 0, removed although it repeats.
    ASSERT_NE(nullptr, Scheduler_New(&huge, OnDue, 3000000000ull, Scheduler_FlagRepeat | Scheduler_FlagAlign));
    EXPECT_EQ(Names{"huge"}, Turn());
    EXPECT_EQ(0u, calls_[0].next);
    EXPECT_EQ(nullptr, Scheduler_Get(&huge));

    // A wall-clock entry aligned to whole UTC minutes.
    clock_.SetWall(1704067230000ull);  // 00:00:30
    ASSERT_NE(nullptr, Scheduler_New(&wallMinute, OnDue, 60000,
                                     Scheduler_FlagWallClock | Scheduler_FlagRepeat | Scheduler_FlagAlign));
    EXPECT_EQ(1704067260000ull, Scheduler_Get(&wallMinute)->nextDue);
    clock_.SetWall(1704067260000ull);
    EXPECT_EQ(Names{"wall"}, Turn());
    EXPECT_EQ(1704067320000ull, calls_[0].next);
}

TEST_F(Timers, WallClockEntryFarBehindIsReArmedFromNow) {
    Timer w{"w"}, m{"m"};
    const uint64_t start = clock_.Wall();
    ASSERT_NE(nullptr, Scheduler_New(&w, OnDue, 60000, Scheduler_FlagWallClock | Scheduler_FlagRepeat));
    EXPECT_EQ(Names{"w"}, Turn());
    EXPECT_EQ(start + 60000, calls_[0].next);

    // Slightly late: stays on its own schedule.
    clock_.SetWall(start + 60500);
    // Due at start + 60000 and run 500 ms late, the entry is next due at start + 120000, counted
    // from its due time and not from now.
    EXPECT_EQ(Names{"w"}, Turn());
    EXPECT_EQ(start + 120000, calls_[0].next);

    // The clock is stepped a day forward: one call, then an interval from now.
    const uint64_t stepped = start + 86400000ull;
    clock_.SetWall(stepped);
    EXPECT_EQ(Names{"w"}, Turn());
    EXPECT_EQ(stepped + 60000, calls_[0].next);
    EXPECT_EQ(Names{}, Turn());
    EXPECT_EQ(Names{}, Turn());
    clock_.SetWall(stepped + 60000);
    EXPECT_EQ(Names{"w"}, Turn());

    // The monotonic clock is not affected by a wall-clock step.
    ASSERT_NE(nullptr, Scheduler_New(&m, OnDue, 1000, Scheduler_FlagRepeat));
    EXPECT_EQ(Names{"m"}, Turn());
    clock_.SetWall(stepped + 10 * 86400000ull);
    // m is next due 1000 ms later on the monotonic clock, which SetWall leaves alone, so w runs by
    // itself.
    EXPECT_EQ(Names{"w"}, Turn());
}

TEST_F(Timers, RemovingFromInsideACallbackIsSafe) {
    Timer first{"first"}, self{"self"}, other{"other"}, victim{"victim"}, last{"last"};
    auto removeTarget = [](Timer* t) {
        // other repeats and runs again in the second turn; without this guard it would remove
        // first a second time, get 1 and fail the check.
        if (t->calls == 1) {
            EXPECT_EQ(0, Scheduler_Remove(t->target));
        }
    };
    self.target = &self;
    self.extra = removeTarget;      // removes its own (repeating) entry
    other.target = &first;
    other.extra = removeTarget;     // removes an entry that already ran in this turn
    last.target = &victim;          // removes nothing yet (victim runs before it)
    first.target = &victim;
    first.extra = removeTarget;     // removes an entry that has not run yet in this turn
    for (Timer* t : {&first, &self, &other, &victim, &last})
        ASSERT_NE(nullptr, Scheduler_New(t, OnDue, 1000, Scheduler_FlagRepeat));

    // victim is dropped before its place in the turn comes, while first and self had already been
    // called when they were removed. Of five entries three are gone, which leaves other and last.
    EXPECT_EQ((Names{"first", "self", "other", "last"}), Turn());
    EXPECT_EQ(2u, g_Scheduler->entries.count);  // removed entries freed when the turn ended
    EXPECT_EQ(1, Scheduler_Remove(&first));     // gone already
    EXPECT_EQ(nullptr, Scheduler_Get(&victim));
    clock_.Advance(1000);
    EXPECT_EQ((Names{"other", "last"}), Turn());
    EXPECT_EQ(0, Scheduler_Remove(&last));
    EXPECT_EQ(0, Scheduler_Remove(&other));
    EXPECT_EQ(0u, g_Scheduler->entries.count);
}

TEST_F(Timers, EntryCreatedByACallbackRunsFromTheNextTurn) {
    Timer maker{"maker"}, made{"made"};
    maker.target = &made;
    maker.extra = [](Timer* t) {
        if (t->calls == 1) {
            EXPECT_NE(nullptr, Scheduler_New(t->target, OnDue, 1000, 0));
        }
    };
    ASSERT_NE(nullptr, Scheduler_New(&maker, OnDue, 1000, Scheduler_FlagRepeat));
    EXPECT_EQ(Names{"maker"}, Turn());
    // made has no alignment and is due at once, yet it had to wait one turn. The clock has not
    // moved, so maker, due 1000 ms later, does not run again.
    EXPECT_EQ(Names{"made"}, Turn());
    EXPECT_EQ(Names{}, Turn());
}

TEST_F(Timers, DisposeFreesEntries) {
    Timer a{"a"}, b{"b"};
    ASSERT_NE(nullptr, Scheduler_New(&a, OnDue, 1000, Scheduler_FlagRepeat));
    ASSERT_NE(nullptr, Scheduler_New(&b, OnDue, 1000, Scheduler_FlagRepeat | Scheduler_FlagWallClock));
    EXPECT_EQ((Names{"a", "b"}), Turn());
    // calls_ was empty when baseline_ was taken, so its buffer is given back before the
    // comparison; clear alone would keep the capacity.
    calls_.clear();
    calls_.shrink_to_fit();
    Scheduler_Dispose();
    StateMachineWorker_Work(nullptr);  // frees the flagged task
    StateMachineWorker_Dispose();
    EXPECT_EQ(baseline_, WAllocator_GetStats().live);
    Scheduler_Dispose();  // twice is harmless
}

TEST_F(Timers, WrongTaskContextRunsNothing) {
    Timer a{"a"};
    ASSERT_NE(nullptr, Scheduler_New(&a, OnDue, 1000, 0));
    StateMachineWorker fake{};
    fake.context = &a;
    CaptureStdout out;
    // Called directly with a task whose context is not the scheduler. The entry is due at once, so
    // zero calls show that the context is checked before entries run, and the entry stays listed.
    Scheduler_Work(&fake, clock_.Monotonic());
    EXPECT_NE(std::string::npos, out.Stop().find("Scheduler_Work: Invalid StateMachineTask context!\r\n"));
    EXPECT_EQ(0, a.calls);
    EXPECT_NE(nullptr, Scheduler_Get(&a));
}
