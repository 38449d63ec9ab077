/*
 * Checks the cooperative worker pass by pass: a pass runs the priority tasks in creation order and
 * then takes one normal task in rotation. Record logs the name of the Probe it gets as context,
 * and Passes turns that log into one string per pass, so a skipped turn shows as an empty one.
 * Time comes from a test clock that also records sleeps, which makes suspension and throttling
 * exact; the pass-time report instead burns real processor time. The fixture compares live
 * allocations at teardown, so a test that leaves a task behind fails too.
 */
#include "core/StateMachineWorker.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "tests/support/TestSupport.h"

namespace {
using vz::test::CaptureStdout;
using vz::test::TestClock;

// Every callback appends its context's name here.
std::vector<std::string> g_log;

struct Probe {
    std::string name;
    int calls = 0;
    // Record stores the pass's time here, while Busy reads it as the microseconds to spend.
    uint64_t lastNow = 0;
    void (*extra)(Probe*, StateMachineWorker*) = nullptr;
    StateMachineWorker* created = nullptr;
    Probe* child = nullptr;  // what `extra` creates a task for
};

void Record(StateMachineWorker* task, uint64_t now) {
    auto* p = static_cast<Probe*>(task->context);
    p->calls++;
    p->lastNow = now;
    g_log.push_back(p->name);
    if (p->extra) p->extra(p, task);
}

class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        // Swapping with an empty vector releases the buffer, which clear would keep. TearDown does
        // the same, so the log holds no storage at either count of live allocations.
        std::vector<std::string>().swap(g_log);
        baseline_ = WAllocator_GetStats().live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override {
        StateMachineWorker_Dispose();
        std::vector<std::string>().swap(g_log);
        EXPECT_EQ(baseline_, WAllocator_GetStats().live) << "tasks or names left allocated";
    }
    // Runs n passes at the clock's current time and answers the names called, pass by pass.
    std::vector<std::string> Passes(int n) {
        std::vector<std::string> passes;
        for (int i = 0; i < n; i++) {
            g_log.clear();
            StateMachineWorker_Work(nullptr);
            std::string s;
            for (const std::string& name : g_log) s += (s.empty() ? "" : " ") + name;
            passes.push_back(s);
        }
        return passes;
    }
    TestClock clock_;
    int64_t baseline_ = 0;
};
}  // namespace

TEST_F(Worker, PriorityTasksEveryPassNormalTasksInRotation) {
    Probe p1{"P1"}, p2{"P2"}, a{"A"}, b{"B"}, c{"C"};
    ASSERT_NE(nullptr, StateMachineWorker_CreatePrio(&p1, Record));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "A", nullptr));
    ASSERT_NE(nullptr, StateMachineWorker_CreatePrio(&p2, Record));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&b, Record, "B", nullptr));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&c, Record, "C", nullptr));
    EXPECT_EQ((std::vector<std::string>{"P1 P2 A", "P1 P2 B", "P1 P2 C", "P1 P2 A", "P1 P2 B"}), Passes(5));

    // The pass's time is the given one, else the monotonic clock, and is answered.
    uint64_t given = 42;
    EXPECT_EQ(42u, StateMachineWorker_Work(&given));
    EXPECT_EQ(42u, p1.lastNow);
    // The five passes above ended with B, so this sixth one takes C and the next one wraps round
    // to A.
    EXPECT_EQ(42u, c.lastNow);
    clock_.Advance(5);
    EXPECT_EQ(clock_.Monotonic(), StateMachineWorker_Work(nullptr));
    EXPECT_EQ(clock_.Monotonic(), a.lastNow);
}

