// Schedule items: reading and writing their JSON, and the calendar that finds the next or
// current occurrence in local time (Europe/Stockholm here, with its daylight-saving changes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/DateTime.h"
#include "core/util/json.h"
#include "services/schedules/wScheduleV2Item.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Pins the process to one time zone, builds items from JSON text, and asks the calendar for the
// occurrence at a given local time. Expected values are local texts, with epoch seconds added
// where the text alone could hide an error of an hour.
class ScheduleItem : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid once setenv has changed the variable.
        const char* tz = std::getenv("TZ");
        if (tz) oldTZ_ = tz, hadTZ_ = true;
        setenv("TZ", "Europe/Stockholm", 1);
        // Makes the C library take up the new zone; changing the variable alone need not affect
        // conversions already set up.
        tzset();
    }
    void TearDown() override {
        // Frees the items made through Item, so tests must not dispose them.
        for (auto* i : items_) wScheduleV2Item_Dispose(i);
        // A variable that was not set is removed again and not left behind as an empty one, which
        // could mean another zone to the library.
        if (hadTZ_)
            setenv("TZ", oldTZ_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // An item from its JSON text; the read result goes to *result.
    wScheduleV2Item* Item(const std::string& json, int* result = nullptr) {
        json_value* v = json_parse(json.c_str(), json.size());
        EXPECT_NE(nullptr, v) << json;
        if (!v) return nullptr;
        wScheduleV2Item* item = nullptr;
        const int r = wScheduleV2Item_Initialize(nullptr, v, &item);
        // The tree is freed while the item lives on, so Initialize must not leave pointers into
        // it.
        json_value_free(v);
        // Stored also when no item came out, so a test can see the error code. If the text does
        // not parse, *result is left as it was.
        if (result) *result = r;
        if (item) items_.push_back(item);
        return item;
    }
    // Reads the text as local time, so it depends on the zone set in SetUp: "2024-03-04 08:00:00"
    // gives 1709535600, which is 07:00 UTC.
    static uint64_t At(const char* local) {
        DateTime d;
        EXPECT_EQ(0, DateTime_Parse(&d, local)) << local;
        return static_cast<uint64_t>(d.m_Epoch);
    }
    // A copy of the result with its texts as strings, so it compares by content and outlives the
    // local result struct it is made from.
    struct Occ {
        int state;
        std::string start, end;
        int64_t startEpoch, endEpoch;
    };
    // In the tables below, state 1 is an occurrence still ahead, 2 one that is running, and 3
    // means none is left.
    static Occ Process(wScheduleV2Item* item, const char* t, int includeExcluded = 0) {
        wScheduleV2Item_ProcessResult r;
        wScheduleV2Item_Process(item, At(t), &r, includeExcluded);
        return {r.m_State, r.m_Start.m_LocalText, r.m_End.m_LocalText, r.m_Start.m_Epoch, r.m_End.m_Epoch};
    }
    // The extra text lands inside "repeat" after the time array, so it must begin with a comma.
    // Members of the item itself, such as "excludes" or "endDate", are instead inserted by the
    // tests in front of "repeat". The default start date, 2024-01-01, is a Monday.
    static std::string Week(const std::string& days, const std::string& times, const std::string& extra = "",
                            const std::string& start = "2024-01-01") {
        return R"({"uuid":"6f1d2c3b-4a59-4e6f-8071-92a3b4c5d6e7","title":"t","startDate":")" + start +
               R"(","repeat":{"type":"week","every":1,"days":[)" + days + R"(],"time":[)" + times + "]" + extra + "}}";
    }
    static std::string Win(const char* a, const char* b) {
        return std::string(R"({"start":")") + a + R"(","end":")" + b + R"("})";
    }

    // One weekly item examined at t: the state and occurrence Process gives.
    struct WeekCase {
        const char* name;
        std::string json;
        const char* t;
        int state;
        const char* start;
        const char* end;
        int64_t startEpoch;  // from Python's zoneinfo; 0 = not checked
        int64_t endEpoch;
    };
    // Builds a new item for each case, so nothing one case leaves in an item can affect the next.
    void ExpectCase(const WeekCase& c, const char* convertedBefore = nullptr) {
        SCOPED_TRACE(std::string(c.name) + (convertedBefore ? std::string(" after ") + convertedBefore : ""));
        wScheduleV2Item* item = Item(c.json);
        ASSERT_NE(nullptr, item);
        // Done after the item is built and right before Process, so that this is the last
        // conversion the test itself makes ahead of the calendar's own, apart from the one of the
        // case's time.
        if (convertedBefore) (void)At(convertedBefore);
        const Occ o = Process(item, c.t);
        EXPECT_EQ(c.state, o.state);
        EXPECT_EQ(c.start, o.start);
        EXPECT_EQ(c.end, o.end);
        if (c.startEpoch) { EXPECT_EQ(c.startEpoch, o.startEpoch); }
        if (c.endEpoch) { EXPECT_EQ(c.endEpoch, o.endEpoch); }
    }

    // The second value is the wall clock in milliseconds, 2024-01-01 00:00:00 UTC. Exclusions are
    // dropped by this clock, so tests about them set it themselves.
    TestClock clock_{1000000, 1704067200000ull};
    CaptureStdoutShowOnFailure out_;
    std::vector<wScheduleV2Item*> items_;
    std::string oldTZ_;
    // Kept apart from the text because a variable set to an empty value differs from one not set.
    bool hadTZ_ = false;
};

