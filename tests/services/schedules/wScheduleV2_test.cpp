// Schedules and their registry: the schedule files (created, read, kept when damaged, replaced
// whole), the once-a-second work over the items with the outputs they turn on, and the requests
// on relay channel 12, carried by the relay layers in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/DateTime.h"
#include "core/StateMachineWorker.h"
#include "core/util/json.h"
#include "network/relay/wNetworkChannel.h"
#include "network/relay/wNetworkLayer.h"
#include "network/relay/wNetworkSubLayer.h"
#include "services/schedules/wScheduleV2.h"
#include "tests/network/relay/RelayNetworkTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using namespace vz::test::relay;

namespace {

// Written in lower case because the cases search for this exact text in file contents, paths and
// answers. One case opens the same uuid in upper case and still expects the file under this
// spelling.
constexpr char kSchedule[] = "0b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b";
constexpr char kItem[] = "6f1d2c3b-4a59-4e6f-8071-92a3b4c5d6e7";
constexpr char kNetworkUUID[] = "a3d1e733-06cb-4741-8570-15393e262402";

// The position of a name is its bit in m_OutputMask: "heat" is slot 0 and "fan" slot 2, so both on
// give 0b101. Unused slots stay in the array as empty names and are written to the file as "",
// which keeps the positions fixed.
const char kOutputs[wScheduleV2_Outputs][wScheduleV2_OutputNameSize] = {"heat", "light", "fan", "", "", "", "", "alarm"};

// Local time of Europe/Stockholm for every case: the schedule calendar works in local time.
class StockholmTime {
public:
    // setenv may invalidate the pointer getenv returned, so the old value is copied into a string
    // first. tzset then makes the C library pick up the new zone.
    StockholmTime() {
        if (const char* tz = std::getenv("TZ")) old_ = tz, had_ = true;
        setenv("TZ", "Europe/Stockholm", 1);
        tzset();
    }
    // A TZ that was not set before is removed again rather than set to an empty text, because the
    // C library treats those two differently.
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

// Reads the text as local time, so TZ must already be Stockholm when this runs. "2024-03-04
// 09:00:00" is 08:00:00 UTC, epoch 1709539200, and gives 1709539200000. The cast comes before the
// multiplication so that the product is formed in 64 bits.
uint64_t LocalMS(const char* text) {
    DateTime d;
    EXPECT_EQ(0, DateTime_Parse(&d, text)) << text;
    return static_cast<uint64_t>(d.m_Epoch) * 1000u;
}

// Builds an item that starts and ends on the same day. The arguments are pasted in without
// escaping, so none of them may contain a quote or a backslash.
std::string OnceItem(const char* uuidText, const char* day, const char* from, const char* to, const char* output) {
    return std::string(R"({"uuid":")") + uuidText + R"(","title":"t","startDate":")" + day + R"(","endDate":")" + day +
           R"(","outputs":[")" + output + R"("],"repeat":{"type":"once","time":{"start":")" + from + R"(","end":")" + to +
           R"("}}})";
}

std::string Path(const char* uuidText, const char* suffix = ".json") {
    return std::string("wSchedules/") + uuidText + suffix;
}

class Schedules : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, StateMachineWorker_Initialize()); }
    void TearDown() override {
        wSchedulesV2_Dispose(registry);
        StateMachineWorker_Dispose();
    }
    // Expects 0, which covers both a new schedule and one loaded from its file. Opening one that
    // is already in the registry returns 1, so the cases that do so call wSchedulesV2_OpenOrCreate
    // themselves.
    wScheduleV2* Open(const char* uuidText, const char* name = "Hall") {
        wScheduleV2* s = nullptr;
        EXPECT_EQ(0, wSchedulesV2_OpenOrCreate(registry, uuidText, name, kOutputs, &s));
        return s;
    }
    // The null network gives a registry without a relay channel, enough for the file and work
    // cases. A failed ASSERT here leaves only this helper, not the case that called it.
    void Create() { ASSERT_EQ(0, wSchedulesV2_InitializeOn("wSchedules", &registry, nullptr)); }
    // One work of every schedule, a second later.
    void Second() {
        // The clock moves before the work runs, so the first call in a case works at 09:00:01, not
        // at 09:00:00.
        clock.Advance(1000);
        LinkedList_Foreach(&registry->m_Schedules, n) wScheduleV2_Work(static_cast<wScheduleV2*>(n->item), clock.Monotonic());
    }

    // Must stay above clock: members are built in the order they are declared, and LocalMS needs
    // the Stockholm zone. Destruction runs backwards, so the old zone returns after the members
    // below are gone.
    StockholmTime tz;
    TempWorkDir dir;
    TestClock clock{1000000, LocalMS("2024-03-04 09:00:00")};
    CaptureStdoutShowOnFailure out;
    wSchedulesV2* registry = nullptr;
};