TEST_F(Worker, NamesIdsAndContexts) {
    Probe p{"p"};
    // A suffix is joined with a slash, and a null or empty one leaves the name bare. Ids come from
    // one count shared by priority and normal tasks, which is why the priority task t2 takes 1.
    StateMachineWorker* t1 = StateMachineWorker_CreateTask(&p, Record, "Logics", "Logics");
    StateMachineWorker* t2 = StateMachineWorker_CreatePrio(&p, Record);
    StateMachineWorker* t3 = StateMachineWorker_CreateTask(&p, Record, "Apps", "");
    StateMachineWorker* t4 = StateMachineWorker_CreateTask(&p, Record, "Scheduler", nullptr);
    ASSERT_TRUE(t1 && t2 && t3 && t4);
    EXPECT_STREQ("Logics/Logics", t1->name.text);
    EXPECT_STREQ("", t2->name.text);
    EXPECT_STREQ("Apps", t3->name.text);
    EXPECT_STREQ("Scheduler", t4->name.text);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), (std::vector<uint32_t>{t1->id, t2->id, t3->id, t4->id}));
    EXPECT_EQ(&p, t1->context);
    EXPECT_EQ(&p, t1->context2);
    EXPECT_EQ(nullptr, StateMachineWorker_CreateTask(&p, nullptr, "x", nullptr));
}

TEST_F(Worker, NoNormalTaskMeansNoSleep) {
    Probe p{"P"};
    ASSERT_NE(nullptr, StateMachineWorker_CreatePrio(&p, Record));
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    // The throttle is on, but a pass that finds no normal task does not sleep, so a worker with
    // priority tasks alone runs unthrottled.
    EXPECT_EQ((std::vector<std::string>{"P", "P", "P"}), Passes(3));
    EXPECT_EQ(0u, clock_.SleepCalls());

    Probe a{"A"};
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "A", nullptr));
    Passes(4);
    EXPECT_EQ(4u, clock_.SleepCalls());  // after every pass that took a normal task
    EXPECT_EQ(100u, clock_.LastSleepUS());
    StateMachineWorker_SetThrottle(0, 0, 0, 0, 0);
    Passes(1);
    // With the throttle off the pass still makes its sleep call, for 0 us: the count rises while
    // the length drops from 100.
    EXPECT_EQ(5u, clock_.SleepCalls());
    EXPECT_EQ(0u, clock_.LastSleepUS());
}

TEST_F(Worker, TasksCreatedDuringAPassWaitForTheirTurn) {
    Probe spawner{"S"}, other{"Q"}, child{"child"}, normal{"N"}, late{"late"};
    spawner.child = &child;
    normal.child = &late;
    // On their first call, the priority task creates another priority task and the normal task
    // another normal task.
    spawner.extra = [](Probe* self, StateMachineWorker*) {
        if (self->calls == 1) self->created = StateMachineWorker_CreatePrio(self->child, Record);
    };
    normal.extra = [](Probe* self, StateMachineWorker*) {
        if (self->calls == 1) self->created = StateMachineWorker_CreateTask(self->child, Record, "late", nullptr);
    };
    ASSERT_NE(nullptr, StateMachineWorker_CreatePrio(&spawner, Record));
    ASSERT_NE(nullptr, StateMachineWorker_CreatePrio(&other, Record));  // the spawner is not the last
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&normal, Record, "N", nullptr));

    // The new priority task first runs in the next pass; the new normal task joins the rotation
    // at its end.
    EXPECT_EQ((std::vector<std::string>{"S Q N", "S Q child N", "S Q child late", "S Q child N"}), Passes(4));
    // N runs in passes 1 and 2, because the rotation goes back to the front although late is
    // already listed by then; late gets pass 3. child was added while the priority tasks were
    // being run, with Q still to come, and is left out of pass 1 all the same.
    EXPECT_NE(nullptr, spawner.created);
    EXPECT_NE(nullptr, normal.created);
}

TEST_F(Worker, DeletedTasksAreNeverCalledAgainAndFreedAtTheirTurn) {
    Probe p{"P"}, a{"A"}, b{"B"};
    auto deleteSelf = [](Probe* self, StateMachineWorker* task) {
        // Called from inside the task's own callback, so the worker can only flag the task here;
        // freeing it would pull it away from the pass in progress.
        if (self->calls == 1) StateMachineWorker_DeleteTask(task);
    };
    p.extra = deleteSelf;
    a.extra = deleteSelf;
    ASSERT_NE(nullptr, StateMachineWorker_CreatePrio(&p, Record));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "A", nullptr));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&b, Record, "B", nullptr));
    EXPECT_EQ((std::vector<std::string>{"P A"}), Passes(1));
    // Flagged, still listed (and allocated) until the worker reaches them again.
    EXPECT_EQ(1u, g_StateMachineWorker.prioTasks.count);
    EXPECT_EQ(2u, g_StateMachineWorker.tasks.count);
    EXPECT_EQ((std::vector<std::string>{"B"}), Passes(1));
    // The priority task went in this pass, the normal one waits for its turn.
    EXPECT_EQ(2u, g_StateMachineWorker.tasks.count);
    EXPECT_EQ(0u, g_StateMachineWorker.prioTasks.count);
    // The empty pass is A's turn in the rotation: it is used up by freeing the task, and B does
    // not move forward into it.
    EXPECT_EQ((std::vector<std::string>{"", "B", "B"}), Passes(3));  // A's turn frees it
    EXPECT_EQ(1u, g_StateMachineWorker.tasks.count);
    EXPECT_EQ(1, p.calls);
    EXPECT_EQ(1, a.calls);
}

