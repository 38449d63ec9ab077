// A shared point as its owner and the files see it: its metadata file, the value it keeps across
// a restart, remote writes with their change log and timers, events, the writable flag, saving
// and logging into a time-series store; and the device's table of points.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/SystemClock.h"
#include "core/types/uuid.h"
#include "devices/dovivo/DovivoVE.h"
#include <limits>

#include "tests/devices/z2ez/Z2EZTestUtil.h"

namespace {
using namespace vz::test;

// Raw bytes of the id given as the writer of remote writes. The change log shows it in text form,
// so the timed-write test converts it with uuid_ToString before comparing.
const uint8_t kWriter[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88,
                             0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

// An absent key and a value of another type both give "<missing>", so an expected "" passes only
// when the file really holds an empty string. The json_t from json_object_get is borrowed and is
// not released here.
std::string Str(json_t* j, const char* key) {
    json_t* v = json_object_get(j, key);
    return json_is_string(v) ? json_string_value(v) : "<missing>";
}
// -999 marks a missing or non-integer member, so an expected 0 for "timer_time" proves that a zero
// was stored.
long long Int(json_t* j, const char* key) {
    json_t* v = json_object_get(j, key);
    return json_is_integer(v) ? json_integer_value(v) : -999;
}

TEST_F(Z2EZTest, InitialMetadataIsSavedAsTheDefaultRecordInOrderWithTabs) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_FLOAT, 5,
                   R"j({"path":"Hall/Temp","unit":"C","value":"FLOAT(9)","writable":true})j");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, p->m_InUse);
    EXPECT_EQ(1, p->m_Writable);  // "writable" of the initial metadata wins over the direction
    // The initial metadata's value is not taken.
    EXPECT_EQ(0.0f, p->m_Value.value.f);
    EXPECT_EQ(ComValue_Type_FLOAT, p->m_Value.type);
    const std::string text = ReadFile(PointFile(kPointA));
    ASSERT_FALSE(text.empty());
    // A find result of 0 means that the file begins with exactly this text, which fixes the order
    // of the first four members and the tab indentation together.
    EXPECT_EQ(0u,
              text.find("{\n\t\"path\": \"Hall/Temp\",\n\t\"description\": \"\",\n\t\"unit\": \"C\",\n\t\"value\":"))
        << text;
    const size_t order[] = {text.find("\"log_enabled\""), text.find("\"log_interval\""), text.find("\"timer_value\""),
                            text.find("\"timer_time\"")};
    for (size_t i = 1; i < 4; i++) EXPECT_LT(order[i - 1], order[i]) << text;
}

// Dropping a point and making one with the same id plays the restart: the new point reads the file
// the old one left. The stored text carries its type, as in "I32(42)", so the second point takes
// it, while the BOOL point at the end starts from its own zero.
TEST_F(Z2EZTest, StoredValueComesBackAfterARestartOnlyWhenTheTypeMatches) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5, R"j({"path":"x"})j");
    ASSERT_NE(nullptr, p);
    const ComValue v = Val("I32(42)");
    EXPECT_EQ(0, Z2EZ_SetValue(p, &v));
    EXPECT_EQ(1, Z2EZ_SetValue(p, &v));  // equal
    clock_.Advance(Z2EZ_SaveValueMS - 1);
    Pass();  // the first pass starts the save clock
    clock_.Advance(Z2EZ_SaveValueMS);
    Pass();
    json_t* stored = Stored(kPointA);
    EXPECT_EQ("I32(42)", Str(stored, "value"));
    json_decref(stored);
    Drop(p);

    p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("I32(42)", ComValue_ToString(&p->m_Value));
    // Bit 2 is the value event. Masking it leaves other bits free to be set while the point is
    // made.
    EXPECT_EQ(2, Z2EZ_GetEvents(p) & 2);  // the owner learns of the stored value
    Drop(p);

    p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_BOOL);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(ComValue_Type_BOOL, p->m_Value.type);
    EXPECT_EQ(0, p->m_Value.value.boolean);
}

