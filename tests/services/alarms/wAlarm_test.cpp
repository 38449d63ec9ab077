// Alarms and their service: the episode an alarm goes through (the "Update" messages on the
// central-server session, the notifications to the users of the "rights" list, the file written
// at every change), delays on the monotonic clock, signing and blocking, and the files the
// service keeps, loads and refuses.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "network/apps/Apps.h"
#include "services/alarms/wAlarm.h"
#include "services/alarms/wAlarms.h"
#include "services/alarms/wAlarmsVAPP.h"
#include "tests/network/rozo/DeviceTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// Drives alarms through a service running in a temporary work folder and checks each step from
// several sides: the messages drained from the rOzo node, the notifications caught by a replaced
// notifier, the alarm's fields and its JSON file. The fixture brings up the worker, the device and
// the service in that order, and WorkAfter advances the test clock before running the service
// once. Drain and Notes empty what they return, so a test that calls them after a step sees just
// what that step caused.
constexpr char kController[] = "c0a1b2c3-0000-4000-8000-0000000000c0";
constexpr char kAlarm[] = "5a1e0000-1111-4222-8333-444455556666";
constexpr char kUser1[] = "0e110000-0000-4000-8000-000000000001";
constexpr char kUser2[] = "0e110000-0000-4000-8000-000000000002";

struct Note {
    std::string to, title, text;
};
// Global because the notifier is a plain function without a user pointer; SetUp clears it so that
// no test sees the notes of an earlier one.
std::vector<Note> g_notes;

// Stands in for the real notifier and copies the texts, so the notes do not depend on the caller's
// buffers. The 37 bytes hold the 36 characters of a UUID and its NUL.
int Record(const uint8_t recipient[16], const char* title, const char* text) {
    char id[37];
    uuid_ToString(recipient, id);
    g_notes.push_back({id, title, text});
    return 0;
}

// Gives a path relative to the work folder: alarms/internal/<id>.json for an internal alarm,
// alarms/<id>.json for one the service loads itself.
std::string AlarmFile(const char* id = kAlarm, bool internal = true) {
    return std::string("alarms/") + (internal ? "internal/" : "") + id + ".json";
}

class AlarmTest : public ::testing::Test {
protected:
    // Declared first, so it is built before the config and the node and destroyed after them.
    TempWorkDir dir_;
    TestClock clock_;
    // The malformed entry stands between two good ones on purpose: Notes expects both users, so
    // the list must be read on past a bad entry.
    ScopedConfig config_{
        "{\"area\":\"Hus\",\"name\":\"Pannrum\",\"rights\":\"0e110000-0000-4000-8000-000000000001#LRWCD;"
        "bad-entry#L;0e110000-0000-4000-8000-000000000002#LR---;\"}"};
    Node node_;
    wComDevice* rozo_ = nullptr;
    wAlarms service_{};
    // Tells TearDown whether service_ still has to be disposed. A test that disposes the service
    // itself must clear this, or it would be disposed twice.
    bool started_ = false;
    std::vector<wAlarm*> made_;  // internal alarms belong to their maker, not to the service

    // started_ is set after the service came up, because gtest runs TearDown even when an ASSERT
    // here fails. The closing Drain drops whatever the start sent, so tests begin with an empty
    // queue.
    void SetUp() override {
        g_notes.clear();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        rozo_ = node_.Device(UUIDValue(kController));
        ASSERT_NE(nullptr, rozo_);
        wAlarms_SetNotifier(Record);
        CaptureStdout quiet;
        ASSERT_EQ(0, wAlarms_InitializeOn(&service_, "alarms", kController, "Hus", "Pannrum", nullptr, rozo_));
        started_ = true;
        (void)Drain();
    }
    // The service goes first and lets go of the internal alarms, whose m_Alarms becomes null; then
    // the alarms are freed here. The worker outlives both.
    void TearDown() override {
        CaptureStdout quiet;
        if (started_) wAlarms_Dispose(&service_);
        for (wAlarm* a : made_) wAlarm_Dispose(a);
        wAlarms_SetNotifier(nullptr);
        StateMachineWorker_Dispose();
    }