TEST_F(Worker, SuspensionAndWakeUp) {
    Probe a{"A"}, b{"B"};
    StateMachineWorker* ta = StateMachineWorker_CreateTask(&a, Record, "A", nullptr);
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&b, Record, "B", nullptr));
    ASSERT_NE(nullptr, ta);

    // A deadline: skipped until the monotonic time reaches it.
    const uint64_t deadline = clock_.Monotonic() + 250;
    // Answers the deadline cut to its low 32 bits and read as an int, so a large clock value can
    // come back negative.
    EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(deadline)), StateMachineWorker_SuspendTask(ta, 250));
    EXPECT_EQ((std::vector<std::string>{"", "B"}), Passes(2));
    clock_.Advance(249);
    EXPECT_EQ((std::vector<std::string>{"", "B"}), Passes(2));
    clock_.Advance(1);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), Passes(2));

    // 0 ms: until resumed.
    EXPECT_EQ(-1, StateMachineWorker_SuspendTask(ta, 0));
    clock_.Advance(1000000);
    EXPECT_EQ((std::vector<std::string>{"", "B"}), Passes(2));
    StateMachineWorker_ResumeTask(ta);
    EXPECT_EQ(0u, ta->suspendedUntil);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), Passes(2));

    // A wake-up time equal to the wall clock does not wake; one ms later does.
    StateMachineWorker_SuspendTaskUntil(ta, clock_.Wall());
    // The two limits differ at equality: the monotonic deadline above ended at exactly 250 ms,
    // while the wall-clock wake-up needs a time greater than the one given.
    EXPECT_EQ((std::vector<std::string>{"", "B"}), Passes(2));
    clock_.Advance(1);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), Passes(2));
    EXPECT_EQ(0u, ta->wakeAt);

    // Suspended without a deadline, then given a wake-up time later.
    EXPECT_EQ(-1, StateMachineWorker_SuspendTask(ta, 0));
    EXPECT_EQ((std::vector<std::string>{"", "B"}), Passes(2));
    StateMachineWorker_SuspendTaskUntil(ta, clock_.Wall() + 10);
    clock_.Advance(11);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), Passes(2));
}

TEST_F(Worker, ThrottleAdjustsTheSleepOncePerInterval) {
    struct Case {
        uint32_t cycles;  // cycles counted in the 1000 ms interval, the measuring one included
        uint32_t sleep;   // sleep per pass afterwards (from 100 us)
    };
    // The settings below ask for 100 cycles per 1000 ms with a tolerance of 5 and a step of 10 us.
    // Counts from 95 to 105 leave the sleep at 100; 106 lengthens it to 110 to slow the worker
    // down, and 94 shortens it to 90.
    const Case cases[] = {{120, 110}, {90, 90}, {103, 100}, {105, 100}, {106, 110}, {95, 100}, {94, 90}, {1, 90}};
    for (const Case& c : cases) {
        // A fresh worker brings the sleep back to 100 us and the cycle count to zero for each
        // case. It also drops the task that points to the previous round's Probe, which is out of
        // scope by now.
        StateMachineWorker_Dispose();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        Probe a{"A"};
        ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "A", nullptr));
        StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
        const uint64_t start = clock_.Monotonic();
        // With one normal task a pass is a cycle. The loop makes all but one of them at the start
        // time; the pass at start + 1000 is the last and does the measuring, so 120 cycles are 119
        // passes here and one below.
        for (uint32_t i = 0; i + 1 < c.cycles; i++) StateMachineWorker_Work(nullptr);
        if (c.cycles > 1) {
            EXPECT_EQ(100u, clock_.LastSleepUS());
        }
        clock_.SetMonotonic(start + 1000);
        StateMachineWorker_Work(nullptr);
        EXPECT_EQ(c.sleep, clock_.LastSleepUS()) << c.cycles << " cycles";
        // The next measurement is a full interval later.
        clock_.SetMonotonic(start + 1999);
        // Far fewer than 95 cycles have gone by since the last measurement, so measuring 1 ms
        // early would shorten the sleep and fail the check.
        StateMachineWorker_Work(nullptr);
        EXPECT_EQ(c.sleep, clock_.LastSleepUS()) << c.cycles << " cycles";
    }
}