TEST_F(Z2EZTest, ValueChangesAreSavedAfterTenMinutesMetadataAfterOneSecond) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_UI16, 5, R"j({"path":"x"})j");
    ASSERT_NE(nullptr, p);
    // This pass runs at the same clock time as the write below. After SaveValueMS - 1 the save is
    // therefore one millisecond short, and the next millisecond reaches the limit exactly: a save
    // is due at the limit, not after it.
    Pass();
    const ComValue v = Val("UI16(7)");
    ASSERT_EQ(0, Z2EZ_SetValue(p, &v));
    clock_.Advance(Z2EZ_SaveValueMS - 1);
    Pass();
    json_t* stored = Stored(kPointA);
    // The file has existed since the point was made, with "value" as an empty string. That is why
    // "" is expected here and not "<missing>".
    EXPECT_EQ("", Str(stored, "value"));  // not saved yet
    json_decref(stored);
    clock_.Advance(1);
    Pass();
    stored = Stored(kPointA);
    EXPECT_EQ("UI16(7)", Str(stored, "value"));
    json_decref(stored);
    // The save clears the bits that asked for it. A bit left over would make later passes save
    // again.
    EXPECT_EQ(0, p->m_PendingEvents);

    // A metadata setter returns 0 for a change and 1 for an equal value, like Z2EZ_SetValue. The
    // change is still unsaved after 999 ms and in the file at 1000 ms, far sooner than a value
    // change.
    EXPECT_EQ(0, Z2EZ_SetData_String(p, "description", "boiler"));
    EXPECT_EQ(1, Z2EZ_SetData_String(p, "description", "boiler"));
    clock_.Advance(999);
    Pass();
    stored = Stored(kPointA);
    EXPECT_EQ("", Str(stored, "description"));
    json_decref(stored);
    clock_.Advance(1);
    Pass();
    stored = Stored(kPointA);
    EXPECT_EQ("boiler", Str(stored, "description"));
    json_decref(stored);
}

TEST_F(Z2EZTest, EventsReachTheCallbackAndAccumulateUntilRead) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_UI8);
    ASSERT_NE(nullptr, p);
    (void)Z2EZ_GetEvents(p);
    // The callback captures nothing and reaches this counter through the user pointer it is
    // handed. Counting calls as well as collecting bits shows an event that is raised twice, which
    // the bits alone would hide.
    struct Seen {
        int calls = 0;
        uint8_t bits = 0;
    } seen;
    p->m_EventUser = &seen;
    p->m_EventCallback = [](void* u, Z2EZ*, uint8_t bits) {
        static_cast<Seen*>(u)->calls++;
        static_cast<Seen*>(u)->bits |= bits;
    };
    const ComValue v = Val("UI8(3)");
    (void)Z2EZ_SetValue(p, &v);
    Z2EZ_SetWritable(p, 1);
    Z2EZ_SetWritable(p, 1);  // no change, no event
    // One call comes from the value (bit 2) and one from the first Z2EZ_SetWritable (bit 16).
    // Reading the events returns both bits together, 18, and clears them, so the second read gives
    // 0.
    EXPECT_EQ(2, seen.calls);
    EXPECT_EQ(2 | 16, seen.bits);
    EXPECT_EQ(2 | 16, Z2EZ_GetEvents(p));
    EXPECT_EQ(0, Z2EZ_GetEvents(p));
    // The cast binds the temporary to a const reference so that its address can be taken. It lives
    // until the end of this statement, so the pointer is good for this one call only.
    EXPECT_EQ(0, Z2EZ_SetValueNoEvent(p, &(const ComValue&)Val("UI8(4)")));
    EXPECT_EQ(2, seen.calls);
}

TEST_F(Z2EZTest, AValueThatIsNoFiniteNumberIsRefusedByEverySetter) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_DOUBLE);
    ASSERT_NE(nullptr, p);
    // A point that is not writable refuses a remote write with -1. Making it writable first means
    // that the -2 below can come only from the check of the number.
    Z2EZ_SetWritable(p, 1);
    const ComValue good = Val("DOUBLE(2.5)");
    ASSERT_EQ(0, Z2EZ_SetValue(p, &good));
    for (const double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        // Starting from a copy of the good value keeps the type DOUBLE, so the number alone is
        // wrong. After the three refusals the point must still hold 2.5.
        ComValue v = good;
        v.value.d = bad;
        EXPECT_EQ(-2, Z2EZ_SetValue(p, &v));
        EXPECT_EQ(-2, Z2EZ_SetValueNoEvent(p, &v));
        EXPECT_EQ(-2, Z2EZ_WriteValue(p, &v, nullptr, 0));
        EXPECT_EQ(2.5, p->m_Value.value.d);
    }
}