TEST_F(Schedules, AScheduleWithoutAFileIsCreatedAndSavedWithItsNameAndOutputs) {
    Create();
    wScheduleV2* s = Open(kSchedule, "Hall \"north\"");
    ASSERT_NE(nullptr, s);
    const std::string file = ReadFile(Path(kSchedule));
    // The whole text is compared, which fixes the order of the members, the four decimals of max
    // and min, the escaped quotes in the name and the empty output slots.
    EXPECT_EQ(std::string(R"({"version":2,"uuid":")") + kSchedule +
                  R"(","name":"Hall \"north\"","value":{"enabled":false,"unit":"","max":0.0000,"min":0.0000},)"
                  R"("outputs":["heat","light","fan","","","","","alarm"],"items":[]})",
              file);
    json_value* v = json_parse(file.c_str(), file.size());
    EXPECT_NE(nullptr, v) << "the file stays valid JSON";
    json_value_free(v);

    // A second open of the same uuid returns 1 and hands back the existing object, so the count
    // stays at 1 although another name was passed.
    wScheduleV2* again = nullptr;
    EXPECT_EQ(1, wSchedulesV2_OpenOrCreate(registry, kSchedule, "other", kOutputs, &again));
    EXPECT_EQ(s, again);
    EXPECT_EQ(1u, registry->m_Schedules.count);
}

TEST_F(Schedules, AStoredFileGivesItsItemsAndOutputNamesAndStaysAsItWasWhenComplete) {
    ASSERT_EQ(0, mkdir("wSchedules", 0777));
    // Written by a first run, then read by a second one.
    Create();
    wScheduleV2* s = Open(kSchedule);
    // Text and length come from two separate but equal strings. Both live until the end of this
    // statement, long enough for the parse.
    json_value* item = json_parse(OnceItem(kItem, "2024-03-04", "08:00:00", "10:00:00", "fan").c_str(),
                                  OnceItem(kItem, "2024-03-04", "08:00:00", "10:00:00", "fan").size());
    wScheduleV2Item* created = nullptr;
    ASSERT_EQ(0, wScheduleV2_CreateItem(s, item, &created, 0));
    json_value_free(item);
    // The name is written straight into the struct, so it reaches the file only through the
    // explicit save below.
    std::strcpy(s->m_Outputs[3].name, "pump");
    ASSERT_EQ(0, wScheduleV2_Save(s));
    const std::string saved = ReadFile(Path(kSchedule));
    // Disposing the registry and opening a new one stands for a restart. The pointer is cleared so
    // that TearDown cannot dispose the old registry again if Create fails.
    wSchedulesV2_Dispose(registry);
    registry = nullptr;

    Create();
    // The name passed here differs from the stored one on purpose: "Hall" from the file has to
    // win, just as "pump" wins over the empty slot 3 of kOutputs.
    wScheduleV2* back = Open(kSchedule, "ignored");
    ASSERT_NE(nullptr, back);
    ASSERT_EQ(1u, back->m_Items.count);
    EXPECT_STREQ("pump", back->m_Outputs[3].name) << "names in the file replace the block's";
    EXPECT_STREQ("Hall", back->m_Name.text);
    EXPECT_EQ(saved, ReadFile(Path(kSchedule)));
    // The starting size of 64 is smaller than the schedule text, so the string has to grow while
    // GetData fills it. With 1 as its second argument GetData includes the items and gives exactly
    // the text of the file.
    wString text;
    ASSERT_EQ(0, wString_Initialize(&text, 64));
    wScheduleV2_GetData(back, 1, &text);
    EXPECT_EQ(saved, std::string(text.text));
    wString_Dispose(&text);
}