    // An internal alarm (no file yet) with a title and a delay, registered with the service.
    wAlarm* Make(int delay = 0) {
        wAlarm* a = nullptr;
        CaptureStdout quiet;
        // Result 2 means that no file was found and the alarm starts with defaults; no file is
        // written at this point either.
        EXPECT_EQ(2, wAlarm_Initialize(&service_, kAlarm, nullptr, 1, &a));
        if (!a) return nullptr;
        EXPECT_EQ(0, wAlarm_SetText(&a->m_Title, "Pump"));
        EXPECT_EQ(0, wAlarm_SetText(&a->m_Description, "Pump P1 stopped"));
        // Counted in seconds, while the test clock runs in milliseconds: a delay of 10 is reached
        // after advancing by 10000.
        a->m_Delay = delay;
        EXPECT_EQ(0, wAlarms_RegisterAlarm(&service_, a));
        made_.push_back(a);
        return a;
    }

    // The "function" of every "Update" sent since the last call (one-way messages, type 5).
    std::vector<std::string> Drain() {
        std::vector<std::string> out;
        for (const Sent& s : node_.Drain(clock_.Monotonic())) {
            // The type is tested before the text is read, since value.text is meaningful just for
            // a string value.
            if (s.header.method.type != ComValue_Type_STRING || std::string(s.header.method.value.text) != "Update")
                continue;
            EXPECT_EQ(5u, s.header.type);
            json_error_t e;
            // The flag lets jansson accept bytes that follow the JSON object instead of failing on
            // them.
            json_t* body = json_loads(BodyText(s.body).c_str(), JSON_DISABLE_EOF_CHECK, &e);
            EXPECT_NE(nullptr, body) << e.text;
            EXPECT_STREQ(kAlarm, json_string_value(json_object_get(body, "uuid")));
            // The string belongs to body, so it is copied before json_decref frees it.
            out.emplace_back(json_string_value(json_object_get(body, "function")));
            json_decref(body);
        }
        return out;
    }
    // The event texts notified since the last call; each went to both users of the rights list.
    std::vector<std::string> Notes() {
        // Takes the notes in pairs and returns one title per pair: A to user 1, A to user 2, B to
        // user 1, B to user 2 gives {A, B}. An odd count is reported as a failure instead of
        // reading past the end.
        std::vector<std::string> out;
        for (size_t i = 0; i < g_notes.size(); i += 2) {
            EXPECT_EQ(kUser1, g_notes[i].to);
            EXPECT_EQ("Pump P1 stopped", g_notes[i].text);
            if (i + 1 < g_notes.size()) {
                EXPECT_EQ(kUser2, g_notes[i + 1].to);
                EXPECT_EQ(g_notes[i].title, g_notes[i + 1].title);
            } else {
                ADD_FAILURE() << "a notification reached only the first user";
            }
            out.push_back(g_notes[i].title);
        }
        g_notes.clear();
        return out;
    }
    // Passes on the result of wAlarm_SetState, which the tests below pin down: 0 for an accepted
    // change, 1 for a condition that was already set, 2 while the alarm is blocked.
    int Feed(wAlarm* a, uint8_t c) {
        CaptureStdout quiet;
        return wAlarm_SetState(a, c);
    }
    // Runs a single service pass after the clock has moved, so a deadline that falls inside the
    // step is noticed at its end.
    void WorkAfter(uint64_t ms) {
        clock_.Advance(ms);
        CaptureStdout quiet;
        wAlarms_Work(service_.m_Task, clock_.Monotonic());
    }
    using Texts = std::vector<std::string>;
};

// These are notification titles: area and name from the service, then the alarm's title "Pump"
// from Make. The description travels separately as the text.
const std::string kAlarming = "Hus/Pannrum: Pump larmar!";
const std::string kReturned = "Hus/Pannrum: Pump har återgått från larm.";
const std::string kNormal = "Hus/Pannrum: Pump har återgått till normalt läge.";

