// The ScheduleV2 block through the logic harness: the registry made on the first pulse and the
// schedule opened on the next, the schedule's current item mirrored into the outputs, the
// Disabled input, a second block on a held schedule, and loads under allocation failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/DateTime.h"
#include "core/StateMachineWorker.h"
#include "core/SystemClock.h"
#include "core/util/LinkedList.h"
#include "core/util/json.h"
#include "logic/LogicsBlock.h"
#include "services/schedules/wScheduleV2.h"
#include "tests/logic/blocks/BlockTestUtil.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

constexpr uint32_t kScheduleV2 = 801;
constexpr char kSchedule[] = "0b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b";

// The schedule calendar works in local time: every case runs in Europe/Stockholm.
class StockholmTime {
public:
    StockholmTime() {
        if (const char* tz = std::getenv("TZ")) old_ = tz, had_ = true;
        setenv("TZ", "Europe/Stockholm", 1);
        tzset();
    }
    ~StockholmTime() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

int64_t LocalSeconds(const char* text) {
    DateTime d;
    EXPECT_EQ(0, DateTime_Parse(&d, text)) << text;
    return d.m_Epoch;
}

std::string ScheduleBlock(uint32_t id, const std::string& more = "") {
    return BlockJson(id, kScheduleV2,
                     ConstantMembers(std::string("\"UUID\": \"") + kSchedule +
                                     "\", \"Name\": \"Hall\", \"Output1\": \"heat\", \"Output2\": \"light\", "
                                     "\"Output3\": \"fan\", \"Output8\": \"0123456789abcdef0123456789abcdefXYZ\"" +
                                     more));
}

class ScheduleV2Block : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        h.SetWallTime(static_cast<uint64_t>(LocalSeconds("2024-03-04 09:00:00")) * 1000u);
    }
    void TearDown() override {
        h.Unload();
        wSchedulesV2_DisposeGlobal();
        StateMachineWorker_Dispose();
    }
    void Pulse() { h.PassAt(h.EngineTime(), 1); }
    wScheduleV2* Schedule() {
        wScheduleV2* s = nullptr;
        if (!g_wSchedulesV2 || wSchedulesV2_GetSchedule(g_wSchedulesV2, kSchedule, &s) != 0) return nullptr;
        return s;
    }
    void AddItem(wScheduleV2* s, const char* from, const char* to, const char* outputs) {
        const std::string j = std::string(R"({"uuid":"22222222-2222-4222-8222-222222222222","title":"Meeting",)") +
                              R"("startDate":"2024-03-04","endDate":"2024-03-04","outputs":[)" + outputs +
                              R"(],"repeat":{"type":"once","time":{"start":")" + from + R"(","end":")" + to + R"("}}})";
        json_value* v = json_parse(j.c_str(), j.size());
        ASSERT_NE(nullptr, v);
        wScheduleV2Item* it = nullptr;
        EXPECT_EQ(0, wScheduleV2_CreateItem(s, v, &it, 0));
        json_value_free(v);
    }
    // The registry's task one second later (its first run only arms the schedules' timers).
    void ScheduleSecond() {
        h.AdvanceMS(1000);
        wSchedulesV2_Work(g_wSchedulesV2->m_Task, SystemMonotonicMS());
    }

    StockholmTime tz;
    LogicHarness h;
};

struct Mirror {
    int active;
    double timeToNext, timeToEnd, nextStart, nextEnd;
    const char* title;
    int outputs;  // bits 0..7 = Output1..Output8
};

void ExpectMirror(LogicHarness& h, const Mirror& m) {
    EXPECT_EQ(m.active, h.Bool(1, "Active"));
    EXPECT_EQ(m.timeToNext, h.Dec(1, "TimeToNext"));
    EXPECT_EQ(m.timeToEnd, h.Dec(1, "TimeToEnd"));
    EXPECT_EQ(m.nextStart, h.Dec(1, "NextStart"));
    EXPECT_EQ(m.nextEnd, h.Dec(1, "NextEnd"));
    EXPECT_EQ(m.title, h.String(1, "NextTitle"));
    for (int i = 0; i < 8; i++) {
        const std::string name = "Output" + std::to_string(i + 1);
        EXPECT_EQ((m.outputs >> i) & 1, h.Bool(1, name.c_str())) << name;
    }
    EXPECT_EQ(0.0, h.Dec(1, "Value"));
    EXPECT_EQ(0.0, h.Dec(1, "NextOutput"));
}