TEST_F(Schedules, DamagedFilesAreKeptAsideAndNewerOnesAreNeverReplaced) {
    // The folder is made by hand because the damaged file has to be in place before the registry
    // opens the schedule.
    ASSERT_EQ(0, mkdir("wSchedules", 0777));
    ASSERT_TRUE(WriteFile(Path(kSchedule), "{\"version\":2,\"name\":\"cut off"));
    Create();
    ASSERT_NE(nullptr, Open(kSchedule));
    // The unreadable bytes move unchanged to the .json.bad file, and a fresh schedule without
    // items takes the original name.
    EXPECT_EQ("{\"version\":2,\"name\":\"cut off", ReadFile(Path(kSchedule, ".json.bad")));
    EXPECT_NE(std::string::npos, ReadFile(Path(kSchedule)).find("\"items\":[]"));

    // This file is valid JSON with a higher version, so it is not treated as damage: the open
    // returns -1, the file keeps its exact text and no .json.bad appears.
    constexpr char kNewer[] = "1b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b";
    const std::string newer = std::string(R"({"version":3,"uuid":")") + kNewer + R"(","name":"from the future"})";
    ASSERT_TRUE(WriteFile(Path(kNewer), newer));
    wScheduleV2* s = nullptr;
    EXPECT_EQ(-1, wSchedulesV2_OpenOrCreate(registry, kNewer, "x", kOutputs, &s));
    EXPECT_EQ(newer, ReadFile(Path(kNewer)));
    EXPECT_FALSE(FileExists(Path(kNewer, ".json.bad")));
}

TEST_F(Schedules, FileNamesComeOnlyFromTheCanonicalTextOfAParsedUuid) {
    Create();
    wScheduleV2* upper = Open("0B9E6F0A-1C2D-4E3F-8A4B-5C6D7E8F9A0B");
    ASSERT_NE(nullptr, upper);
    EXPECT_TRUE(FileExists(Path(kSchedule)));
    // A text that merely begins with a uuid names nothing: the schedule gets a uuid of its own.
    wScheduleV2* odd = Open("0b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b/../../escaped");
    ASSERT_NE(nullptr, odd);
    EXPECT_NE(upper, odd);
    // Pasted into a path, the text would give wSchedules/<uuid>/../../escaped.json. The first ".."
    // cancels the uuid folder and the second cancels wSchedules, which ends at escaped.json in the
    // work folder. The next check covers one folder higher.
    EXPECT_FALSE(FileExists("escaped.json"));
    EXPECT_FALSE(FileExists("../escaped.json"));
    EXPECT_EQ(Path(odd->m_UUID.text), std::string(odd->m_Path.text));
    EXPECT_TRUE(FileExists(Path(odd->m_UUID.text)));
}

TEST_F(Schedules, WorkTurnsOnTheOutputsOfActiveItemsAndTracksTheEarliestAsCurrent) {
    Create();
    wScheduleV2* s = Open(kSchedule);
    // The item that started first is second in the list, so choosing the current item by list
    // order would fail. At 09:00:01 the first two are active, and the third waits for the next
    // day.
    const std::string items[] = {OnceItem("11111111-1111-4111-8111-111111111111", "2024-03-04", "08:30:00", "09:00:02", "fan"),
                                 OnceItem("22222222-2222-4222-8222-222222222222", "2024-03-04", "08:00:00", "12:00:00", "heat"),
                                 OnceItem("33333333-3333-4333-8333-333333333333", "2024-03-05", "08:00:00", "12:00:00", "light")};
    for (const std::string& j : items) {
        json_value* v = json_parse(j.c_str(), j.size());
        wScheduleV2Item* it = nullptr;
        ASSERT_EQ(0, wScheduleV2_CreateItem(s, v, &it, 0));
        json_value_free(v);
    }
    wScheduleV2_Work(s, clock.Monotonic());  // arms the timer only
    EXPECT_EQ(0, s->m_OutputMask);
    Second();
    EXPECT_EQ(0b101, s->m_OutputMask) << "heat and fan on, light not yet";
    ASSERT_NE(nullptr, s->m_Current);
    // Both active items qualify, but this one began at 08:00:00 and the fan's at 08:30:00, so the
    // earlier start wins.
    EXPECT_STREQ("22222222-2222-4222-8222-222222222222", s->m_Current->m_UUID.text);
    EXPECT_EQ(1, s->m_HasCurrent);
    EXPECT_EQ(1, s->m_CurrentActive);
    // An item that has already started counts 0 seconds to its start. At 09:00:01 there are 10799
    // seconds left until 12:00:00, one less than three hours.
    EXPECT_EQ(0, s->m_SecondsToStart);
    EXPECT_EQ(3 * 3600 - 1, s->m_SecondsToEnd);
    EXPECT_EQ(0, s->m_NeedSave);
    EXPECT_NE(std::string::npos, ReadFile(Path(kSchedule)).find("11111111-1111-4111-8111-111111111111"));

    // The fan's item ends: it is removed, logged and the file saved without it.
    Second();
    // The two calls work at 09:00:02 and 09:00:03. The item ends at 09:00:02 and is removed in
    // that very second, so the end time itself no longer counts as active. That is why the event
    // below carries the current second minus one.
    Second();
    EXPECT_EQ(0b001, s->m_OutputMask);
    EXPECT_EQ(2u, s->m_Items.count);
    EXPECT_EQ(std::string::npos, ReadFile(Path(kSchedule)).find("11111111-1111-4111-8111-111111111111"));
    const std::string events = ReadFile(Path(kSchedule, ".events"));
    EXPECT_NE(std::string::npos,
              events.find("1," + std::to_string(clock.Wall() / 1000 - 1) + ",itemEnded,11111111-1111-4111-8111-111111111111\r\n"))
        << events;

    // The heat item is still within its hours, so only the disabled flag can clear the current
    // item. The value -1 means there is no time to count, unlike 0 for an item already running.
    s->m_Disabled = 1;
    Second();
    EXPECT_EQ(nullptr, s->m_Current);
    EXPECT_EQ(-1, s->m_SecondsToStart);
    EXPECT_EQ(-1, s->m_SecondsToEnd);
}

TEST_F(Schedules, AWeeklyItemFarAheadOrUnderAClockStillIn1970StaysInTheFile) {
    Create();
    wScheduleV2* s = Open(kSchedule);
    // The first occurrence lies more than seven years ahead of the clock. Finding nothing soon
    // must not be taken for an item that has ended.
    const std::string ahead = std::string(R"({"uuid":")") + kItem +
                              R"(","title":"t","startDate":"2031-06-02","outputs":["fan"],)"
                              R"("repeat":{"type":"week","every":1,"days":["mon"],"time":[{"start":"08:00:00","end":"09:00:00"}]}})";
    const std::string now = R"({"uuid":"11111111-1111-4111-8111-111111111111","title":"t","startDate":"2024-01-01",)"
                            R"("outputs":["heat"],"repeat":{"type":"week","every":1,"days":["mon"],)"
                            R"("time":[{"start":"08:00:00","end":"09:00:00"}]}})";
    for (const std::string* j : {&ahead, &now}) {
        json_value* v = json_parse(j->c_str(), j->size());
        wScheduleV2Item* it = nullptr;
        ASSERT_EQ(0, wScheduleV2_CreateItem(s, v, &it, 0));
        json_value_free(v);
    }
    wScheduleV2_Work(s, clock.Monotonic());
    Second();
    // Seven seconds into 1970 both start dates lie in the future, while the monotonic clock runs
    // on, so the work still happens. If this were taken for an ended item, it would be removed and
    // the file saved without it.
    clock.SetWall(7000);  // before the first time sync
    Second();
    Second();
    EXPECT_EQ(2u, s->m_Items.count);
    const std::string file = ReadFile(Path(kSchedule));
    EXPECT_NE(std::string::npos, file.find(kItem));
    EXPECT_NE(std::string::npos, file.find("11111111-1111-4111-8111-111111111111"));
    EXPECT_EQ(std::string::npos, ReadFile(Path(kSchedule, ".events")).find("itemEnded"));
}