TEST_F(AlarmTest, EpisodeWithoutDelayNotifiesOncePerEpisodeAndCountsRepeats) {
    wAlarm* a = Make();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, Feed(a, 1));
    EXPECT_EQ((Texts{"STATE", "ALARMING"}), Drain());
    EXPECT_EQ((Texts{kAlarming}), Notes());
    EXPECT_EQ(1, Feed(a, 1));  // unchanged
    EXPECT_EQ(0, Feed(a, 0));
    EXPECT_EQ((Texts{"RETURNED"}), Drain());
    EXPECT_EQ((Texts{kReturned}), Notes());
    // The alarm was never signed, so this is still the first episode. The condition coming back
    // sends STATE without ALARMING and notifies nobody, and the second RETURNED is silent to users
    // as well. One repeat leaves m_Counter at 1, so the first raise is not counted.
    EXPECT_EQ(0, Feed(a, 1));
    EXPECT_EQ(0, Feed(a, 0));
    EXPECT_EQ((Texts{"STATE", "RETURNED"}), Drain());
    EXPECT_TRUE(Notes().empty());
    EXPECT_EQ(1u, a->m_Counter);
    EXPECT_EQ(1, a->m_Active);
    // The searched text spans two keys, so it checks their order and the CRLF and tab layout along
    // with the values.
    EXPECT_NE(std::string::npos, ReadFile(AlarmFile()).find("\"active\":true,\r\n\t\"state\":false"));

    // Signing a returned alarm ends the episode; the next one notifies again.
    {
        CaptureStdout quiet;
        EXPECT_EQ(0, wAlarm_SetSigned(a, 1, 0));
    }
    EXPECT_EQ((Texts{"SIGNED", "IDLE"}), Drain());
    EXPECT_EQ((Texts{"Hus/Pannrum: Pump har kvitterats.", kNormal}), Notes());
    EXPECT_EQ(0, a->m_Active);
    EXPECT_EQ(0u, a->m_Counter);
    // The signed mark is cleared again with the episode; left set, it would carry over to the next
    // alarm.
    EXPECT_NE(std::string::npos, ReadFile(AlarmFile()).find("\"active\":false,\r\n\t\"state\":false,\r\n\t\"signed\":false"));
    EXPECT_EQ(0, Feed(a, 1));
    EXPECT_EQ((Texts{kAlarming}), Notes());
}

TEST_F(AlarmTest, SigningNeedsAnActiveAlarmAndEndsTheEpisodeWhenTheConditionReturns) {
    wAlarm* a = Make();
    ASSERT_NE(nullptr, a);
    CaptureStdoutShowOnFailure quiet;
    // Without an active alarm signing is refused with 2, which differs from the 1 that the next
    // two calls get for passing 1 as the last argument.
    EXPECT_EQ(2, wAlarm_SetSigned(a, 1, 0));
    EXPECT_FALSE(FileExists(AlarmFile()));  // nothing changed, nothing saved
    EXPECT_EQ(1, wAlarm_SetSigned(a, 1, 1));
    EXPECT_EQ(1, wAlarm_SetBlocked(a, 1, 1));
    EXPECT_EQ(0, a->m_Blocked);
    EXPECT_EQ(0, wAlarm_SetState(a, 1));
    (void)Drain();
    (void)Notes();
    // Signing while the condition holds marks the alarm but sends no IDLE, unlike signing after
    // the condition has returned.
    EXPECT_EQ(0, wAlarm_SetSigned(a, 1, 0));
    EXPECT_EQ((Texts{"SIGNED"}), Drain());  // still active while the condition holds
    EXPECT_EQ((Texts{"Hus/Pannrum: Pump har kvitterats."}), Notes());
    EXPECT_EQ(1, a->m_Active);
    EXPECT_EQ(1, a->m_Signed);
    // An alarm already signed goes straight to IDLE: neither the RETURNED message nor its
    // notification is sent.
    EXPECT_EQ(0, wAlarm_SetState(a, 0));
    EXPECT_EQ((Texts{"IDLE"}), Drain());
    EXPECT_EQ((Texts{kNormal}), Notes());
    EXPECT_EQ(0, a->m_Active);
}

TEST_F(AlarmTest, DelayedAlarmRaisesOnlyWhenTheConditionOutlastsTheDelay) {
    wAlarm* a = Make(10);
    ASSERT_NE(nullptr, a);
    {
        CaptureStdout out;
        EXPECT_EQ(0, wAlarm_SetState(a, 1));
        EXPECT_NE(std::string::npos, out.Stop().find("ALARMING DELAYED (10s): Pump\r\n"));
    }
    EXPECT_EQ((Texts{"STATE", "ALARMING_DELAYED"}), Drain());
    // One second short of the 10 second delay, so the service pass must change nothing.
    WorkAfter(9000);
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(0, a->m_Active);
    // Brings the total to 10000 ms, exactly the delay: reaching the deadline is enough, it need
    // not be passed.
    WorkAfter(1000);
    EXPECT_EQ((Texts{"ALARMING"}), Drain());
    EXPECT_EQ((Texts{kAlarming}), Notes());
    EXPECT_EQ(1, a->m_Active);
    // Zero means that no delay is running, so later passes do not raise the alarm again.
    EXPECT_EQ(0u, a->m_Deadline);
    EXPECT_NE(std::string::npos, ReadFile(AlarmFile()).find("\"active\":true"));
}

