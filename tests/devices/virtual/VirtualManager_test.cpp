/*
 * Tests the manager of virtual devices: its start and configuration, creating and finding devices,
 * storing their wires, and moving values along those wires. A new wire marks its device dirty, and
 * a later pass writes it to a file under virtual named by the device id; values also move in
 * passes, pushed by outputs and pulled by inputs. Tests run single passes with WorkAt at chosen
 * millisecond times, so the order and the gaps of those calls decide the result. The fixture
 * supplies a running manager, while the start tests set up folder, worker and manager themselves.
 */
#include "devices/virtual/VirtualManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "core/util/Folder.h"
#include "tests/devices/virtual/VirtualModelTestUtil.h"

namespace {
using namespace vz::test;

class Manager : public VirtualModelTest {};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string Address(const char* device, const char* point) { return std::string(device) + "." + point; }

// ---- start and configuration ----

TEST(ManagerStart, FirstStartMakesTheFolderConfigurationAndTask) {
    // The manager uses paths relative to the working directory, so the temporary folder has to
    // come before it starts.
    TempWorkDir dir;
    // The worker has to exist first, since the manager adds its task to it.
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    CaptureStdout out;
    EXPECT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
    EXPECT_EQ(1, VirtualManager_InitializeGlobal(nullptr));
    out.Stop();
    EXPECT_EQ("{\n\t\"version\": 1\n}", ReadFile("virtual/config.json"));
    ASSERT_NE(nullptr, g_VirtualManager->task);
    EXPECT_STREQ("VirtualManager", g_VirtualManager->task->name.text);
    EXPECT_EQ(nullptr, g_VirtualManager->session);
    VirtualManager_DisposeGlobal();
    EXPECT_EQ(nullptr, g_VirtualManager);
    VirtualManager_DisposeGlobal();  // twice is harmless
    StateMachineWorker_Dispose();
}

TEST(ManagerStart, DamagedConfigurationIsKeptAsideAndAFolderThatCannotBeMadeFails) {
    TempWorkDir dir;
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    // The folder exists beforehand, so the cut-off JSON is the one thing wrong at this start. Its
    // bytes must survive under .bad while a fresh default takes its place.
    ASSERT_EQ(0, mkdir("virtual", 0777));
    ASSERT_TRUE(WriteFile("virtual/config.json", "{\"version\": 1, "));
    CaptureStdout out;
    ASSERT_EQ(0, VirtualManager_InitializeGlobal(nullptr));
    EXPECT_EQ("{\"version\": 1, ", ReadFile("virtual/config.json.bad"));
    EXPECT_EQ("{\n\t\"version\": 1\n}", ReadFile("virtual/config.json"));
    VirtualManager_DisposeGlobal();

    // A file where a folder on the way should be.
    VirtualManager* other = nullptr;
    ASSERT_TRUE(WriteFile("blocked", "x"));
    // blocked is a plain file, so no folder can be made below it. The caller gets -2, while the
    // log shows the -4 of the inner initialize.
    EXPECT_EQ(-2, VirtualManager_InitializePtr("blocked/virtual", nullptr, &other));
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("Warning! virtual/config.json could not be read")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Failed to create folder: blocked/virtual")) << printed;
    EXPECT_NE(std::string::npos, printed.find("VirtualManager_Initialize failed with error code: -4")) << printed;
    StateMachineWorker_Dispose();
}

TEST_F(Manager, ConfigurationWriteAndUpdate) {
    json_t* config = nullptr;
    ASSERT_EQ(0, VirtualManager_ReadConfig(g_VirtualManager, &config));
    EXPECT_EQ(R"({"version":1})", Compact(config));

    json_t* update = Parse(R"({"a": {"b": 1}, "c": 2})");
    ASSERT_EQ(0, VirtualManager_UpdateConfig(g_VirtualManager, update));
    jansson_free(update);
    update = Parse(R"({"a": {"d": 3}})");
    // The merge goes into nested objects: a holds {"b":1}, the update brings {"d":3}, and the
    // result keeps both. Replacing a as a whole would lose b.
    ASSERT_EQ(0, VirtualManager_UpdateConfig(g_VirtualManager, update));
    // The held configuration shares nothing with the update.
    json_object_set_new(json_object_get(update, "a"), "d", json_integer(99));
    jansson_free(update);
    EXPECT_EQ(R"({"version":1,"a":{"b":1,"d":3},"c":2})", Compact(g_VirtualManager->config));
    json_t* stored = json_load_file("virtual/config.json", 0, nullptr);
    EXPECT_EQ(R"({"version":1,"a":{"b":1,"d":3},"c":2})", Compact(stored));
    jansson_free(stored);

    ASSERT_EQ(0, VirtualManager_WriteConfig(g_VirtualManager, nullptr));
    EXPECT_EQ(-1, VirtualManager_UpdateConfig(g_VirtualManager, nullptr));
}

// ---- devices ----

TEST_F(Manager, CreatingFindsWhatExists) {
    int r = 0;
    VirtualDevice* first = Device(kDevA, "Kitchen", &r);
    EXPECT_EQ(0, r);
    // The id decides: a different name gives neither a second device nor an error.
    EXPECT_EQ(first, Device(kDevA, "Other name", &r));
    EXPECT_EQ(1, r);
    // Upper-case hex digits name the same device.
    EXPECT_EQ(first, Device("AAAAAAAA-0000-4000-8000-000000000001", "Kitchen", &r));
    EXPECT_EQ(1, r);

    // Without an id: found by type and name, else created under a fresh uuid.
    CaptureStdout out;
    json_t* record = Parse(R"({"type": "device", "name": "Kitchen"})");
    VirtualDevice* device = nullptr;
    // 1 means found, and the record stays with the caller, who frees it. On 0, as in the next
    // call, the device keeps the record, so freeing it there would leave device->record dangling.
    EXPECT_EQ(1, VirtualManager_CreateDevice(g_VirtualManager, record, &device));
    EXPECT_EQ(first, device);
    jansson_free(record);
    record = Parse(R"({"type": "device", "name": "Hall", "id": "not a uuid"})");
    ASSERT_EQ(0, VirtualManager_CreateDevice(g_VirtualManager, record, &device));
    EXPECT_NE(first, device);
    EXPECT_STREQ(device->uuid.text, JSON_getString(device->record, "id", "", nullptr));
    EXPECT_TRUE(FileExists(std::string("virtual/") + device->uuid.text + ".json"));

    const struct {
        const char* record;
        int result;
        const char* printed;
    } refused[] = {
        {R"({"name": "X"})", -1, "VirtualManager_CreateDevice: Device type is empty or not set."},
        {R"({"type": "", "name": "X"})", -1, "VirtualManager_CreateDevice: Device type is empty or not set."},
        {R"({"type": "device"})", -2, "VirtualManager_CreateDevice: Device name is empty or not set."},
        {R"({"type": "device", "name": ""})", -2, "VirtualManager_CreateDevice: Device name is empty or not set."},
    };
    for (const auto& c : refused) {
        // A capture per row keeps an earlier row's message from satisfying a later one, since the
        // rows share their texts in pairs.
        CaptureStdout each;
        record = Parse(c.record);
        EXPECT_EQ(c.result, VirtualManager_CreateDevice(g_VirtualManager, record, &device)) << c.record;
        jansson_free(record);
        EXPECT_NE(std::string::npos, each.Stop().find(c.printed)) << c.record;
    }
    out.Stop();
    EXPECT_EQ(2u, g_VirtualManager->devices.count);
}

TEST_F(Manager, LookupByName) {
    VirtualDevice* a = Device(kDevA, "Kitchen");
    VirtualDevice* found = nullptr;
    EXPECT_EQ(0, VirtualManager_GetDeviceByName(g_VirtualManager, "device", "Kitchen", &found));
    EXPECT_EQ(a, found);
    // Both any and * stand for whatever type; the name is matched with its case, and a miss is 1.
    EXPECT_EQ(0, VirtualManager_GetDeviceByName(g_VirtualManager, "any", "Kitchen", &found));
    EXPECT_EQ(0, VirtualManager_GetDeviceByName(g_VirtualManager, "*", "Kitchen", &found));
    EXPECT_EQ(1, VirtualManager_GetDeviceByName(g_VirtualManager, "process", "Kitchen", &found));
    EXPECT_EQ(1, VirtualManager_GetDeviceByName(g_VirtualManager, "device", "kitchen", &found));
    EXPECT_EQ(1, VirtualManager_GetDeviceByID(g_VirtualManager, kDevB, &found));
    // An id that does not parse is a plain miss, not an error of its own.
    EXPECT_EQ(1, VirtualManager_GetDeviceByID(g_VirtualManager, "garbage", &found));
}

TEST_F(Manager, WiresAreStoredAndComeBackWithTheDevice) {
    VirtualDevice* a = Device(kDevA);
    Point(a, "Out", 1, 9);
    Point(a, "Output", 1, 9);
    {
        CaptureStdout out;
        ASSERT_EQ(0, VirtualDevice_ConnectPoint(a, "Out", Address(kDevB, "In").c_str()));
        ASSERT_EQ(0, VirtualDevice_ConnectPoint(a, "Output", Address(kDevB, "In2").c_str()));
        // The point must exist, while the target device need not: kDevB is never created here.
        EXPECT_EQ(-1, VirtualDevice_ConnectPoint(a, "Missing", Address(kDevB, "In").c_str()));
        EXPECT_NE(std::string::npos,
                  out.Stop().find("VirtualDevice_ConnectPoint: Out > " + Address(kDevB, "In")));
    }
    WorkAt(200000);
    const std::string path = std::string("virtual/") + kDevA + ".json";
    EXPECT_EQ(std::string("{\n\t\"id\": \"") + kDevA +
                  "\",\n\t\"type\": \"device\",\n\t\"model\": \"TEST\",\n\t\"name\": \"Test\",\n"
                  "\t\"connections\": [\n\t\t\"Out>" + kDevB + ".In\",\n\t\t\"Output>" + kDevB + ".In2\"\n\t]\n}",
              ReadFile(path));

    // The device comes again with the same id: each point picks up its own wires, and only its
    // own (Out is a prefix of Output).
    {
        CaptureStdout quiet;
        // Destroying clears the caller's pointer but leaves the file, from which the next device
        // with this id gets its wires.
        ASSERT_EQ(0, VirtualManager_DestroyDevice(g_VirtualManager, &a));
        EXPECT_EQ(nullptr, a);
    }
    EXPECT_TRUE(FileExists(path));
    a = Device(kDevA);
    CaptureStdout out;
    // The stored "Output>" also begins with Out, so a match that did not compare up to the > would
    // hand In2 to the point Out as well.
    VirtualPoint* output = Point(a, "Output", 1, 9);
    VirtualPoint* o = Point(a, "Out", 1, 9);
    out.Stop();
    EXPECT_EQ(1, VirtualPoint_IsConnected(output, Address(kDevB, "In2").c_str()));
    EXPECT_EQ(0, VirtualPoint_IsConnected(output, Address(kDevB, "In").c_str()));
    EXPECT_EQ(1, VirtualPoint_IsConnected(o, Address(kDevB, "In").c_str()));
    EXPECT_EQ(0, VirtualPoint_IsConnected(o, Address(kDevB, "In2").c_str()));
    // The slot holds the target alone; the point name and the > belong to the stored form.
    EXPECT_STREQ(Address(kDevB, "In").c_str(), o->connections[0]);
}

TEST_F(Manager, StoredWiresOfPointsNotYetCreatedAreLostAtTheNextSave) {
    ASSERT_TRUE(WriteFile(std::string("virtual/") + kDevA + ".json",
                          std::string(R"({"connections": ["A>)") + kDevB + R"(.X", "B>)" + kDevB +
                              R"(.Y", 7, "no mark"]})"));
    // Four entries wait in the file: one for A, one for B, a number, and a text without the >
    // mark. The last two belong to no point and are passed over.
    VirtualDevice* a = Device(kDevA);
    CaptureStdout out;
    VirtualPoint* pa = nullptr;
    ASSERT_EQ(0, VirtualDevice_CreatePoint(a, Parse(R"({"name": "A", "direction": 1, "type": 9})"), &pa));
    EXPECT_NE(std::string::npos, out.Stop().find(std::string(kDevA) + ": 1 new connections made"));
    EXPECT_EQ(1, VirtualPoint_IsConnected(pa, Address(kDevB, "X").c_str()));
    // The save writes the wires of the points that exist now. B was never created, so its entry
    // vanishes; code that sets up a device must create its points before the next pass.
    WorkAt(200000);
    json_t* stored = json_load_file((std::string("virtual/") + kDevA + ".json").c_str(), 0, nullptr);
    EXPECT_EQ(std::string(R"(["A>)") + kDevB + R"(.X"])", Compact(json_object_get(stored, "connections")));
    jansson_free(stored);
}

TEST_F(Manager, DamagedDeviceFileIsKeptAside) {
    const std::string path = std::string("virtual/") + kDevA + ".json";
    ASSERT_TRUE(WriteFile(path, "[\"Out>"));
    CaptureStdout out;
    json_t* record = Parse(std::string(R"({"type": "device", "name": "A", "id": ")") + kDevA + "\"}");
    VirtualDevice* a = nullptr;
    // A damaged file does not stop the device: creation succeeds, the old bytes go to .bad and a
    // new file without wires is written.
    ASSERT_EQ(0, VirtualManager_CreateDevice(g_VirtualManager, record, &a));
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("VirtualDevice_LoadFile failed with error code: -1"));
    EXPECT_EQ("[\"Out>", ReadFile(path + ".bad"));
    EXPECT_NE(std::string::npos, ReadFile(path).find("\"connections\": []"));
}