TEST_F(ScheduleV2Block, OpensItsScheduleOnThePulsesAfterCreatingTheRegistryAndMirrorsTheCurrentItem) {
    {
        CaptureStdout out;
        ASSERT_EQ(1, h.Load(BlockList({ScheduleBlock(1)})));
        const std::string text = out.Stop();
        EXPECT_NE(std::string::npos, text.find(">Output1 = \"heat\"\r\n")) << text;
        EXPECT_NE(std::string::npos, text.find(">Output4 = \"\"\r\n")) << text;
        EXPECT_NE(std::string::npos, text.find(">Output8 = \"0123456789abcdef0123456789abcdef\"\r\n")) << text;
    }
    ExpectMirror(h, {0, 0, 0, 0, 0, "", 0});

    // Between pulses nothing happens; the first pulse only creates the registry.
    h.PassAt(h.EngineTime(), -1);
    EXPECT_EQ(nullptr, g_wSchedulesV2);
    Pulse();
    ASSERT_NE(nullptr, g_wSchedulesV2);
    EXPECT_EQ(nullptr, Schedule());
    ExpectMirror(h, {0, 0, 0, 0, 0, "", 0});
    {
        SilenceStdout quiet;
        Pulse();
    }
    wScheduleV2* s = Schedule();
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("Hall", s->m_Name.text) << "a program-less block is named by its Name alone";
    EXPECT_STREQ("light", s->m_Outputs[1].name);
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", s->m_Outputs[7].name);
    EXPECT_TRUE(FileExists(std::string("wSchedules/") + kSchedule + ".json"));
    ExpectMirror(h, {0, -1, -1, -1, -1, "", 0});

    // An item active from now on, turning on heat and fan.
    AddItem(s, "09:00:00", "10:00:00", R"("heat","fan")");
    {
        SilenceStdout quiet;
        ScheduleSecond();
        ScheduleSecond();
    }
    Pulse();
    const double start = static_cast<double>(LocalSeconds("2024-03-04 09:00:00"));
    const double end = static_cast<double>(LocalSeconds("2024-03-04 10:00:00"));
    ExpectMirror(h, {1, 0, end - (start + 2), start, end, "Meeting", 0b101});

    // Disabled turns the schedule off; its next run clears the current item.
    h.SetBool(1, "Disabled", 1);
    Pulse();
    EXPECT_EQ(1, s->m_Disabled);
    {
        SilenceStdout quiet;
        ScheduleSecond();
    }
    Pulse();
    ExpectMirror(h, {0, -1, -1, -1, -1, "", 0});
    h.SetBool(1, "Disabled", 0);
    Pulse();
    EXPECT_EQ(0, s->m_Disabled);
    {
        SilenceStdout quiet;
        ScheduleSecond();
    }
    Pulse();
    EXPECT_EQ(1, h.Bool(1, "Active"));
    EXPECT_EQ(1, h.Bool(1, "Output3"));

    // Unwired, the input leaves the flag alone.
    s->m_Disabled = 1;
    h.Unwire(1, "BOOL", "Disabled");
    Pulse();
    EXPECT_EQ(1, s->m_Disabled);
}

TEST_F(ScheduleV2Block, AnItemAheadGivesItsTimesWithoutBeingActive) {
    LoadOne(h, kScheduleV2, ConstantMembers(std::string("\"UUID\": \"") + kSchedule + "\", \"Output2\": \"light\""));
    {
        SilenceStdout quiet;
        Pulse();
        Pulse();
    }
    wScheduleV2* s = Schedule();
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("NoName", s->m_Name.text);
    AddItem(s, "11:00:00", "12:30:00", R"("light")");
    {
        SilenceStdout quiet;
        ScheduleSecond();
        ScheduleSecond();
    }
    Pulse();
    const double now = static_cast<double>(LocalSeconds("2024-03-04 09:00:02"));
    const double start = static_cast<double>(LocalSeconds("2024-03-04 11:00:00"));
    const double end = static_cast<double>(LocalSeconds("2024-03-04 12:30:00"));
    ExpectMirror(h, {0, start - now, end - now, start, end, "Meeting", 0});
}

TEST_F(ScheduleV2Block, ASecondBlockOnAHeldScheduleFailsOnceAndLeavesItToTheFirst) {
    // Block #1's first pulse creates the registry; block #2, later in the same pass, is the
    // first to open the schedule, so #1 is the one that finds it held.
    {
        SilenceStdout quiet;
        ASSERT_EQ(2, h.Load(BlockList({ScheduleBlock(1), ScheduleBlock(2)})));
    }
    std::string text;
    {
        CaptureStdout out;
        Pulse();
        Pulse();
        Pulse();
        text = out.Stop();
    }
    const std::string failure = "Failed to initialize new wSchedulesV2! Errorcode: 1\r\n";
    const size_t at = text.find(failure);
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_EQ(std::string::npos, text.find(failure, at + 1)) << "said once: " << text;
    // The failed block works no further: its outputs keep their initial values.
    EXPECT_EQ(0.0, h.Dec(1, "TimeToNext"));
    EXPECT_EQ(-1.0, h.Dec(2, "TimeToNext"));

    // Disposing the failed block leaves the schedule with the holder.
    wScheduleV2* s = Schedule();
    ASSERT_NE(nullptr, s);
    LogicsBlock* failed = h.Block(1);
    LinkedList_Remove(&h.List().blocks, failed);
    LogicsBlock_Dispose(failed);
    EXPECT_EQ(s, Schedule());
    AddItem(s, "08:00:00", "10:00:00", R"("light")");
    {
        SilenceStdout quiet;
        ScheduleSecond();
        ScheduleSecond();
    }
    Pulse();
    EXPECT_EQ(1, h.Bool(2, "Active"));
    EXPECT_EQ(1, h.Bool(2, "Output2"));

    // Disposing the holder removes the schedule from the registry.
    h.Unload();
    EXPECT_EQ(nullptr, Schedule());
    EXPECT_EQ(0u, g_wSchedulesV2->m_Schedules.count);
}

TEST_F(ScheduleV2Block, LoadsUnderAllocationFailuresLeaveNothingBehind) {
    SilenceStdout quiet;
    EXPECT_GE(LoadUnderAllocationFailures(h, BlockList({ScheduleBlock(1)}), 1), 1);
}

}  // namespace