TEST_F(AlarmTest, DelayedAlarmWhoseConditionDropsEarlyNeverRaises) {
    wAlarm* a = Make(10);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, Feed(a, 1));
    EXPECT_EQ((Texts{"STATE", "ALARMING_DELAYED"}), Drain());
    WorkAfter(5000);
    // Dropping the condition at 5 s clears the deadline, so the passes at 11 s and 21 s find
    // nothing to raise. As the alarm never became active, no RETURNED is sent either.
    EXPECT_EQ(0, Feed(a, 0));
    EXPECT_EQ(0u, a->m_Deadline);
    WorkAfter(6000);
    WorkAfter(10000);
    EXPECT_TRUE(Drain().empty());
    EXPECT_TRUE(Notes().empty());
    EXPECT_EQ(0, a->m_Active);
}

TEST_F(AlarmTest, BlockingEndsTheEpisodeAndUnblockingReEvaluatesTheCondition) {
    wAlarm* a = Make();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, Feed(a, 1));
    (void)Drain();
    (void)Notes();
    {
        CaptureStdout quiet;
        EXPECT_EQ(0, wAlarm_SetBlocked(a, 1, 0));
        // Blocking twice answers 1 and adds nothing; the Drain below sees a single BLOCKED.
        EXPECT_EQ(1, wAlarm_SetBlocked(a, 1, 0));
    }
    // The block ends the episode with IDLE although the condition still holds.
    EXPECT_EQ((Texts{"BLOCKED", "IDLE"}), Drain());
    EXPECT_EQ((Texts{"Hus/Pannrum: Pump har blockerats.", kNormal}), Notes());
    EXPECT_EQ(0, a->m_Active);
    // Kept to show later that feeding a blocked alarm leaves the file as it was.
    const std::string saved = ReadFile(AlarmFile());
    EXPECT_NE(std::string::npos, saved.find("\"blocked\":true"));

    // Fed while blocked: stored, nothing sent, nothing saved.
    EXPECT_EQ(2, Feed(a, 1));
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(saved, ReadFile(AlarmFile()));
    WorkAfter(2000);
    EXPECT_TRUE(Drain().empty());

    // The alarming mark is still set from before the block: unblocking notifies regardless.
    {
        CaptureStdout quiet;
        EXPECT_EQ(0, wAlarm_SetBlocked(a, 0, 0));
    }
    // The condition stored during the block is evaluated again, so the alarm becomes active
    // without a new feed.
    EXPECT_EQ((Texts{"UNBLOCKED", "ALARMING"}), Drain());
    EXPECT_EQ((Texts{"Hus/Pannrum: Pump har avblockerats.", kAlarming}), Notes());
    EXPECT_EQ(1, a->m_Active);
}

TEST_F(AlarmTest, UnblockingWithTheConditionClearGoesIdle) {
    wAlarm* a = Make();
    ASSERT_NE(nullptr, a);
    CaptureStdoutShowOnFailure quiet;
    EXPECT_EQ(0, wAlarm_SetBlocked(a, 1, 0));
    EXPECT_EQ(0, wAlarm_SetBlocked(a, 0, 0));
    // IDLE is sent on unblocking even though no episode had started. One Drain covers both calls,
    // so their order is checked too.
    EXPECT_EQ((Texts{"BLOCKED", "UNBLOCKED", "IDLE"}), Drain());
}