TEST_F(Schedules, SetDataSavesOnlyRealChangesAndAFailedSaveIsRetried) {
    Create();
    wScheduleV2* s = Open(kSchedule);
    // Returns the code of SetData and frees the parsed tree at once, so each call below stands for
    // one complete request.
    auto set = [&](const char* json) {
        json_value* v = json_parse(json, std::strlen(json));
        const int r = wScheduleV2_SetData(s, v);
        json_value_free(v);
        return r;
    };
    // Each value equals the stored one, so the answer is 1 for no change; the 0 given here matches
    // the stored 0.0000. The next call is refused with -2 because its version is not 2.
    EXPECT_EQ(1, set(R"({"version":2,"name":"Hall","value":{"enabled":false,"unit":"","max":0,"min":0}})"));
    EXPECT_EQ(-2, set(R"({"version":1,"name":"New"})"));
    // Members left out keep their values, so only min changes here.
    EXPECT_EQ(0, set(R"({"version":2,"name":"Hall","value":{"min":-5.5}})"));
    EXPECT_EQ(-5.5, s->m_Min);
    EXPECT_NE(std::string::npos, ReadFile(Path(kSchedule)).find("\"min\":-5.5000"));

    // The file's place is taken by a folder: the save fails and is tried again by the work.
    ASSERT_EQ(0, std::remove(Path(kSchedule).c_str()));
    ASSERT_EQ(0, mkdir(Path(kSchedule).c_str(), 0777));
    // The -3 reports the failed save, and m_NeedSave keeps the change waiting for a later work.
    EXPECT_EQ(-3, set(R"({"version":2,"name":"Other"})"));
    EXPECT_EQ(1, s->m_NeedSave);
    // This is the first work of the schedule and it arms the timer. The folder is then removed, so
    // the work one second later can write the file.
    wScheduleV2_Work(s, clock.Monotonic());
    ASSERT_EQ(0, rmdir(Path(kSchedule).c_str()));
    Second();
    EXPECT_EQ(0, s->m_NeedSave);
    EXPECT_NE(std::string::npos, ReadFile(Path(kSchedule)).find("\"name\":\"Other\""));
}