TEST_F(Z2EZTest, TimedWriteIsLoggedAndUndoneWhenItsTimeHasPassed) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5, R"j({"path":"x"})j");
    ASSERT_NE(nullptr, p);
    const ComValue five = Val("I32(5)"), seven = Val("I32(7)");
    (void)Z2EZ_SetValue(p, &five);
    Pass();
    ASSERT_EQ(0, Z2EZ_WriteValue(p, &seven, kWriter, 60000));
    EXPECT_STREQ("I32(7)", ComValue_ToString(&p->m_Value));
    // 34 is 32 + 2. A remote write raises bit 32 in addition to the value event, whereas a plain
    // Z2EZ_SetValue raises bit 2 alone.
    EXPECT_EQ(34, p->m_PendingEvents & 34);
    // The text form of a uuid has 36 characters, plus one for the terminator.
    char who[37];
    (void)uuid_ToString(kWriter, who);
    // Fields of a line: wall clock in seconds, old value, new value, writer, duration in
    // milliseconds. The whole file is compared, so this also proves that the owner's own
    // Z2EZ_SetValue above left no line.
    const std::string line = std::to_string(clock_.Wall() / 1000) + ",I32(5),I32(7)," + who + ",60000\r\n";
    EXPECT_EQ(line, ReadFile(ChangeLog(kPointA)));

    // One millisecond before the end the written value still stands. The file already holds the
    // value to return to and the end time, which a restart in between needs to undo the write.
    clock_.Advance(59999);
    Pass();
    EXPECT_STREQ("I32(7)", ComValue_ToString(&p->m_Value));
    json_t* stored = Stored(kPointA);  // the write was saved a second after it came
    EXPECT_EQ("I32(5)", Str(stored, "timer_value"));
    EXPECT_EQ(static_cast<long long>(p->m_TimerTime), Int(stored, "timer_time"));
    json_decref(stored);
    // At exactly 60000 ms the write is undone. The old value and the cleared timer are in the file
    // after this same Pass(), without another wait for a save delay.
    clock_.Advance(1);
    Pass();
    EXPECT_STREQ("I32(5)", ComValue_ToString(&p->m_Value));
    stored = Stored(kPointA);
    EXPECT_EQ("I32(5)", Str(stored, "value"));
    EXPECT_EQ("", Str(stored, "timer_value"));
    EXPECT_EQ(0, Int(stored, "timer_time"));
    json_decref(stored);
}

TEST_F(Z2EZTest, TimedWriteWhoseEndPassedWhileOffIsUndoneAtTheNextStart) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5, R"j({"path":"x"})j");
    ASSERT_NE(nullptr, p);
    const ComValue five = Val("I32(5)"), seven = Val("I32(7)");
    (void)Z2EZ_SetValue(p, &five);
    Pass();
    ASSERT_EQ(0, Z2EZ_WriteValue(p, &seven, kWriter, 60000));
    // Gives the write and its timer the second they need to reach the file before the point goes.
    clock_.Advance(1000);
    Pass();
    Drop(p);
    // An hour passes with no point alive, far beyond the 60 seconds of the write. No Pass()
    // follows the next Make, so making the point must itself restore the old value, clear the
    // timer and rewrite the file.
    clock_.Advance(3600000);
    p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("I32(5)", ComValue_ToString(&p->m_Value));
    EXPECT_EQ(0u, p->m_TimerTime);
    json_t* stored = Stored(kPointA);
    EXPECT_EQ("", Str(stored, "timer_value"));
    json_decref(stored);
}