TEST_F(AlarmTest, FileIsWrittenInItsFormatAndReadBackWithItsTextsIntact) {
    wAlarm* a = Make(30);
    ASSERT_NE(nullptr, a);
    a->m_Priority = 7;
    // The text is escaped when it is set, slash included, and m_Path holds that escaped form;
    // saving writes it out as it stands.
    ASSERT_EQ(0, wAlarm_SetText(&a->m_Path, "Prog/\"Block\""));
    a->m_Counter = 3;
    ASSERT_EQ(0, wAlarm_Save(a));
    // The whole file is compared, which fixes the key order, the CRLF line ends and the absence of
    // a line break after the closing brace.
    EXPECT_EQ(
        "{\r\n\t\"version\":1,\r\n\t\"priority\":7,\r\n\t\"path\":\"Prog\\/\\\"Block\\\"\",\r\n\t\"title\":\"Pump\",\r\n\t"
        "\"description\":\"Pump P1 stopped\",\r\n\t\"delay\":30,\r\n\t\"active\":false,\r\n\t\"state\":false,\r\n\t"
        "\"signed\":false,\r\n\t\"blocked\":false,\r\n\t\"counter\":3\r\n}",
        ReadFile(AlarmFile()));
    // A second object read from the same file. It is neither registered nor put in made_, so the
    // test disposes it itself.
    wAlarm* b = nullptr;
    CaptureStdout quiet;
    ASSERT_EQ(0, wAlarm_Initialize(&service_, kAlarm, nullptr, 1, &b));
    EXPECT_STREQ(a->m_Path.text, b->m_Path.text);  // kept escaped, not escaped twice
    EXPECT_EQ(30, b->m_Delay);
    EXPECT_EQ(7, b->m_Priority);
    EXPECT_EQ(3u, b->m_Counter);
    wAlarm_Dispose(b);
}