// ---- channel 12 ----

class ScheduleChannel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        UseSampleHandshakeSettings();
        s.c.Connect();
        wNetworkLayer_Registered(&s.network);
        // The network starts with 0xFFFF, and the VNW_RESP below answers with 12. Later packets
        // for "abc" carry that 12 where this first answer still carries 0xFFFF.
        network = wNetworkLayer_CreateNetwork(&s.network, "abc", 3, 0xFFFF, kNetworkUUID);
        ASSERT_NE(nullptr, network);
        s.Pass();
        s.Inject(ServerPacket(3, "VNW_RESP", {0, 0, 12}, 0, "abc", 0xFFFF));
        s.Pass();
        s.Pass();
        // Drops the packets of the handshake, so that announce holds only what the registry sends
        // when it starts.
        s.Sent();
        ASSERT_EQ(0, wSchedulesV2_InitializeOn("wSchedules", &registry, network));
        ASSERT_NE(nullptr, registry->m_Channel);
        s.Pass();
        announce = s.Sent();
        // The channel counts as registered only after this answer, and the assertion below stops
        // the setup if it does not. The packets sent so far are then dropped again, so the first
        // request starts with an empty list.
        s.Inject(ServerPacket(4, "LISTEN", {0}, 0, "abc", 12, wSchedulesV2_Channel));
        s.Pass();
        ASSERT_EQ(wNetworkChannel_State_Registered, registry->m_Channel->m_State);
        s.Sent();
        wScheduleV2* sc = nullptr;
        ASSERT_EQ(0, wSchedulesV2_OpenOrCreate(registry, kSchedule, "Hall", kOutputs, &sc));
        schedule = sc;
    }
    // Runs before the members are destroyed, so the registry lets go of its channel while the
    // relay stack still exists.
    void TearDown() override {
        wSchedulesV2_Dispose(registry);
        StateMachineWorker_Dispose();
        Args_Dispose();
    }

    // Sends a request and answers the texts of the responses that carry a payload, and every
    // other packet the controller sent meanwhile goes to `others`.
    std::vector<std::string> Ask(const std::string& method, const std::string& body, uint8_t kind = 2) {
        Packet p = ServerPacket(5, method, Bytes(body.begin(), body.end()), kind, "abc", 12, wSchedulesV2_Channel);
        p.id = ++id;
        p.src = 30;
        s.Inject(p);
        // Runs until the controller has taken in everything injected. The limit of 100 passes
        // makes a stalled connection end in a failed check instead of an endless loop.
        for (int i = 0; i < 100 && !s.c.pair.a.inbound.empty(); ++i) s.Pass();
        std::vector<std::string> answers;
        for (const Packet& q : s.Sent()) {
            if (q.kind == 3 && q.id == id) {
                if (!q.payload.empty()) answers.emplace_back(q.payload.begin(), q.payload.end());
            } else {
                others.push_back(q);
            }
        }
        return answers;
    }
    // Records a failure when there is no answer or more than one, yet returns an empty text so
    // that the caller's comparison can still run.
    std::string One(const std::string& method, const std::string& body) {
        const auto a = Ask(method, body);
        EXPECT_EQ(1u, a.size()) << method << " " << body;
        return a.empty() ? "" : a[0];
    }
    // Empty data leaves the member out entirely: Req("") gives only version and uuid. This version
    // 1 belongs to the request, while the schedule inside data carries its own version 2.
    static std::string Req(const std::string& data, const char* scheduleUUID = kSchedule) {
        return std::string(R"({"version":1,"uuid":")") + scheduleUUID + "\"" + (data.empty() ? "" : ",\"data\":" + data) + "}";
    }

    StockholmTime tz;
    TempWorkDir dir;
    TestClock clock{1000000, LocalMS("2024-03-04 09:00:00")};
    CaptureStdoutShowOnFailure out;
    Stack s;
    wNetworkSubLayer* network = nullptr;
    wSchedulesV2* registry = nullptr;
    wScheduleV2* schedule = nullptr;
    std::vector<Packet> announce;
    std::vector<Packet> others;
    uint16_t id = 100;
};