TEST_F(Z2EZTest, WritesAreRefusedUnlessWritableAndAPermanentWriteClearsTheTimer) {
    Z2EZ* out = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_I32);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, Z2EZ_GetWritable(out));
    const ComValue seven = Val("I32(7)"), eight = Val("I32(8)");
    // An output point without "writable" in its metadata refuses remote writes with -1. The
    // refusal comes before anything is changed or logged, so no change log appears.
    EXPECT_EQ(-1, Z2EZ_WriteValue(out, &seven, kWriter, 0));
    EXPECT_STREQ("I32(0)", ComValue_ToString(&out->m_Value));
    EXPECT_FALSE(FileExists(ChangeLog(kPointA)));

    Z2EZ* in = Make(kPointB, Z2EZ_Direction_Input, ComValue_Type_I32);
    ASSERT_NE(nullptr, in);
    ASSERT_EQ(0, Z2EZ_WriteValue(in, &seven, kWriter, 5000));
    EXPECT_NE(0u, in->m_TimerTime);
    // A duration of 0 makes the write permanent. It must drop the timer of the write before it,
    // otherwise the pass 10 seconds later would find the 5 second end passed and put back I32(0).
    ASSERT_EQ(0, Z2EZ_WriteValue(in, &eight, kWriter, 0));
    EXPECT_EQ(0u, in->m_TimerTime);
    // The same value again is no write: nothing more is logged.
    EXPECT_EQ(1, Z2EZ_WriteValue(in, &eight, kWriter, 0));
    const std::string log = ReadFile(ChangeLog(kPointB));
    EXPECT_EQ(2u, std::count(log.begin(), log.end(), '\n')) << log;
    clock_.Advance(10000);
    Pass();
    EXPECT_STREQ("I32(8)", ComValue_ToString(&in->m_Value));
    // A duration near the end of the clock's range does not wrap into an end in the past.
    ASSERT_EQ(0, Z2EZ_WriteValue(in, &seven, kWriter, UINT64_MAX - 5));
    // Had the end wrapped round, this pass would take it as passed and put I32(8) back.
    clock_.Advance(1000);
    Pass();
    EXPECT_STREQ("I32(7)", ComValue_ToString(&in->m_Value));
}

TEST_F(Z2EZTest, ChangeLogKeepsOneLinePerWriteWhateverTheText) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_STRING);
    ASSERT_NE(nullptr, p);
    ComValue v;
    ComValue_Clear(&v);
    // Written as it is, this text would end the line early and start what looks like a second
    // record. One newline and four commas in the log mean one record of five fields.
    ASSERT_EQ(0, ComValue_SetString(&v, "a,b\r\n1,x,y,z,0", 0));
    ASSERT_EQ(0, Z2EZ_WriteValue(p, &v, kWriter, 0));
    const std::string log = ReadFile(ChangeLog(kPointA));
    EXPECT_EQ(1u, std::count(log.begin(), log.end(), '\n')) << log;
    EXPECT_EQ(4u, std::count(log.begin(), log.end(), ',')) << log;
}

TEST_F(Z2EZTest, UnreadableFileIsMovedAsideAndTheDefaultsUsed) {
    // JSON that breaks off inside a string. Its bytes must survive unchanged under ".bad", while a
    // new file with the initial metadata takes the old name.
    ASSERT_TRUE(WriteFile(PointFile(kPointA), "{\"path\": \"half"));
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_UI8, 5, R"j({"path":"new"})j");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("{\"path\": \"half", ReadFile(PointFile(kPointA) + ".bad"));
    EXPECT_STREQ("new", Z2EZ_GetData_String(p, "path", ""));
    json_t* stored = Stored(kPointA);
    EXPECT_EQ("new", Str(stored, "path"));
    json_decref(stored);
}

TEST_F(Z2EZTest, IdsThatAreNotUuidsAndAMissingDeviceAreRefused) {
    auto p = std::make_unique<Z2EZ>();
    // The id becomes part of the point's file names, so a STRING value is refused as an id with
    // -2.
    const ComValue text = Val("STRING(../../etc/passwd)");
    EXPECT_EQ(-2, Z2EZ_Initialize(p.get(), &text, 0, ComValue_Type_UI8, 5, nullptr));
    // With the global device gone even a proper id fails, with -4, the same code a full table
    // gives. The point must not be left marked as in use.
    Z2EZDevice_DisposeGlobal();
    const ComValue id = UUIDValue(kPointA);
    CaptureStdout out;
    EXPECT_EQ(-4, Z2EZ_Initialize(p.get(), &id, 0, ComValue_Type_UI8, 5, nullptr));
    EXPECT_EQ(0, p->m_InUse);
    Z2EZ_Dispose(p.get());
}