// The epochs show what the texts cannot. The spring night 01:00 to 04:00 runs from 1711843200 to
// 1711850400, 7200 seconds or two hours, and the same window in autumn takes 14400, four hours.
TEST_F(ScheduleItem, WeeklyWindowsFollowTheLocalCalendarAcrossDaylightSavingAndMonthEnds) {
    // Two cases rest on the skipped hour. A start at 02:30 becomes 03:30, so an end at 03:45
    // leaves 15 minutes, while an end at 03:15 would come before the start and the window waits a
    // week. The overnight case is examined on Sunday at 01:00 and must find Saturday's window, so
    // looking at the current day alone is not enough.
    const WeekCase cases[] = {
        {"monday during the window", Week(R"("mon")", Win("08:00:00", "17:00:00")), "2024-03-04 09:00:00", 2,
         "2024-03-04 08:00:00", "2024-03-04 17:00:00", 1709535600, 0},
        {"monday after the window", Week(R"("mon")", Win("08:00:00", "17:00:00")), "2024-03-04 18:00:00", 1,
         "2024-03-11 08:00:00", "2024-03-11 17:00:00", 0, 0},
        {"the spring change shortens the night", Week(R"("sun")", Win("01:00:00", "04:00:00")),
         "2024-03-30 12:00:00", 1, "2024-03-31 01:00:00", "2024-03-31 04:00:00", 1711843200, 1711850400},
        {"the autumn change lengthens it", Week(R"("sun")", Win("01:00:00", "04:00:00")), "2024-10-26 12:00:00", 1,
         "2024-10-27 01:00:00", "2024-10-27 04:00:00", 1729983600, 1729998000},
        {"a window starting in the hour skipped in spring stays short", Week(R"("sun")", Win("02:30:00", "03:45:00")),
         "2024-03-30 12:00:00", 1, "2024-03-31 03:30:00", "2024-03-31 03:45:00", 0, 0},
        {"a window that cannot be placed on the day of the change comes a week later", Week(R"("sun")", Win("02:30:00", "03:15:00")),
         "2024-03-30 12:00:00", 1, "2024-04-07 02:30:00", "2024-04-07 03:15:00", 0, 0},
        {"every day keeps 08:00 local over the change", Week(R"("all")", Win("08:00:00", "09:00:00")),
         "2024-03-30 12:00:00", 1, "2024-03-31 08:00:00", "2024-03-31 09:00:00", 1711864800, 0},
        {"earliest window of the day first", Week(R"("tue")", Win("14:00:00", "15:00:00") + "," + Win("06:00:00", "07:00:00")),
         "2024-03-05 05:00:00", 1, "2024-03-05 06:00:00", "2024-03-05 07:00:00", 0, 0},
        {"a window ending at midnight ends on the next day", Week(R"("fri")", Win("22:00:00", "00:00:00")),
         "2024-05-31 23:00:00", 2, "2024-05-31 22:00:00", "2024-06-01 00:00:00", 0, 0},
        {"an overnight window runs into the next day", Week(R"("sat")", Win("22:00:00", "02:00:00")),
         "2024-06-02 01:00:00", 2, "2024-06-01 22:00:00", "2024-06-02 02:00:00", 0, 0},
        {"a leap day inside its month-day range",
         Week(R"("thu")", Win("10:00:00", "11:00:00"), R"(,"range":[{"start":"feb,29","end":"mar,1"}])"),
         "2024-01-01 00:00:00", 1, "2024-02-29 10:00:00", "2024-02-29 11:00:00", 1709197200, 0},
        {"a range over the turn of the year",
         Week(R"("all")", Win("10:00:00", "11:00:00"), R"(,"range":[{"start":"dec,31","end":"jan,2"}])"),
         "2024-06-01 00:00:00", 1, "2024-12-31 10:00:00", "2024-12-31 11:00:00", 0, 0},
        {"nothing before the start date", Week(R"("all")", Win("10:00:00", "11:00:00"), "", "2024-09-30"),
         "2024-03-01 12:00:00", 1, "2024-09-30 10:00:00", "2024-09-30 11:00:00", 0, 0},
    };
    for (const WeekCase& c : cases) ExpectCase(c);
}