TEST_F(ScheduleChannel, TheRegistryAnnouncesItselfAndListsItsSchedules) {
    ASSERT_EQ(1u, announce.size());
    EXPECT_EQ("Announce", announce[0].method);
    EXPECT_EQ(4, announce[0].kind);
    EXPECT_EQ(wSchedulesV2_Channel, announce[0].channel);
    EXPECT_EQ(0, announce[0].dst);
    EXPECT_TRUE(announce[0].payload.empty());

    wScheduleV2* second = nullptr;
    ASSERT_EQ(0, wSchedulesV2_OpenOrCreate(registry, "1b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b", "Kök \"2\"", kOutputs, &second));
    // The list follows the order in which the schedules were opened. The quotes in the name are
    // escaped, and the letter outside ASCII passes through unchanged.
    EXPECT_EQ(std::string(R"({"success":0,"list":[{"uuid":")") + kSchedule +
                  R"(","name":"Hall"},{"uuid":"1b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b","name":"Kök \"2\""}]})",
              One("GetList", ""));
}

TEST_F(ScheduleChannel, GetAndSetScheduleAnswerWithTheFileTextAndTheirCodes) {
    EXPECT_EQ(R"({"success":1})", One("GetSchedule", Req("", "1b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b")));
    std::string data = One("GetSchedule", Req(""));
    EXPECT_EQ(0u, data.find(R"({"success":0,"data":{"version":2,)"));
    // Items are left out unless the request sets includeItems, as the next one does.
    EXPECT_EQ(std::string::npos, data.find("\"items\""));
    EXPECT_NE(std::string::npos, One("GetSchedule", R"({"version":1,"uuid":")" + std::string(kSchedule) +
                                                         R"(","includeItems":true})")
                                     .find(R"("items":[]}})"));

    const std::string same = R"({"version":2,"name":"Hall","value":{"enabled":false,"unit":"","max":0,"min":0}})";
    // A success of 2 means the schedule was found but not changed, and code then carries the
    // result of SetData: 1 for no difference, -2 for a wrong version. An unknown schedule gives
    // success 1 with code 0.
    EXPECT_EQ(R"({"success":2,"code":1})", One("SetSchedule", Req(same)));
    EXPECT_EQ(R"({"success":2,"code":-2})", One("SetSchedule", Req(R"({"version":1,"name":"x"})")));
    EXPECT_EQ(R"({"success":0,"code":0})", One("SetSchedule", Req(R"({"version":2,"value":{"min":3}})")));
    EXPECT_EQ(3.0, schedule->m_Min);
    EXPECT_NE(std::string::npos, ReadFile(Path(kSchedule)).find("\"min\":3.0000"));
    EXPECT_EQ(R"({"success":1,"code":0})",
              One("SetSchedule", Req(same, "1b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b")));
}