TEST_F(Worker, ThrottleCountsCyclesNotPasses) {
    Probe a{"A"}, b{"B"};
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "A", nullptr));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&b, Record, "B", nullptr));
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    const uint64_t start = clock_.Monotonic();
    // 200 passes are 100 cycles of two tasks: on target.
    for (int i = 0; i < 199; i++) StateMachineWorker_Work(nullptr);
    clock_.SetMonotonic(start + 1000);
    StateMachineWorker_Work(nullptr);
    EXPECT_EQ(100u, clock_.LastSleepUS());
}

TEST_F(Worker, ThrottleSleepIsClampedWhateverTheStep) {
    struct Case {
        uint32_t step;
        uint32_t rate;  // cycles per interval, every interval
        std::vector<uint32_t> sleeps;
    };
    // The sleep stays between 10 and 999999 us. A step of 50 goes from 100 to 50, then to 0,
    // raised to 10; a step of 400000 goes to 400100, 800100, then 1200100, cut to 999999. Steps of
    // 95 and 1000 pass the lower bound at once and stop at 10 as well.
    const Case cases[] = {
        {10, 0, {90, 80, 70, 60, 50, 40, 30, 20, 10, 10, 10}},
        {50, 0, {50, 10, 10}},
        {95, 0, {10, 10}},
        {1000, 0, {10, 10}},
        {400000, 1000, {400100, 800100, 999999, 999999}},
    };
    for (const Case& c : cases) {
        StateMachineWorker_Dispose();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        Probe a{"A"};
        ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "A", nullptr));
        StateMachineWorker_SetThrottle(1, 100, 5, c.step, 1000);
        std::vector<uint32_t> got;
        for (size_t i = 0; i < c.sleeps.size(); i++) {
            // Makes rate - 1 quick passes before the measuring one. For rate 0 the loop does not
            // run and the single measuring pass counts as 1 cycle, far below the target.
            for (uint32_t k = 1; k < c.rate; k++) StateMachineWorker_Work(nullptr);
            clock_.Advance(1000);
            StateMachineWorker_Work(nullptr);
            got.push_back(clock_.LastSleepUS());
        }
        EXPECT_EQ(c.sleeps, got) << "step " << c.step;
    }
}