TEST_F(ScheduleItem, AWeeklyItemEndsWhenNoDayIsLeftBeforeItsEndOrWithinAYear) {
    // 29 February falls on a Thursday again only in 2052: nothing within the year.
    wScheduleV2Item* leap =
        Item(Week(R"("thu")", Win("10:00:00", "11:00:00"), R"(,"range":[{"start":"feb,29","end":"mar,1"}])"));
    // The search has to give up after a year and say Ended; it may not run on until a matching day
    // turns up.
    EXPECT_EQ(wScheduleV2Item_State_Ended, Process(leap, "2024-03-01 00:00:00").state);
    // A range that starts and ends on the same day, here with Mondays, must also come out as
    // Ended.
    wScheduleV2Item* empty = Item(Week(R"("mon")", Win("10:00:00", "11:00:00"), R"(,"range":[{"start":"jan,1","end":"jan,1"}])"));
    EXPECT_EQ(wScheduleV2Item_State_Ended, Process(empty, "2024-03-01 00:00:00").state);

    std::string json = Week(R"("mon")", Win("08:00:00", "17:00:00"));
    // Put in front of "repeat" because the end date belongs to the item and not to its repetition.
    json.insert(json.find("\"repeat\""), R"("endDate":"2024-03-12",)");
    wScheduleV2Item* bounded = Item(json);
    // Monday the 11th still lies before the end date of the 12th and is offered. Once its window
    // is over, the next Monday would be the 18th, past the end, so the item is Ended already that
    // evening and not first on the 12th.
    EXPECT_EQ("2024-03-11 08:00:00", Process(bounded, "2024-03-05 00:00:00").start);
    EXPECT_EQ(wScheduleV2Item_State_Ended, Process(bounded, "2024-03-11 18:00:00").state);
    EXPECT_EQ(wScheduleV2Item_State_Ended, Process(bounded, "2024-03-12 00:00:00").state);
}

TEST_F(ScheduleItem, AWeeklyItemWithoutEndIsNotEndedWhenItStartsYearsAheadOrTheClockStillReads1970) {
    wScheduleV2Item* ahead = Item(Week(R"("all")", Win("10:00:00", "11:00:00"), "", "2031-06-02"));
    // The start date is more than four years after the time examined. The limit of one year must
    // therefore not be counted from that time, or the item would be reported as Ended.
    const Occ far = Process(ahead, "2026-12-27 12:00:00");
    EXPECT_EQ(wScheduleV2Item_State_Unactive, far.state);
    EXPECT_EQ("2031-06-02 10:00:00", far.start);

    // A board before its first time sync: the wall clock a few seconds or days after the epoch.
    wScheduleV2Item* item = Item(Week(R"("mon")", Win("08:00:00", "17:00:00")));
    for (const uint64_t t : {uint64_t{0}, uint64_t{5}, uint64_t{3 * 86400}}) {
        SCOPED_TRACE(t);
        wScheduleV2Item_ProcessResult r;
        // Called directly because the times are epoch seconds and not local texts. Zero has to
        // work as a time like the others: the answer is the first Monday on or after the start
        // date, which is the start date itself.
        wScheduleV2Item_Process(item, t, &r, 0);
        EXPECT_EQ(wScheduleV2Item_State_Unactive, r.m_State);
        EXPECT_STREQ("2024-01-01 08:00:00", r.m_Start.m_LocalText);
    }
}