TEST_F(ScheduleChannel, SetItemAddsOrReplacesAndDeleteItemRemovesWithEventsOnTheWireAndInTheLog) {
    const std::string item = OnceItem(kItem, "2024-03-04", "10:00:00", "11:00:00", "fan");
    // Here 1 means the item was added, and 0 further down means an item with the same uuid was
    // replaced.
    EXPECT_EQ(R"({"success":1})", One("SetItem", Req(item)));
    ASSERT_EQ(1u, schedule->m_Items.count);
    ASSERT_EQ(1u, others.size());
    EXPECT_EQ("ItemEvent", others[0].method);
    EXPECT_EQ(4, others[0].kind);
    const std::string event(others[0].payload.begin(), others[0].payload.end());
    EXPECT_EQ(0u, event.find(std::string(R"({"schedule":")") + kSchedule + R"(","uuid":")" + kItem +
                             R"(","event":"added","data":{)"));
    // The event carries the item as nested JSON, so the whole payload is parsed to show that the
    // parts fit together.
    json_value* v = json_parse(event.c_str(), event.size());
    EXPECT_NE(nullptr, v) << event;
    json_value_free(v);

    EXPECT_EQ(R"({"success":0})", One("SetItem", Req(OnceItem(kItem, "2024-03-05", "10:00:00", "11:00:00", "fan"))));
    ASSERT_EQ(1u, schedule->m_Items.count);
    EXPECT_STREQ("2024-03-05", static_cast<wScheduleV2Item*>(schedule->m_Items.first->item)->m_StartDate.m_LocalDate);

    // The three refusals have their own codes: -2 without a uuid, -3 for a date that does not
    // exist (30 February, even in a leap year), -1 for an unknown schedule. The stored item
    // survives them, since the deletion below still finds it.
    EXPECT_EQ(R"({"success":-2})", One("SetItem", Req(R"({"title":"no uuid","startDate":"2024-03-05"})")));
    EXPECT_EQ(R"({"success":-3})",
              One("SetItem", Req(std::string(R"({"uuid":")") + kItem + R"(","startDate":"2024-02-30"})")));
    EXPECT_EQ(R"({"success":-1})", One("SetItem", Req(item, "1b9e6f0a-1c2d-4e3f-8a4b-5c6d7e8f9a0b")));

    // The codes differ from those of SetItem: a missing uuid is -3 here, 0 means removed, and 1
    // means no such item, as when the same deletion is repeated.
    EXPECT_EQ(R"({"success":-3})", One("DeleteItem", Req(R"({"title":"x"})")));
    EXPECT_EQ(R"({"success":0})", One("DeleteItem", Req(std::string(R"({"uuid":")") + kItem + "\"}")));
    EXPECT_EQ(R"({"success":1})", One("DeleteItem", Req(std::string(R"({"uuid":")") + kItem + "\"}")));
    EXPECT_EQ(0u, schedule->m_Items.count);

    // The three lines share one second because the case never moves the clock. The refused
    // requests leave no line.
    const std::string secs = std::to_string(clock.Wall() / 1000);
    EXPECT_EQ("1," + secs + ",itemAdded," + kItem + "\r\n1," + secs + ",itemEdited," + kItem + "\r\n1," + secs +
                  ",itemDeleted," + kItem + "\r\n",
              ReadFile(Path(kSchedule, ".events")));
}

TEST_F(ScheduleChannel, AValueBeyondADoubleNeverMakesTheScheduleFileUnreadable) {
    const std::string kept = OnceItem("11111111-1111-4111-8111-111111111111", "2024-03-04", "10:00:00", "11:00:00", "fan");
    ASSERT_EQ(R"({"success":1})", One("SetItem", Req(kept)));
    // 20e333 exceeds the largest double, about 1.8e308, and becomes infinity when converted.
    // Printed as a number that gives "inf", which JSON does not allow. The quoted texts try the
    // same values as strings.
    for (const char* value : {"20e333", "-20e333", "\"inf\"", "\"nan\""}) {
        SCOPED_TRACE(value);
        std::string item = OnceItem(kItem, "2024-03-04", "10:00:00", "11:00:00", "fan");
        // The value goes in front of "repeat", which keeps the item valid JSON. Each round uses
        // the same uuid, so the first adds the item and the later ones replace it.
        item.insert(item.find("\"repeat\""), std::string(R"("value":{"enabled":true,"value":)") + value + "},");
        (void)One("SetItem", Req(item));
        ASSERT_EQ(0, wScheduleV2_Save(schedule));
        const std::string file = ReadFile(Path(kSchedule));
        EXPECT_NE(std::string::npos, file.find(kItem)) << file;
        json_value* v = json_parse(file.c_str(), file.size());
        EXPECT_NE(nullptr, v) << file;
        json_value_free(v);
        // This searches the whole file, so no name, title or output used in this case may contain
        // "inf" or "nan".
        EXPECT_EQ(std::string::npos, file.find("inf")) << file;
        EXPECT_EQ(std::string::npos, file.find("nan")) << file;
    }
    // The next start reads every item back.
    wSchedulesV2_Dispose(registry);
    registry = nullptr;
    ASSERT_EQ(0, wSchedulesV2_InitializeOn("wSchedules", &registry, nullptr));
    wScheduleV2* again = nullptr;
    // Accepts any result from 0 upwards; the counts below decide whether the file was really read
    // back. The schedule member belongs to the disposed registry, so again is used from here on.
    ASSERT_LE(0, wSchedulesV2_OpenOrCreate(registry, kSchedule, "Hall", kOutputs, &again));
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(2u, again->m_Items.count);
    EXPECT_FALSE(FileExists(Path(kSchedule, ".json.bad")));
}

TEST_F(ScheduleChannel, GetEventsListsTheOccurrencesOfAnItem) {
    const std::string week = std::string(R"({"uuid":")") + kItem +
                             R"(","title":"w","startDate":"2024-01-01","repeat":{"type":"week","days":["mon"],"time":[{"start":"08:00:00","end":"09:00:00"}]}})";
    ASSERT_EQ(R"({"success":1})", One("SetItem", Req(week)));
    // The closing brace is left off so that a request can add paging members before it ends.
    const std::string ask = std::string(R"({"uuid":")") + kItem + R"(","start":"2024-03-01","end":"2024-03-19")";
    EXPECT_EQ(
        R"({"success":0,"list":[{"start":"2024-03-04 08:00:00","end":"2024-03-04 09:00:00"},{"start":"2024-03-11 08:00:00","end":"2024-03-11 09:00:00"},{"start":"2024-03-18 08:00:00","end":"2024-03-18 09:00:00"}]})",
        One("GetEvents", Req(ask + "}")));
    // Pages count from 0: with two per page, page 1 skips 4 and 11 March and holds only the 18th.
    EXPECT_EQ(R"({"success":0,"list":[{"start":"2024-03-18 08:00:00","end":"2024-03-18 09:00:00"}]})",
              One("GetEvents", Req(ask + R"(,"pageSize":2,"page":1})")));
    EXPECT_EQ(R"({"success":-4})", One("GetEvents", Req(std::string(R"({"uuid":")") + kItem + R"(","start":"2024-03-01"})")));
    // The dates here are unreadable as well, yet the answer is 1 for an unknown item, so the item
    // is looked up before the dates are judged. A known item with unreadable dates gives -5, and a
    // missing end gives -4.
    EXPECT_EQ(R"({"success":1})", One("GetEvents", Req(R"({"uuid":"11111111-1111-4111-8111-111111111111","start":"a","end":"b"})")));
    EXPECT_EQ(R"({"success":-5})", One("GetEvents", Req(std::string(R"({"uuid":")") + kItem + R"(","start":"soon","end":"later"})")));
    EXPECT_EQ(R"({"success":-3})", One("GetEvents", Req(R"({"start":"2024-03-01","end":"2024-03-19"})")));
}

TEST_F(ScheduleChannel, BadRequestsAndOneWayPacketsGetNoAnswer) {
    EXPECT_TRUE(Ask("GetSchedule", "{not json").empty());
    EXPECT_NE(std::string::npos, out.Text().find("JSON error!\r\n"));
    // The schedule exists, so the version 2 of the request itself is what keeps it unanswered. A
    // missing uuid and an unknown method are met with the same silence.
    EXPECT_TRUE(Ask("GetSchedule", R"({"version":2,"uuid":")" + std::string(kSchedule) + "\"}").empty());
    EXPECT_TRUE(Ask("GetSchedule", R"({"version":1})").empty());
    EXPECT_TRUE(Ask("Reboot", Req("")).empty());
    for (const char* method : {"SetSchedule", "SetItem", "DeleteItem", "GetEvents"})
        EXPECT_TRUE(Ask(method, Req("")).empty()) << method << " without \"data\"";

    // A one-way SetItem is carried out without an answer.
    const std::string item = OnceItem(kItem, "2024-03-04", "10:00:00", "11:00:00", "fan");
    const std::string body = Req(item);
    // Built by hand because kind 4 marks a one-way packet. Events may still go out, so the check
    // below rules out only packets of kind 3.
    Packet p = ServerPacket(5, "SetItem", Bytes(body.begin(), body.end()), 4, "abc", 12, wSchedulesV2_Channel);
    p.id = 7;
    s.Inject(p);
    for (int i = 0; i < 100 && !s.c.pair.a.inbound.empty(); ++i) s.Pass();
    for (const Packet& q : s.Sent()) EXPECT_NE(3, q.kind) << q.method;
    EXPECT_EQ(1u, schedule->m_Items.count);
}

}  // namespace