TEST_F(Manager, AFailingSaveIsRetriedWithABackOffAndReportedOnce) {
    VirtualDevice* a = Device(kDevA);
    VirtualPoint* p = Point(a, "Out", 1, 9);
    WorkAt(200000);
    // A folder in place of the device file: every write fails until it is gone.
    const std::string path = std::string("virtual/") + kDevA + ".json";
    ASSERT_EQ(0, std::remove(path.c_str()));
    ASSERT_EQ(0, mkdir(path.c_str(), 0777));
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualPoint_Connect(p, Address(kDevB, "In").c_str()));
    }
    CaptureStdout out;
    uint64_t now = 300000;
    // Counted from the first try, the tries fall at about 0, 1, 3, 7, 15, 31 and 63 s, and the
    // next at 123 s, beyond this loop's 100 s.
    for (int i = 0; i < 10000; ++i, now += 10) WorkAt(now);  // 100 s of passes, 100 per second
    std::string printed = out.Text();
    // Seven tries fail, yet each of the two messages appears once: repeated failures stay quiet so
    // that they do not flood the log.
    EXPECT_EQ(1u, Count(printed, "jansson_dump_file: ")) << printed;
    EXPECT_EQ(1u, Count(printed, "VirtualDevice_SaveFile: ")) << printed;
    // 1 + 2 + 4 + 8 + 16 + 32 s between the tries, then a minute: 7 tries in 100 s.
    EXPECT_EQ(7u, a->saveFailures);
    // The device stays dirty, which is what keeps the change alive for a later try.
    EXPECT_EQ(1, a->dirty);

    ASSERT_EQ(0, rmdir(path.c_str()));
    // Another 60 s reaches 160 s and so takes in the try at 123 s.
    for (int i = 0; i < 6000; ++i, now += 10) WorkAt(now);
    printed = out.Stop();
    EXPECT_EQ(0, a->dirty);
    EXPECT_NE(std::string::npos, printed.find(std::string(kDevA) + " saved after 7 failed attempts")) << printed;
    EXPECT_NE(std::string::npos, ReadFile(path).find("Out>" + Address(kDevB, "In")));
}