// The rule in numbers: a time in the skipped hour moves one hour on, and a time in the repeated
// hour means its first passing. So 02:15 to 02:45 becomes 03:15 to 03:45, still 1800 seconds,
// while 02:30 to 03:30 shrinks to nothing and goes to the next Sunday.
TEST_F(ScheduleItem, TheNightsOfTheClockChangesFollowOneRule) {
    // 2027-03-28 and 2027-10-31 are the Sundays of the changes in Stockholm.
    const char* spring = "2027-03-01";
    // The autumn epochs tell the two copies of 02:30 apart. From 02:30 to 04:00 takes 9000
    // seconds, an hour more than the clock shows, because the start is the earlier copy. From
    // Saturday 22:00 to 02:30 takes 16200, the plain four and a half hours, because the end is the
    // earlier copy too.
    const WeekCase cases[] = {
        {"a window wholly in the skipped hour is taken an hour later", Week(R"("sun")", Win("02:15:00", "02:45:00"), "", spring),
         "2027-03-27 12:00:00", 1, "2027-03-28 03:15:00", "2027-03-28 03:45:00", 1806196500, 1806198300},
        {"a window from the skipped hour to its end has no time left that day",
         Week(R"("sun")", Win("02:30:00", "03:30:00"), "", spring), "2027-03-27 12:00:00", 1, "2027-04-04 02:30:00",
         "2027-04-04 03:30:00", 0, 0},
        {"a window over the spring night ends at its own time on Monday",
         Week(R"("sun")", Win("22:00:00", "02:30:00"), "", spring), "2027-03-28 23:00:00", 2, "2027-03-28 22:00:00",
         "2027-03-29 02:30:00", 1806264000, 1806280200},
        {"and is over at 03:00 on Monday", Week(R"("sun")", Win("22:00:00", "02:30:00"), "", spring),
         "2027-03-29 03:00:00", 1, "2027-04-04 22:00:00", "2027-04-05 02:30:00", 0, 0},
        {"a start in the repeated autumn hour is its earlier copy", Week(R"("sun")", Win("02:30:00", "04:00:00"), "", spring),
         "2027-10-30 12:00:00", 1, "2027-10-31 02:30:00", "2027-10-31 04:00:00", 1824942600, 1824951600},
        {"an end in the repeated autumn hour is its earlier copy", Week(R"("sat")", Win("22:00:00", "02:30:00"), "", spring),
         "2027-10-30 12:00:00", 1, "2027-10-30 22:00:00", "2027-10-31 02:30:00", 1824926400, 1824942600},
    };
    // The copy of the repeated hour must not depend on what was converted before it.
    for (const char* before : {"2027-01-15 12:00:00", "2027-07-15 12:00:00"}) {
        // The dates converted first lie in winter time and in summer time, so a daylight-saving
        // state left over from either one would show up as a difference of 3600 seconds.
        for (const WeekCase& c : cases) ExpectCase(c, before);
        // A local text in the repeated hour names the earlier copy too.
        (void)At(before);
        // The same epoch as in the table above, so a text that is parsed and a window that is
        // placed by the calendar agree on the copy.
        EXPECT_EQ(1824942600u, At("2027-10-31 02:30:00"));
    }
}