TEST_F(Z2EZTest, LoggingStoreFollowsTheMetadataAndTakesOneSampleASlot) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Output, ComValue_Type_FLOAT, 5, R"j({"path":"x"})j");
    ASSERT_NE(nullptr, p);
    const std::string cdb = std::string("cdb/") + kPointA + ".cdb";
    EXPECT_FALSE(FileExists(cdb));
    // The setters only change the metadata. The store is opened by the next pass, which sees both
    // changes together and so creates the file with the 60000 ms interval at once.
    ASSERT_EQ(0, Z2EZ_SetData_Boolean(p, "log_enabled", 1));
    ASSERT_EQ(0, Z2EZ_SetData_Integer(p, "log_interval", 60000));
    Pass();
    ASSERT_NE(nullptr, p->m_Store);
    EXPECT_TRUE(FileExists(cdb));
    EXPECT_EQ(60000u, p->m_Store->m_Interval);

    ComValue v;
    ComValue_SetFloat(&v, 21.5f, 1);
    (void)Z2EZ_SetValue(p, &v);
    // Moves the clock on by one full interval, so that the pass has a new slot to put a sample in.
    clock_.Advance(60000);
    Pass();
    uint64_t t = clock_.Wall();
    ComValue got;
    ASSERT_EQ(0, DovivoVE_GetValue(p->m_Store, &t, &got, 0));
    EXPECT_FLOAT_EQ(21.5f, got.value.f);

    // Another interval: the old file goes, a new one of the new interval replaces it.
    ASSERT_EQ(0, Z2EZ_SetData_Integer(p, "log_interval", 300000));
    Pass();
    ASSERT_NE(nullptr, p->m_Store);
    EXPECT_EQ(300000u, p->m_Store->m_Interval);
    // No Advance lies between this read and the one that found 21.5, so a miss here shows that the
    // old samples went with the old file.
    t = clock_.Wall();
    EXPECT_NE(0, DovivoVE_GetValue(p->m_Store, &t, &got, 0));

    ASSERT_EQ(0, Z2EZ_SetData_Boolean(p, "log_enabled", 0));
    Pass();
    EXPECT_EQ(nullptr, p->m_Store);
    EXPECT_TRUE(FileExists(cdb));  // the file outlives the logging
}

TEST_F(Z2EZTest, TableRefusesThe1025thPointAndKeepsAnAttachedEntryReserved) {
    std::vector<std::unique_ptr<Z2EZ>> many;
    // Registration alone: points made with distinct ids straight into the table.
    for (uint32_t i = 0; i < Z2EZDevice_MaxItems; i++) {
        many.push_back(std::make_unique<Z2EZ>());
        ASSERT_EQ(0, Z2EZDevice_Add(g_Z2EZDevice, many.back().get()));
    }
    int rc = 0;
    // The table is full, so this is one point more than Z2EZDevice_MaxItems. Make returns null and
    // hands the code out through rc.
    EXPECT_EQ(nullptr, Make(kPointA, 0, ComValue_Type_UI8, 5, nullptr, &rc));
    EXPECT_EQ(-4, rc);
    for (auto& p : many) ASSERT_EQ(0, Z2EZDevice_Remove(g_Z2EZDevice, p.get()));
    // Removing a point that is no longer registered gives 1, not an error below zero. The table is
    // empty from here on, which the checks of single entries below rely on.
    EXPECT_EQ(1, Z2EZDevice_Remove(g_Z2EZDevice, many[0].get()));

    Z2EZ* a = Make(kPointA, 0, ComValue_Type_UI8);
    ASSERT_NE(nullptr, a);
    const ComValue id = UUIDValue(kPointA);
    // Attach counts a user on the entry. Dropping the point clears m_Point but leaves the count at
    // 1, and that count keeps the entry from being given to another point.
    Z2EZDevice_Item* held = Z2EZDevice_Attach(g_Z2EZDevice, &id);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(a, held->m_Point);
    Drop(a);
    EXPECT_EQ(nullptr, held->m_Point);
    EXPECT_EQ(1, held->m_Count);
    Z2EZ* b = Make(kPointB, 0, ComValue_Type_UI8);
    ASSERT_NE(nullptr, b);
    const auto* bItem = std::find_if(std::begin(g_Z2EZDevice->m_Items), std::end(g_Z2EZDevice->m_Items),
                                     [&](const Z2EZDevice_Item& i) { return i.m_Point == b; });
    EXPECT_NE(held, bItem);  // the entry a connection still holds is not handed out
    EXPECT_EQ(0, Z2EZDevice_Detach(g_Z2EZDevice, held));
    // The three results of Detach: 0 when a user was taken off, -1 when the count is already 0,
    // and 1 for an entry that is not part of this table.
    EXPECT_EQ(-1, Z2EZDevice_Detach(g_Z2EZDevice, held));
    Z2EZDevice_Item outside{};
    EXPECT_EQ(1, Z2EZDevice_Detach(g_Z2EZDevice, &outside));
    Z2EZ* c = Make(kPointC, 0, ComValue_Type_UI8);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(c, held->m_Point);  // free again once the connection let go
}