TEST_F(Worker, StatisticsDisplay) {
    Probe a{"A"}, p{"P"};
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "Logics", "Logics"));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "", nullptr));
    ASSERT_NE(nullptr, StateMachineWorker_CreatePrio(&p, Record));
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 3600000);  // no measurement while this runs

    CaptureStdout out;
    StateMachineWorker_ToggleStats();
    std::string text = out.Text();
    EXPECT_EQ("\x1b[H\x1b[2JStateMachineWorker stats enabled!\r\n", text);

    // 6 passes (3 cycles) in this second, then the cycle end after the second is over.
    for (int i = 0; i < 6; i++) StateMachineWorker_Work(nullptr);
    EXPECT_EQ(text, out.Text());  // nothing shown within the second
    clock_.Advance(1000);
    // These two passes bring the total to 8 and complete the fourth cycle of two normal tasks,
    // which gives the 8/s for passes and the 4/s for tasks expected below.
    StateMachineWorker_Work(nullptr);
    StateMachineWorker_Work(nullptr);
    std::string shown = out.Text().substr(text.size());
    const std::regex expected(
        "\x1b\\[H\x1b\\[2J"
        "Main: 8/s                   \r\n"
        "Avg: \\?/s                   \r\n"
        "Throttling: 100 \\(0\\.100ms\\)\r\n"
        "---------------- Tasks \\(4/s\\) ----------------\r\n"
        "ID\tACT\tAVG \\(60s\\)\tMAX \\(60s\\)\tNAME\r\n"
        "T000:\t\\d{2,3}\\.\\d\\d%\t00\\.00%\t\t\\d{2,3}\\.\\d\\d%\t\tLogics/Logics\r\n"
        "T001:\t\\d{2,3}\\.\\d\\d%\t00\\.00%\t\t\\d{2,3}\\.\\d\\d%\t\tNoName\r\n"
        "     \t\\d\\d\\d?\\.\\d\\d%\t00\\.00%\t\t\\d\\d\\d?\\.\\d\\d%\r\n"
        "----------------------------------------------\r\n"
        "\r\n");
    // regex_match has to cover the whole text, so exactly one screen may have been printed since
    // the toggle. The current and peak percentages are matched by shape, not by value.
    EXPECT_TRUE(std::regex_match(shown, expected)) << shown;

    // The average appears once more than 10 seconds are collected: 10 more seconds of 2 passes.
    for (int s = 0; s < 10; s++) {
        clock_.Advance(1000);
        StateMachineWorker_Work(nullptr);
        StateMachineWorker_Work(nullptr);
    }
    std::string later = out.Text();
    // The quotient, 28 / 11 or about 2.5, is shown cut to a whole number. Earlier screens are
    // still in the captured text, so the search runs from its end.
    EXPECT_NE(std::string::npos, later.rfind("Avg: 2/s                   \r\n")) << later;  // (8 + 10 * 2) / 11

    StateMachineWorker_ToggleStats();
    EXPECT_TRUE(out.Text().ends_with("\x1b[H\x1b[2JStateMachineWorker stats disabled!\r\n"));
    const size_t before = out.Text().size();
    clock_.Advance(5000);
    for (int i = 0; i < 4; i++) StateMachineWorker_Work(nullptr);
    EXPECT_EQ(before, out.Text().size());  // statistics off: nothing shown
}

TEST_F(Worker, DisposeFreesEverythingAndLaterPassesDoNothing) {
    Probe a{"A"}, p{"P"};
    StateMachineWorker* t = StateMachineWorker_CreateTask(&a, Record, "A", "with a suffix");
    ASSERT_NE(nullptr, t);
    StateMachineWorker_DeleteTask(t);  // flagged tasks are freed too
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&a, Record, "B", nullptr));
    ASSERT_NE(nullptr, StateMachineWorker_CreatePrio(&p, Record));
    StateMachineWorker_Dispose();
    EXPECT_EQ(baseline_, WAllocator_GetStats().live);
    EXPECT_EQ(0u, StateMachineWorker_Work(nullptr));
    EXPECT_EQ(0, a.calls + p.calls);
    StateMachineWorker_Dispose();  // twice is harmless
}

TEST_F(Worker, CreationFailureLeavesNothingBehind) {
    Probe a{"A"};
    // A name with a suffix needs three allocations to succeed, so each value makes a different one
    // fail. Whatever was allocated before it must be given back, and the task must not be listed.
    for (uint64_t failAt : {1u, 2u, 3u}) {
        const int64_t live = WAllocator_GetStats().live;
        WAllocator_FailAfter(failAt);
        StateMachineWorker* t = StateMachineWorker_CreateTask(&a, Record, "name", "suffix");
        WAllocator_FailAfter(0);
        EXPECT_EQ(nullptr, t) << failAt;
        EXPECT_EQ(live, WAllocator_GetStats().live) << failAt;
        EXPECT_EQ(0u, g_StateMachineWorker.tasks.count);
    }
    EXPECT_EQ(1, StateMachineWorker_Initialize());  // running already
}