TEST_F(ScheduleItem, ExcludedAndMovedOccurrencesOfAWeeklyItem) {
    // Monday 2024-03-04 08:00-17:00 each week; examined on Saturday 2024-03-02.
    clock_.SetWall(At("2024-03-02 12:00:00") * 1000);
    const std::string base = Week(R"("mon")", Win("08:00:00", "17:00:00"));
    // Copies the base item on each call, so the exclusions of one item do not gather in the next.
    auto with = [&](const std::string& excludes) {
        std::string j = base;
        j.insert(j.find("\"repeat\""), R"("excludes":{"range":[],"event":[)" + excludes + "]},");
        return Item(j);
    };
    // An exclusion names the occurrence by its start; without a "move" the occurrence is dropped
    // and the following Monday is offered.
    wScheduleV2Item* skipped = with(R"({"start":"2024-03-04 08:00:00"})");
    EXPECT_EQ("2024-03-11 08:00:00", Process(skipped, "2024-03-02 12:00:00").start);
    // Listing with the excluded occurrences shows it as excluded.
    const Occ listed = Process(skipped, "2024-03-02 12:00:00", 1);
    EXPECT_EQ("2024-03-04 08:00:00", listed.start);
    EXPECT_EQ(1u, skipped->m_ExcludeEvents.count) << "a future exclusion is kept";

    // The "start" is still the original time, which picks the occurrence, while "move" and "end"
    // say where it goes. The new time lies a day before the old one, so the calendar has to
    // consider it ahead of Monday.
    wScheduleV2Item* moved = with(R"({"start":"2024-03-04 08:00:00","move":"2024-03-03 10:00:00","end":"2024-03-03 12:00:00"})");
    const Occ m = Process(moved, "2024-03-02 12:00:00");
    EXPECT_EQ(wScheduleV2Item_State_Unactive, m.state);
    EXPECT_EQ("2024-03-03 10:00:00", m.start);
    EXPECT_EQ("2024-03-03 12:00:00", m.end);

    // Skipping Monday's window over midnight must not offer Tuesday's morning window: the
    // windows stay on their matching day.
    std::string night = Week(R"("mon")", Win("08:00:00", "09:00:00") + "," + Win("22:00:00", "02:00:00"));
    night.insert(night.find("\"repeat\""), R"("excludes":{"range":[],"event":[{"start":"2024-03-04 22:00:00"}]},)");
    // At 21:00 on Monday the 08:00 window is over and the 22:00 one is excluded, so the answer is
    // a full week after that morning's window.
    EXPECT_EQ("2024-03-11 08:00:00", Process(Item(night), "2024-03-04 21:00:00").start);

    // Once the excluded occurrence is over, its exclusion is dropped and the item must save.
    wScheduleV2Item* past = with(R"({"start":"2024-02-26 08:00:00"})");
    clock_.SetWall(At("2024-03-02 12:00:00") * 1000);
    // Reading an item without an end date already marks it as changed, so the mark is cleared to
    // make sure that the 1 below comes from Process.
    past->m_Changed = 0;
    // The time examined is an hour before the excluded occurrence, but the wall clock is days past
    // it. The occurrence is still skipped in this call, and the exclusion is dropped because the
    // wall clock, not the examined time, decides when it is over.
    EXPECT_EQ("2024-03-04 08:00:00", Process(past, "2024-02-26 07:00:00").start);
    EXPECT_EQ(0u, past->m_ExcludeEvents.count);
    EXPECT_EQ(1, past->m_Changed);
}

TEST_F(ScheduleItem, ExcludeRangesMoveTheWeeklyCursorPastThemEvenWhenTheyEndInTheDay) {
    std::string j = Week(R"("all")", Win("08:00:00", "09:00:00"));
    j.insert(j.find("\"repeat\""),
             R"("excludes":{"range":[{"start":"2024-04-01","end":"2024-04-10"}],"event":[]},)");
    // An end given as a date means the start of that day, so the 10th itself is free again and its
    // 08:00 window is offered.
    EXPECT_EQ("2024-04-10 08:00:00", Process(Item(j), "2024-04-01 00:00:00").start);

    // A range ending at 08:30 (a remote request may send one) lets the day continue after it.
    std::string k = Week(R"("all")", Win("08:00:00", "09:00:00") + "," + Win("12:00:00", "13:00:00"));
    k.insert(k.find("\"repeat\""),
             R"("excludes":{"range":[{"start":"2024-04-01 00:00:00","end":"2024-04-05 08:30:00"}],"event":[]},)");
    const Occ o = Process(Item(k), "2024-04-01 00:00:00");
    EXPECT_EQ(wScheduleV2Item_State_Unactive, o.state);
    // The 08:00 window is under way when the range ends at 08:30. Its remaining half hour is not
    // offered; a weekly window touched by the range is skipped whole, unlike the once item in the
    // next test, which is cut into pieces.
    EXPECT_EQ("2024-04-05 12:00:00", o.start);
}