TEST_F(AlarmTest, LoadResultsForMissingKeysBadVersionsAndDamagedFiles) {
    // Results of 0 and above leave a usable alarm, negative ones none. 1 means that values were
    // missing or had to be corrected, 3 that the text did not parse and defaults are used, and -2
    // that the version is absent or not 1.
    struct Case {
        const char* content;
        int result;
    } cases[] = {
        {"{\"version\":1,\"priority\":1,\"path\":\"\",\"title\":\"T\",\"description\":\"\",\"delay\":0,"
         "\"active\":false,\"state\":true,\"signed\":false,\"blocked\":false,\"counter\":0}",
         1},                                        // a stored condition without an active alarm is cleared
        {"{\"version\":1,\"priority\":255}", 1},    // out of range, the rest missing
        {"{\"version\":2,\"title\":\"T\"}", -2},
        {"{\"title\":\"T\"}", -2},
        {"{\"version\":1,", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        ASSERT_TRUE(WriteFile(AlarmFile(), c.content));
        (void)std::remove((AlarmFile() + ".bad").c_str());
        wAlarm* a = nullptr;
        CaptureStdout quiet;
        EXPECT_EQ(c.result, wAlarm_Initialize(&service_, kAlarm, nullptr, 1, &a));
        if (c.result >= 0) {
            ASSERT_NE(nullptr, a);
            // Holds for each accepted case, including the first, whose file says "state":true with
            // "active":false.
            EXPECT_EQ(0, a->m_State);
            wAlarm_Dispose(a);
        } else {
            EXPECT_EQ(nullptr, a);
            EXPECT_EQ(c.content, ReadFile(AlarmFile()));  // another version's file is left alone
        }
        if (c.result == 3) {
            // The damaged text is moved aside, not copied: it is found under .bad and the original
            // name is free.
            EXPECT_EQ(c.content, ReadFile(AlarmFile() + ".bad"));
            EXPECT_FALSE(FileExists(AlarmFile()));
        }
    }
}

TEST_F(AlarmTest, ServiceLoadsOnlyCanonicalUuidFilesOfItsFolder) {
    CaptureStdoutShowOnFailure quiet;
    // The files have to be there when the service starts, so the one from SetUp is stopped first
    // and a new one is started on the prepared folder.
    wAlarms_Dispose(&service_);
    started_ = false;
    const std::string good = "{\"version\":1,\"title\":\"Loaded\"}";
    ASSERT_TRUE(WriteFile(AlarmFile(kAlarm, false), good));
    ASSERT_TRUE(WriteFile("alarms/5A1E0000-1111-4222-8333-444455556667.json", good));
    ASSERT_TRUE(WriteFile("alarms/notes.json", good));
    ASSERT_TRUE(WriteFile(AlarmFile("5a1e0000-1111-4222-8333-444455556668", true), good));
    ASSERT_TRUE(WriteFile("alarms/5a1e0000-1111-4222-8333-444455556669.json", "{\"version\":1,"));
    ASSERT_EQ(0, wAlarms_InitializeOn(&service_, "alarms", kController, "Hus", "Pannrum", nullptr, nullptr));
    started_ = true;
    // Of five files two count: the good one and the damaged one ending in 6669. The upper-case
    // name, notes.json and the file under internal are passed over.
    ASSERT_EQ(2u, service_.m_Alarms.count);
    wAlarm* a = wAlarms_GetAlarm(&service_, kAlarm);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("Loaded", a->m_Title.text);
    // Missing keys are written back with their defaults.
    EXPECT_NE(std::string::npos, ReadFile(AlarmFile(kAlarm, false)).find("\"counter\":0"));
    // The damaged one is kept aside and starts with defaults.
    EXPECT_NE(nullptr, wAlarms_GetAlarm(&service_, "5a1e0000-1111-4222-8333-444455556669"));
    EXPECT_EQ("{\"version\":1,", ReadFile("alarms/5a1e0000-1111-4222-8333-444455556669.json.bad"));
    EXPECT_EQ("{\r\n\t\"version\":1\r\n}", ReadFile("alarms/data.json"));
    // Asks for the lower-case form of the upper-case file name, so the file was not loaded under a
    // normalised ID either.
    EXPECT_EQ(nullptr, wAlarms_GetAlarm(&service_, "5a1e0000-1111-4222-8333-444455556667"));
}

TEST_F(AlarmTest, DataFileDecidesWhetherTheServiceStarts) {
    CaptureStdoutShowOnFailure quiet;
    wAlarms_Dispose(&service_);
    started_ = false;
    struct Case {
        const char* content;
        // Unparsable text is replaced and the service starts; JSON that parses but has another
        // version, or none, stops it with -8 and stays untouched.
        int result;
    } cases[] = {{"not json", 0}, {"{\"version\":1}", 0}, {"{\"version\":2}", -8}, {"{}", -8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        ASSERT_TRUE(WriteFile("alarms/data.json", c.content));
        // Each case runs its own service, so started_ stays false and TearDown leaves service_
        // alone.
        wAlarms s{};
        const int r = wAlarms_InitializeOn(&s, "alarms", kController, "", "", nullptr, rozo_);
        EXPECT_EQ(c.result, r);
        // Only a file that cannot be used is written anew.
        EXPECT_EQ(c.content == std::string("not json") ? "{\r\n\t\"version\":1\r\n}" : c.content,
                  ReadFile("alarms/data.json"));
        // A service that refused to start is not disposed.
        if (r == 0) wAlarms_Dispose(&s);
    }
    // Still holds the first case's text after all four, since the other files were not set aside.
    EXPECT_EQ("not json", ReadFile("alarms/data.json.bad"));
}

TEST_F(AlarmTest, StoppedServiceLeavesInternalAlarmsToTheirOwnersAndInert) {
    wAlarm* a = Make();
    ASSERT_NE(nullptr, a);
    {
        CaptureStdout quiet;
        wAlarms_Dispose(&service_);
    }
    started_ = false;
    // The service cleared the back pointer when it stopped; the alarm uses it no more and is freed
    // by TearDown through made_.
    EXPECT_EQ(nullptr, a->m_Alarms);
    // Still usable without its service: saved, nothing sent, nobody notified.
    EXPECT_EQ(0, Feed(a, 1));
    EXPECT_TRUE(Drain().empty());
    EXPECT_TRUE(g_notes.empty());
    EXPECT_NE(std::string::npos, ReadFile(AlarmFile()).find("\"active\":true"));
}

TEST_F(AlarmTest, AppStartCreatesTheGlobalServiceAndStopDisposesIt) {
    CaptureStdout out;
    ASSERT_EQ(0, Apps_InitializeGlobal());
    ASSERT_EQ(0, wAlarmsVAPP_Initialize());
    // A second call answers 1 instead of initializing again, so one Dispose below is enough.
    EXPECT_EQ(1, wAlarmsVAPP_Initialize());
    EXPECT_EQ(0, wAlarmsVAPP_Start(nullptr));
    // The global service exists between Start and Stop, not from Initialize on.
    ASSERT_NE(nullptr, g_Alarms);
    EXPECT_TRUE(FileExists("alarms/internal"));
    EXPECT_EQ(0, wAlarmsVAPP_Stop(nullptr));
    EXPECT_EQ(nullptr, g_Alarms);
    wAlarmsVAPP_Dispose();
    Apps_DisposeGlobal();
    // Read after Stop and both Dispose calls, so the text holds the start line as well as the
    // service's dispose line.
    const std::string text = out.Stop();
    EXPECT_NE(std::string::npos, text.find("wAlarmsVAPP_Start();\r\n"));
    EXPECT_NE(std::string::npos, text.find("wAlarms_Dispose();\r\n"));
}

}  // namespace