TEST(WorkerPassTimes, BucketsAreFineBelowOneMillisecondAndCoarserAbove) {
    struct Case {
        uint64_t us;
        uint32_t bucket;
        uint64_t top;
    };
    // Buckets are 1 us wide up to 999 and 100 us wide from 1000 to 99999, and one last bucket
    // takes the rest. 1099 falls in 1000 + 99 / 100 = 1000 and 99999 in 1000 + 98999 / 100 = 1989.
    // The top is the first value beyond the bucket, except for the last, whose top is UINT64_MAX.
    const Case cases[] = {
        {0, 0, 1},          {1, 1, 2},           {999, 999, 1000},     {1000, 1000, 1100},
        {1099, 1000, 1100}, {1100, 1001, 1200},  {99999, 1989, 100000}, {100000, 1990, UINT64_MAX},
        {UINT64_MAX, 1990, UINT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bucket, StateMachineWorker_PassTimeBucket(c.us)) << c.us;
        EXPECT_EQ(c.top, StateMachineWorker_PassTimeBucketTop(StateMachineWorker_PassTimeBucket(c.us))) << c.us;
    }
}

namespace {
// Busy for the given microseconds of the thread's processor time (so also at least as long in
// wall time, however busy the machine): the pass time the report must show.
void Busy(StateMachineWorker* task, uint64_t) {
    auto* p = static_cast<Probe*>(task->context);
    p->calls++;
    const uint64_t us = p->lastNow;
    auto cpuUS = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
    };
    const uint64_t start = cpuUS();
    while (cpuUS() - start < us) {
    }
}
}  // namespace

TEST_F(Worker, PassTimesAreReportedPerTaskNameWhenAskedFor) {
    vz::test::TempWorkDir dir;
    const std::string report = dir.Path() + "/passes.txt";
    EXPECT_EQ(-1, StateMachineWorker_MeasurePassTimes(""));
    EXPECT_EQ(-1, StateMachineWorker_MeasurePassTimes(std::string(1024, 'p').c_str()));
    ASSERT_EQ(0, StateMachineWorker_MeasurePassTimes(report.c_str()));
    // "slow" once takes 20 ms among 999 quick calls; two tasks of the same name share a line.
    Probe slow{"slow"}, quick1{"quick"}, quick2{"quick"}, prio{"prio"};
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&slow, Busy, "slow", nullptr));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&quick1, Busy, "quick", "a"));
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(&quick2, Busy, "quick", "a"));
    StateMachineWorker* p = StateMachineWorker_CreatePrio(&prio, Busy);
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 3000; ++i) {
        // Three normal tasks share 3000 passes, 1000 each, and slow was created first, so its
        // turns are the multiples of 3. 1500 is one of them; with 1501 the value would be back to
        // 0 before slow was reached.
        slow.lastNow = i == 1500 ? 20000 : 0;
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(1000, slow.calls);
    // The priority task has no name, so the report lists it by id, which is read here before
    // Dispose frees the task.
    const std::string prioName = "prio/" + std::to_string(p->id);
    StateMachineWorker_Dispose();
    const std::string text = vz::test::ReadFile(report);
    std::map<std::string, std::vector<uint64_t>> lines;
    // After the name come the call count, the longest call, the 99.9th percentile and a processor
    // time, with the times in microseconds.
    std::regex line("([^\t\n]+)\t(\\d+)\t(\\d+)\t(\\d+)\t(\\d+)\n");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        lines[(*it)[1]] = {std::stoull((*it)[2]), std::stoull((*it)[3]), std::stoull((*it)[4]), std::stoull((*it)[5])};
    ASSERT_EQ(4u, lines.size()) << text;
    ASSERT_TRUE(lines.count("slow") && lines.count("quick/a") && lines.count(prioName) && lines.count("(pass)"))
        << text;
    EXPECT_EQ(1000u, lines["slow"][0]);
    EXPECT_GE(lines["slow"][1], 20000u) << "the longest call";
    EXPECT_LT(lines["slow"][2], 20000u) << "one call in a thousand is beyond the 99.9th percentile";
    EXPECT_LE(lines["slow"][2], lines["slow"][1]);
    EXPECT_GE(lines["slow"][3], 20000u) << "busy, not waiting: processor time too";
    EXPECT_EQ(2000u, lines["quick/a"][0]);
    EXPECT_EQ(3000u, lines[prioName][0]);
    EXPECT_EQ(3000u, lines["(pass)"][0]);
    EXPECT_GE(lines["(pass)"][1], 20000u) << "the whole pass holds the slow call";
    // The finished report stands under its own name alone, with no .tmp file left beside it.
    EXPECT_EQ(nullptr, std::fopen((report + ".tmp").c_str(), "r"));
}