TEST_F(ScheduleItem, AOnceItemIsAheadThenOnThenEndedAndExcludeRangesCutIt) {
    const std::string once =
        R"({"title":"o","startDate":"2030-01-01","endDate":"2030-01-01","repeat":{"type":"once","time":{"start":"10:00:00","end":"11:00:00"}}})";
    wScheduleV2Item* item = Item(once);
    // The end does not belong to the occurrence: at exactly 11:00 the item is Ended and no longer
    // running.
    struct Case {
        const char* t;
        int state;
        const char* start;
    } cases[] = {{"2030-01-01 09:00:00", 1, "2030-01-01 10:00:00"},
                 {"2030-01-01 10:30:00", 2, "2030-01-01 10:00:00"},
                 {"2030-01-01 11:00:00", 3, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const Occ o = Process(item, c.t);
        EXPECT_EQ(c.state, o.state);
        if (c.start) { EXPECT_EQ(c.start, o.start); }
        // With no occurrence left the start epoch is the largest 32-bit unsigned value, which
        // sorts after real times. The texts are not compared in that state.
        if (c.state == 3) { EXPECT_EQ(4294967295, o.startEpoch); }
    }

    // Over three days with the middle one excluded: two pieces.
    const std::string cut =
        R"({"title":"o","startDate":"2030-01-01","endDate":"2030-01-03","excludes":{"range":[{"start":"2030-01-02","end":"2030-01-03"}],"event":[]},"repeat":{"type":"once","time":{"start":"10:00:00","end":"11:00:00"}}})";
    // The times bound the whole period and do not repeat daily: it runs from the 1st at 10:00 to
    // the 3rd at 11:00. Taking out the 2nd leaves one piece up to midnight and one from midnight
    // on the 3rd.
    wScheduleV2Item* c = Item(cut);
    Occ o = Process(c, "2029-12-31 00:00:00");
    EXPECT_EQ(1, o.state);
    EXPECT_EQ("2030-01-01 10:00:00", o.start);
    EXPECT_EQ("2030-01-02 00:00:00", o.end);
    // Inside the excluded range the item counts as not active, and the piece after the range is
    // reported as the next occurrence.
    o = Process(c, "2030-01-02 05:00:00");  // inside the range
    EXPECT_EQ(1, o.state);
    EXPECT_EQ("2030-01-03 00:00:00", o.start);
    EXPECT_EQ("2030-01-03 11:00:00", o.end);
    o = Process(c, "2030-01-03 06:00:00");
    // Running at 06:00 although the start time is 10:00, since that time applies to the first day
    // of the period.
    EXPECT_EQ(2, o.state);
    EXPECT_EQ("2030-01-03 00:00:00", o.start);

    // Without an end date the period ends on its start date.
    wScheduleV2Item* open = Item(
        R"({"title":"o","startDate":"2030-01-01","repeat":{"type":"once","time":{"start":"10:00:00","end":"11:00:00"}}})");
    EXPECT_EQ("2030-01-01 11:00:00", Process(open, "2030-01-01 09:00:00").end);
}

TEST_F(ScheduleItem, WorkReportsTheStateChangesOfItsOccurrences) {
    wScheduleV2Item* item = Item(
        R"({"title":"o","startDate":"2030-01-01","endDate":"2030-01-01","repeat":{"type":"once","time":{"start":"10:00:00","end":"11:00:00"}}})");
    // Monotonic milliseconds, moved on by 1000 after each call through the lambda, so those calls
    // are spaced just far enough apart to be carried out.
    uint64_t mono = 5000;
    auto work = [&](const char* t) {
        wScheduleV2Item_Work(item, At(t), mono);
        mono += 1000;
        return item->m_State;
    };
    EXPECT_EQ(wScheduleV2Item_State_Unactive, work("2030-01-01 09:59:59"));
    EXPECT_EQ(wScheduleV2Item_State_Active, work("2030-01-01 10:00:00"));
    // A second call within the same second of monotonic time does nothing.
    wScheduleV2Item_Work(item, At("2030-01-01 12:00:00"), mono - 500);
    // The last call that took effect was at 6000 and this one came at 6500. Had it been carried
    // out, the wall time of 12:00 would have ended the item.
    EXPECT_EQ(wScheduleV2Item_State_Active, item->m_State);
    // Comes at 7000, a full second after the last call that took effect, so the state is worked
    // out again.
    EXPECT_EQ(wScheduleV2Item_State_Ended, work("2030-01-01 11:00:00"));
}

TEST_F(ScheduleItem, GetEventsListsPagesOfOccurrencesWithinTheAskedPeriod) {
    std::string j = Week(R"("mon","wed")", Win("08:00:00", "09:00:00"));
    j.insert(j.find("\"repeat\""), R"("excludes":{"range":[],"event":[{"start":"2024-03-11 08:00:00"}]},)");
    wScheduleV2Item* item = Item(j);
    wString text;
    ASSERT_EQ(0, wString_Initialize(&text, 64));
    // Asks for page 1 with two occurrences to a page, counted from page 0. With the excluded ones
    // listed, the 4th and the 6th fill page 0, and the 11th, marked as excluded, and the 13th fill
    // page 1.
    ASSERT_EQ(0, wScheduleV2Item_GetEvents(item, "2024-03-04 00:00:00", "2024-03-31 00:00:00", 2, 1, &text, 1));
    EXPECT_STREQ(
        R"({"start":"2024-03-11 08:00:00","end":"2024-03-11 09:00:00","excluded":true},{"start":"2024-03-13 08:00:00","end":"2024-03-13 09:00:00"})",
        text.text);
    // Both the text and its length are reset, so the second listing is compared on its own and not
    // behind the first.
    wString_Clear(&text);
    text.length = 0;
    // A page size of 0 sets no limit. The excluded occurrence on the 11th lies in the period but
    // is left out without a trace, as the last argument is 0.
    ASSERT_EQ(0, wScheduleV2Item_GetEvents(item, "2024-03-04", "2024-03-12", 0, 0, &text, 0));
    EXPECT_STREQ(
        R"({"start":"2024-03-04 08:00:00","end":"2024-03-04 09:00:00"},{"start":"2024-03-06 08:00:00","end":"2024-03-06 09:00:00"})",
        text.text);
    // The two errors differ: -1 for a period that cannot be read as a time, -2 for a repeat type
    // whose occurrences cannot be listed.
    EXPECT_EQ(-1, wScheduleV2Item_GetEvents(item, "soon", "2024-03-12", 0, 0, &text, 0));
    wScheduleV2Item* unknown = Item(R"({"title":"x","startDate":"2024-01-01","repeat":{"type":"month"}})");
    EXPECT_EQ(-2, wScheduleV2Item_GetEvents(unknown, "2024-03-04", "2024-03-12", 0, 0, &text, 0));
    wString_Dispose(&text);
}

TEST_F(ScheduleItem, ItemJSONReadsBackToTheSameTextAndFillsDefaults) {
    // Starts at a value that none of the expectations use, so a result that was not stored is
    // noticed.
    int r = -9;
    wScheduleV2Item* item = Item(
        R"({"uuid":"6f1d2c3b-4a59-4e6f-8071-92a3b4c5d6e7","title":"Kv\"ll\\","description":"d","startDate":"2024-01-01 13:14:15","holidays":"only","priority":3,"outputs":["a","","b"],"value":{"enabled":true,"value":1.5},"repeat":{"type":"week","every":900,"days":["mon","xyz","fri"],"time":[{"start":"08:00:00","end":"09:00:00"}],"range":[{"start":"okt,1","end":"dec,24"}]}})",
        &r);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(1, r) << "no excludes and no end date: the item must save";
    EXPECT_EQ(1, item->m_Changed);
    // The 900 in the text is not taken over; the item falls back to 1.
    EXPECT_EQ(1, item->m_Week->every);
    wString a, b;
    ASSERT_EQ(0, wString_Initialize(&a, 64));
    ASSERT_EQ(0, wString_Initialize(&b, 64));
    wScheduleV2Item_Write(item, &a);
    const std::string text = a.text;
    // Quotes and backslashes must be escaped again on writing, or the text would not read back.
    EXPECT_NE(std::string::npos, text.find("\t\"title\": \"Kv\\\"ll\\\\\",\r\n"));
    EXPECT_NE(std::string::npos, text.find("\t\"startDate\": \"2024-01-01\",\r\n\t\"endDate\": \"1970-01-01\",\r\n"));
    EXPECT_NE(std::string::npos, text.find("\t\"excludes\": {\r\n\t\t\"range\": [\r\n\t\t],\r\n\t\t\"event\": [\r\n\t\t]\r\n\t},\r\n"));
    // Unknown and empty entries are dropped on reading, "xyz" here and the empty output further
    // down, and the separating commas must still come out right without them.
    EXPECT_NE(std::string::npos, text.find("\t\t\"days\": [\r\n\t\t\t\"mon\"\r\n\t\t\t,\"fri\"\r\n\t\t],\r\n"));
    EXPECT_NE(std::string::npos, text.find("\t\t\t\t\"start\": \"okt,1\",\r\n\t\t\t\t\"end\": \"dec,24\"\r\n"));
    EXPECT_NE(std::string::npos, text.find("\t\"outputs\": [\r\n\t\t\"a\"\r\n\t\t,\"b\"\r\n\t],\r\n"));
    EXPECT_NE(std::string::npos, text.find("\t\t\"value\": 1.5000\r\n"));
    EXPECT_EQ('}', text.back());

    // Written text reads back (the end date of "1970-01-01" stays "none") to the same text.
    wScheduleV2Item* again = Item(text, &r);
    ASSERT_NE(nullptr, again);
    // Midnight on that date in Stockholm would be -3600, so the 0 shows that the date is taken as
    // no end and not converted like other dates.
    EXPECT_EQ(0, again->m_EndDate.m_Epoch);
    wScheduleV2Item_Write(again, &b);
    EXPECT_EQ(text, std::string(b.text));
    // The written text now has both the excludes and an end date, so reading it gives 0: nothing
    // was filled in and there is nothing to save.
    EXPECT_EQ(0, r);
    wString_Dispose(&a);
    wString_Dispose(&b);

    wScheduleV2Item* none = nullptr;
    // 30 February has the right form but is not a date. Reading must fail with -2 and leave the
    // caller's pointer null, so there is no item to dispose. The 38 is the length of the text.
    json_value* v = json_parse(R"({"title":"x","startDate":"2024-02-30"})", 38);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(-2, wScheduleV2Item_Initialize(nullptr, v, &none));
    EXPECT_EQ(nullptr, none);
    json_value_free(v);
}