TEST_F(Z2EZTest, DeviceTaskWorksEveryRegisteredPoint) {
    Z2EZ* p = Make(kPointA, Z2EZ_Direction_Input, ComValue_Type_I32, 5, R"j({"path":"x"})j");
    ASSERT_NE(nullptr, p);
    // The write ends after 1000 ms and the value before it was I32(0). The clock then moves 5000
    // ms, and only the worker runs, never Pass(), so a value back at 0 proves that the device's
    // task reaches the point.
    ASSERT_EQ(0, Z2EZ_WriteValue(p, &(const ComValue&)Val("I32(3)"), kWriter, 1000));
    clock_.Advance(5000);
    {
        CaptureStdout quiet;
        for (int i = 0; i < 4; i++) (void)StateMachineWorker_Work(nullptr);
    }
    EXPECT_STREQ("I32(0)", ComValue_ToString(&p->m_Value));
}

}  // namespace

TEST_F(Z2EZTest, PointsAreFoundInEveryTableSlotWhileSlotsAroundThemEmptyAndFillAgain) {
    // The table's walks stop after the highest slot in use: a point below a freed slot, one in
    // the highest slot and one that refills a slot must all stay found.
    std::vector<std::unique_ptr<Z2EZ>> points;
    // The number fills the last digit of the first group, so i must stay between 0 and 9 for the
    // text to remain a valid uuid.
    auto id = [](int i) {
        char text[40];
        std::snprintf(text, sizeof text, "0000000%d-0000-4000-8000-000000000000", i);
        return UUIDValue(text);
    };
    for (int i = 0; i < 6; i++) {
        points.push_back(std::make_unique<Z2EZ>());
        // The points never go through Z2EZ_Initialize, so the id that Z2EZDevice_Get compares has
        // to be set by hand.
        points.back()->m_ID = id(i);
    }
    for (int i = 0; i < 5; i++) ASSERT_EQ(0, Z2EZDevice_Add(g_Z2EZDevice, points[i].get()));
    // Asks for all six ids, so a point that is wrongly still found fails the check just like one
    // that is lost. The ids are tried in rising order, so the expected lists must be in rising
    // order too.
    auto found = [&](std::vector<int> expected) {
        std::vector<int> got;
        for (int i = 0; i < 6; i++) {
            const ComValue v = id(i);
            Z2EZ* p = nullptr;
            if (Z2EZDevice_Get(g_Z2EZDevice, &v, &p) == 0) {
                EXPECT_EQ(points[i].get(), p);
                got.push_back(i);
            }
        }
        EXPECT_EQ(expected, got);
    };
    found({0, 1, 2, 3, 4});
    ASSERT_EQ(0, Z2EZDevice_Remove(g_Z2EZDevice, points[4].get()));  // the highest
    ASSERT_EQ(0, Z2EZDevice_Remove(g_Z2EZDevice, points[1].get()));  // a hole below it
    found({0, 2, 3});
    ASSERT_EQ(0, Z2EZDevice_Add(g_Z2EZDevice, points[5].get()));  // takes the hole
    ASSERT_EQ(0, Z2EZDevice_Add(g_Z2EZDevice, points[4].get()));  // and the highest again
    found({0, 2, 3, 4, 5});
    // Leaves a single point behind a run of empty slots. A walk that stopped at the first empty
    // slot, or a highest-slot mark lowered too far, would lose it.
    for (int i : {0, 2, 3, 5}) ASSERT_EQ(0, Z2EZDevice_Remove(g_Z2EZDevice, points[i].get()));
    found({4});
    const ComValue v4 = id(4);
    // Attach looks the point up by id on its own, so it is checked separately from Z2EZDevice_Get.
    Z2EZDevice_Item* item = Z2EZDevice_Attach(g_Z2EZDevice, &v4);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(points[4].get(), item->m_Point);
    EXPECT_EQ(0, Z2EZDevice_Detach(g_Z2EZDevice, item));
    ASSERT_EQ(0, Z2EZDevice_Remove(g_Z2EZDevice, points[4].get()));
    found({});
}