// ---- push and pull ----

TEST_F(Manager, TwoChangesWithin500msCauseOnePush) {
    VirtualDevice* a = Device(kDevA);
    VirtualDevice* b = Device(kDevB);
    VirtualPoint* out = Point(a, "Out", 1, 7, "I32(0)");
    VirtualPoint* in = Point(b, "In", 0, 7, "I32(0)");
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualPoint_Connect(out, Address(kDevB, "In").c_str()));
    }
    WorkAt(200000);  // the first pass starts the point's clock
    const ComValue one = Val("I32(1)");
    const ComValue two = Val("I32(2)");
    ASSERT_EQ(0, VirtualPoint_SetValue(out, &one));
    WorkAt(200100);
    ASSERT_EQ(0, VirtualPoint_SetValue(out, &two));
    // At 499 ms after the clock started nothing may go out yet; at 500 the push sends the value
    // held by then, so the input gets the 2 and the 1 is skipped.
    WorkAt(200499);
    EXPECT_STREQ("I32(0)", ComValue_ToString(&in->received));
    WorkAt(200500);
    EXPECT_STREQ("I32(2)", ComValue_ToString(&in->received));
    EXPECT_EQ(0, out->changed);

    // Nothing more goes out without a change.
    ComValue got;
    EXPECT_EQ(0, VirtualPoint_GetValue(in, &got));
    // A made-up value acts as a marker: a push without a change would overwrite it with 2.
    in->received = Val("I32(9)");
    WorkAt(201500);
    EXPECT_STREQ("I32(9)", ComValue_ToString(&in->received));

    // A change after a quiet spell goes out in the next pass.
    const ComValue three = Val("I32(3)");
    ASSERT_EQ(0, VirtualPoint_SetValue(out, &three));
    WorkAt(260000);
    EXPECT_STREQ("I32(3)", ComValue_ToString(&in->received));
}