TEST_F(ScheduleItem, DayMonthAndMonthDayTexts) {
    // Days count from Sunday as 0, and 7 stands for all of them, one past Saturday. The names are
    // matched with their case, so "Mon" is unknown.
    EXPECT_EQ(0, wScheduleV2Item_DaysGetIntFromStr("sun"));
    EXPECT_EQ(7, wScheduleV2Item_DaysGetIntFromStr("all"));
    EXPECT_EQ(-1, wScheduleV2Item_DaysGetIntFromStr("Mon"));
    // October is spelled "okt" and the English "oct" is refused, so month texts from elsewhere
    // cannot be passed on unchanged.
    EXPECT_EQ(10, wScheduleV2Item_MonthGetIntFromStr("okt"));
    EXPECT_EQ(-1, wScheduleV2Item_MonthGetIntFromStr("oct"));
    // The text must match to its end: a missing day, a space for the comma and a letter after the
    // number are refused, as are the days 0 and 32.
    struct Case {
        const char* text;
        int result, month, day;
    } cases[] = {{"jan,1", 0, 1, 1}, {"dec,31", 0, 12, 31}, {"feb,29", 0, 2, 29}, {"feb,0", -1, 0, 0},
                 {"feb,32", -1, 0, 0}, {"feb 3", -1, 0, 0}, {"xyz,3", -1, 0, 0}, {"mar,", -1, 0, 0},
                 {"mar,3x", -1, 0, 0}};
    for (const Case& c : cases) {
        uint8_t m = 0, d = 0;
        EXPECT_EQ(c.result, wScheduleV2Item_ParseMonthDay(c.text, &m, &d)) << c.text;
        // Month and day are joined into one number, 1231 for "dec,31", so one comparison covers
        // both. After a failure the outputs are not looked at, and callers should not rely on
        // them.
        if (c.result == 0) { EXPECT_EQ(c.month * 100 + c.day, m * 100 + d) << c.text; }
    }
}

}  // namespace