TEST_F(Manager, PushFailuresAreLoggedAndLeaveTheTargetAlone) {
    VirtualDevice* a = Device(kDevA);
    VirtualDevice* b = Device(kDevB);
    VirtualPoint* out = Point(a, "Out", 1, 9, "BOOL(False)");
    VirtualPoint* in = Point(b, "In", 0, 9, "BOOL(False)");
    const ComValue on = Val("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_SetValue(out, &on));

    // The rows share one input and depend on their order: the first delivers True, so the fourth,
    // sending True again, is refused as equal. A missing target device is a silent 0, as it may
    // still appear, but a missing point on a known device is an error. The two -1 rows differ in
    // the inner code: -4 for an address without a dot, -5 for a bad id.
    const struct {
        std::string address;
        int result;
        const char* printed;  // null: nothing printed
    } cases[] = {
        {Address(kDevB, "In"), 0, nullptr},
        {Address("cccccccc-0000-4000-8000-000000000003", "In"), 0, nullptr},  // not there yet
        {Address(kDevB, "Missing"), -2, "VirtualManager_TransmitPoint: VirtualDevice_GetPoint failed"},
        {Address(kDevB, "In"), -3,  // equal to what it holds
         "VirtualManager_TransmitPoint: VirtualPoint_ReceivedValue failed with error code: 1"},
        {kDevB, -1, "VirtualManager_TransmitPoint: VirtualManager_ParseDestination failed with error code: -4"},
        {"not-a-uuid.In", -1,
         "VirtualManager_TransmitPoint: VirtualManager_ParseDestination failed with error code: -5"},
    };
    for (const auto& c : cases) {
        CaptureStdout capture;
        EXPECT_EQ(c.result, VirtualManager_TransmitPoint(g_VirtualManager, out, c.address.c_str())) << c.address;
        const std::string printed = capture.Stop();
        if (c.printed) {
            EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
        } else {
            EXPECT_EQ("", printed);
        }
    }
    EXPECT_STREQ("BOOL(True)", ComValue_ToString(&in->received));
    CaptureStdout quiet;
    EXPECT_EQ(-1, VirtualManager_TransmitPoint(g_VirtualManager, out, nullptr));
}

TEST_F(Manager, ConnectedInputsPullEverySecondAndTheLastAnsweringSlotWins) {
    VirtualDevice* a = Device(kDevA);
    VirtualDevice* b = Device(kDevB);
    VirtualPoint* s1 = Point(a, "S1", 1, 11, "DOUBLE(1.5)");
    VirtualPoint* s2 = Point(a, "S2", 1, 11, "DOUBLE(2.5)");
    VirtualPoint* in = Point(b, "In", 0, 11);
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualPoint_Connect(in, Address(kDevA, "S1").c_str()));
        ASSERT_EQ(0, VirtualPoint_Connect(in, Address(kDevA, "S2").c_str()));
        ASSERT_EQ(0, VirtualPoint_Connect(in, Address("cccccccc-0000-4000-8000-000000000003", "S").c_str()));
    }
    WorkAt(200000);
    // The first pass starts the one-second count, so the pull comes at 201000 and not at 200999.
    // Of the answers, the one in the later slot stays: 1.5 from S1 gives way to 2.5 from S2, and
    // the third slot, whose device does not exist, changes nothing.
    WorkAt(200999);
    EXPECT_STREQ("DOUBLE(0.0000)", ComValue_ToString(&in->received));
    WorkAt(201000);
    EXPECT_STREQ("DOUBLE(2.5000)", ComValue_ToString(&in->received));
    ComValue got;
    EXPECT_EQ(0, VirtualPoint_GetValue(in, &got));
    EXPECT_STREQ("DOUBLE(2.5000)", ComValue_ToString(&got));

    // The first slot answers alone once the second is gone.
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualPoint_Disconnect(in, Address(kDevA, "S2").c_str()));
    }
    WorkAt(202000);
    EXPECT_STREQ("DOUBLE(1.5000)", ComValue_ToString(&in->received));
    (void)s1;
    (void)s2;

    ComValue pulled;
    // Pulls straight from an address, with no wire needed. The codes are 0 for an answer, 1 for a
    // device that is not there, -2 for a missing point, and -1 for a bad address or no place to
    // put the value.
    EXPECT_EQ(0, VirtualManager_ReceivePoint(g_VirtualManager, Address(kDevA, "S2").c_str(), &pulled));
    EXPECT_STREQ("DOUBLE(2.5000)", ComValue_ToString(&pulled));
    EXPECT_EQ(1, VirtualManager_ReceivePoint(g_VirtualManager, Address("cccccccc-0000-4000-8000-000000000003", "S").c_str(), &pulled));
    CaptureStdout out;
    EXPECT_EQ(-2, VirtualManager_ReceivePoint(g_VirtualManager, Address(kDevA, "S9").c_str(), &pulled));
    EXPECT_EQ(-1, VirtualManager_ReceivePoint(g_VirtualManager, "x", &pulled));
    EXPECT_EQ(-1, VirtualManager_ReceivePoint(g_VirtualManager, Address(kDevA, "S2").c_str(), nullptr));
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("VirtualManager_ReceivePoint: VirtualDevice_GetPoint failed"));
    EXPECT_NE(std::string::npos,
              printed.find("VirtualManager_ReceivePoint: VirtualManager_ParseDestination failed with error code: -4"));
}

TEST_F(Manager, TheTaskMovesValuesBetweenDevices) {
    VirtualDevice* a = Device(kDevA);
    VirtualDevice* b = Device(kDevB);
    VirtualPoint* out = Point(a, "Out", 1, 9, "BOOL(False)");
    VirtualPoint* in = Point(b, "In", 0, 9, "BOOL(False)");
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualPoint_Connect(out, Address(kDevB, "In").c_str()));
    }
    const ComValue on = Val("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_SetValue(out, &on));
    CaptureStdout quiet;
    // From 200000 to 201000 in steps of 10 ms the worker runs 101 times, which leaves room for the
    // 500 ms between pushes. The test clock is moved to the same t that the worker is handed, so
    // both agree on the time.
    for (uint64_t t = 200000; t <= 201000; t += 10) {
        clock_.SetMonotonic(t);
        StateMachineWorker_Work(&t);
    }
    ComValue got;
    EXPECT_EQ(0, VirtualPoint_GetValue(in, &got));
    EXPECT_STREQ("BOOL(True)", ComValue_ToString(&got));
}

}  // namespace
