// The Shelly server without a device on the other end: stored devices and templates, the models'
// create and delete, the points of each model, the addresses a request may go to, the status
// answer, and the receiver of the devices' own requests on a real socket.
#include "devices/shelly/Shelly2Server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "devices/shelly/Shelly2Connection.h"
#include "devices/shelly/Shelly2Device.h"
#include "devices/shelly/Shelly2_PlugS.h"
#include "tests/devices/shelly/ShellyTestUtil.h"

using namespace vz::test;

namespace {

// It adds nothing to ShellyFixture but the suite's name. The tests start the server themselves, so
// device files must be in place before StartServer, which is when the stored records are read.
class ShellyServer : public ShellyFixture {};

// A parse failure is recorded but does not stop the test, so null can come back and callers that
// read the result assert it first. The caller owns the tree and frees it with jansson_free.
json_t* Parse(const std::string& text) {
    json_t* j = jansson_parse(text.c_str());
    EXPECT_NE(nullptr, j) << text;
    return j;
}

TEST_F(ShellyServer, StartMakesItsFoldersAndConfiguration) {
    const std::string printed = StartServer();
    ASSERT_NE(nullptr, g_Shelly2Server);
    EXPECT_EQ(0, Folder_Exists("Shelly/devices"));
    // The text is compared byte for byte: one TAB per level and no line break after the closing
    // brace.
    EXPECT_EQ("{\n\t\"version\": 1\n}", ReadFile("Shelly/config.json"));
    // StartServer without an argument sets no port. The server then runs without a receiver
    // instead of failing, and says so on the console.
    EXPECT_EQ(nullptr, g_Shelly2Server->tcpServer);
    EXPECT_NE(std::string::npos, printed.find("shelly_port is empty")) << printed;
    // Both models are offered for remote "create" and "delete".
    for (const char* code : {"SHPLG-S", "SNSN-0024X"}) {
        // The model's owner is the server itself, and later tests pass model->owner back into
        // create and destroy. The get and set hooks stay null.
        VirtualModel* model = VirtualManager_GetModel("device", code);
        ASSERT_NE(nullptr, model) << code;
        EXPECT_EQ(g_Shelly2Server, model->owner);
        EXPECT_NE(nullptr, model->create);
        EXPECT_NE(nullptr, model->destroy);
        EXPECT_EQ(nullptr, model->get);
        EXPECT_EQ(nullptr, model->set);
    }
    EXPECT_STREQ("Shelly Plug S", VirtualManager_GetModel("device", "SHPLG-S")->name.text);
    EXPECT_STREQ("Shelly Plus i4", VirtualManager_GetModel("device", "SNSN-0024X")->name.text);
    // A second start finds the one server.
    EXPECT_EQ(1, Shelly2Server_InitializeGlobal());
    // Stopping gives the models back to the virtual model.
    {
        CaptureStdout quiet;
        Shelly2Server_DisposeGlobal();
    }
    // Disposing the server must unregister its models, because each one carries the server as its
    // owner and would otherwise point at a server that is gone.
    EXPECT_EQ(nullptr, VirtualManager_GetModel("device", "SHPLG-S"));
}

// The stored text breaks off after the colon and does not parse. The start must still succeed: the
// old bytes survive unchanged under ".bad" and a default configuration takes the original name.
TEST_F(ShellyServer, ADamagedConfigurationIsKeptAside) {
    ASSERT_EQ(0, Folder_CreateRecursive("Shelly"));
    ASSERT_TRUE(WriteFile("Shelly/config.json", "{\"version\": "));
    StartServer();
    EXPECT_EQ("{\"version\": ", ReadFile("Shelly/config.json.bad"));
    EXPECT_EQ("{\n\t\"version\": 1\n}", ReadFile("Shelly/config.json"));
}

TEST_F(ShellyServer, StoredDevicesBecomeVirtualDevicesWithTheirModelsPoints) {
    WriteDeviceFile(std::string(kPlugID) + ".json", PlugRecord(kPlugID, "192.168.1.20"));
    WriteDeviceFile(std::string(kI4ID) + ".json",
                    std::string("{\"id\": \"") + kI4ID + "\", \"type\": \"SNSN-0024X\", \"name\": \"Hall\", \"ip\": \"h\"}");
    StartServer();
    ASSERT_EQ(2u, g_Shelly2Server->devices.count);

    // Each tuple holds a point's name, direction and value type. Power and the buttons have
    // direction 1, while the points that switch the plug have 0.
    struct Expect {
        const char* id;
        const char* model;
        std::vector<std::tuple<const char*, int, int>> points;
    };
    const Expect expected[] = {
        {kPlugID, "SHPLG-S",
         {{"Output", 0, ComValue_Type_BOOL}, {"On", 0, ComValue_Type_BOOL}, {"Off", 0, ComValue_Type_BOOL},
          {"Power", 1, ComValue_Type_DOUBLE}}},
        {kI4ID, "SNSN-0024X",
         {{"Button1", 1, ComValue_Type_BOOL}, {"Button2", 1, ComValue_Type_BOOL}, {"Button3", 1, ComValue_Type_BOOL},
          {"Button4", 1, ComValue_Type_BOOL}}},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.model);
        VirtualDevice* vd = nullptr;
        ASSERT_EQ(0, VirtualManager_GetDeviceByID(g_VirtualManager, e.id, &vd));
        EXPECT_STREQ("device", json_string_value(json_object_get(vd->record, "type")));
        EXPECT_STREQ(e.model, json_string_value(json_object_get(vd->record, "model")));
        ASSERT_EQ(e.points.size(), vd->points.count);
        // Points are compared by position, so their order belongs to what is checked. The size
        // check before the loop keeps the index within both lists.
        for (size_t i = 0; i < e.points.size(); ++i) {
            auto* p = static_cast<VirtualPoint*>(LinkedList_Get(&vd->points, static_cast<uint32_t>(i)));
            EXPECT_STREQ(std::get<0>(e.points[i]), p->name.text);
            EXPECT_EQ(std::get<1>(e.points[i]), p->direction);
            EXPECT_EQ(std::get<2>(e.points[i]), p->value.type);
        }
    }
    // Found by uuid or by name, not by anything else.
    ComValue byName;
    ComValue_Clear(&byName);
    ASSERT_EQ(0, ComValue_SetString(&byName, "Kettle", 0));
    Shelly2Device* found = nullptr;
    EXPECT_EQ(0, Shelly2Server_GetDevice(g_Shelly2Server, &byName, &found));
    EXPECT_EQ(Device(0), found);
    // The name comparison respects case: "Kettle" finds the plug, "kettle" finds nothing and gives
    // -1.
    ASSERT_EQ(0, ComValue_SetString(&byName, "kettle", 0));
    EXPECT_EQ(-1, Shelly2Server_GetDevice(g_Shelly2Server, &byName, &found));
}

// A record without an "id" counts as a template. The server gives it a uuid, writes it to a file
// named after that uuid and then treats it like any stored device.
TEST_F(ShellyServer, ATemplateIsSavedUnderANewUuidAndLoaded) {
    WriteDeviceFile("kitchen.json", "{\"type\": \"SHPLG-S\", \"name\": \"Kitchen\", \"ip\": \"10.0.0.5\", \"room\": 4}");
    const std::string printed = StartServer();
    ASSERT_EQ(1u, g_Shelly2Server->devices.count);
    Shelly2Device* device = Device(0);
    const std::string id = device->uuid.text;
    EXPECT_NE(std::string::npos, printed.find("Assuming Shelly-file (kitchen.json) to be a template, generated new UUID: " + id))
        << printed;
    // The template's own file has to go, or the next start would take it for a template again and
    // make a second device from it.
    EXPECT_FALSE(FileExists("Shelly/devices/kitchen.json"));
    json_t* stored = Parse(ReadFile("Shelly/devices/" + id + ".json"));
    ASSERT_NE(nullptr, stored);
    EXPECT_STREQ(id.c_str(), json_string_value(json_object_get(stored, "id")));
    EXPECT_EQ(4, json_integer_value(json_object_get(stored, "room"))) << "other keys are kept";
    jansson_free(stored);
    VirtualDevice* vd = nullptr;
    EXPECT_EQ(0, VirtualManager_GetDeviceByID(g_VirtualManager, id.c_str(), &vd));
}

// Each rejected entry has its own reason: a valid record with the wrong extension, text that is
// not JSON, an unknown type, no type, a folder named like a file, and a symbolic link. One valid
// plug stands among them to show that the scan goes on past the others.
TEST_F(ShellyServer, FilesThatAreNoDevicesAreLeftOut) {
    const std::string good = std::string(kPlugID) + ".json";
    WriteDeviceFile(good, PlugRecord(kPlugID, "10.0.0.1"));
    WriteDeviceFile("notes.txt", PlugRecord("5e11e000-0000-4000-8000-00000000000a", "10.0.0.2"));
    WriteDeviceFile("5e11e000-0000-4000-8000-00000000000b.json", "{not json");
    WriteDeviceFile("5e11e000-0000-4000-8000-00000000000c.json",
                    "{\"id\": \"5e11e000-0000-4000-8000-00000000000c\", \"type\": \"SHPLG-X\", \"ip\": \"a\"}");
    WriteDeviceFile("5e11e000-0000-4000-8000-00000000000d.json", "{\"id\": \"5e11e000-0000-4000-8000-00000000000d\"}");
    ASSERT_EQ(0, Folder_CreateRecursive("Shelly/devices/folder.json"));
    // The target is relative to the link's own folder, so the link does resolve to the valid plug
    // record and is left out all the same.
    ASSERT_EQ(0, symlink(good.c_str(), "Shelly/devices/5e11e000-0000-4000-8000-00000000000e.json"));
    const std::string printed = StartServer();
    ASSERT_EQ(1u, g_Shelly2Server->devices.count) << printed;
    EXPECT_STREQ(kPlugID, Device(0)->uuid.text);
    // The rejected devices left nothing behind in the virtual model.
    EXPECT_EQ(1u, g_VirtualManager->devices.count);
    // The two setup failures belong to the two records that parse but cannot be given a plug-in,
    // one for its unknown type and one for its missing type.
    EXPECT_NE(std::string::npos, printed.find("Shelly2Device_SetupPlugin failed: -3")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Shelly2Device_SetupPlugin failed: -1")) << printed;
}

// The cases are created first and then deleted in part, so the later index lookups depend on the
// order of the table: after "Upper" is deleted, "Sneaky" is first, and after that "Tail".
TEST_F(ShellyServer, RemoteCreateStoresTheDeviceAndDeleteRemovesIt) {
    StartServer();
    VirtualModel* model = VirtualManager_GetModel("device", "SHPLG-S");
    ASSERT_NE(nullptr, model);
    // keepsID tells whether the given id must survive, in lower case, or be replaced by a
    // generated one.
    struct Case {
        const char* data;
        bool keepsID;
    };
    // A given uuid is used in its canonical form; anything else gets a fresh one.
    const Case cases[] = {
        {"{\"id\": \"5E11E000-0000-4000-8000-0000000000AA\", \"name\": \"Upper\", \"ip\": \"10.0.0.9\", \"type\": \"X\"}", true},
        {"{\"id\": \"../../etc/passwd\", \"name\": \"Sneaky\", \"ip\": \"10.0.0.9\"}", false},
        {"{\"id\": \"5e11e000-0000-4000-8000-0000000000bb/../x\", \"name\": \"Tail\"}", false},
        {"{\"name\": \"NoID\", \"password\": \"hunter2\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        json_t* data = Parse(c.data);
        VirtualDevice* vd = nullptr;
        CaptureStdout out;
        ASSERT_EQ(0, model->create(model, model->owner, data, &vd));
        const std::string printed = out.Stop();
        ASSERT_NE(nullptr, vd);
        // New devices are appended, so the last item is the one just created.
        Shelly2Device* device = static_cast<Shelly2Device*>(LinkedList_GetLast(&g_Shelly2Server->devices));
        EXPECT_EQ(vd, device->virtualDevice);
        if (c.keepsID) {
            EXPECT_STREQ("5e11e000-0000-4000-8000-0000000000aa", device->uuid.text);
        }
        // The file name is built from the uuid, so an id with slashes or trailing text must have
        // been replaced before it becomes part of a path.
        EXPECT_EQ(1, uuid_Validate(device->uuid.text));
        const std::string path = std::string("Shelly/devices/") + device->uuid.text + ".json";
        json_t* stored = Parse(ReadFile(path));
        ASSERT_NE(nullptr, stored);
        EXPECT_STREQ("SHPLG-S", json_string_value(json_object_get(stored, "type"))) << "the model sets the type";
        EXPECT_STREQ(device->uuid.text, json_string_value(json_object_get(stored, "id")));
        jansson_free(stored);
        // The file begins with a brace and a line break, so index 2 is the first character of the
        // indentation.
        EXPECT_EQ('\t', ReadFile(path)[2]) << "one TAB per level";
        struct stat st{};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // The record can hold a password, as in the last case, so the file is readable and
        // writable by its owner alone.
        EXPECT_EQ(0600u, st.st_mode & 0777u);
        EXPECT_EQ(std::string::npos, printed.find("hunter2")) << printed;
        EXPECT_EQ(0, device->needsSave);
        // create leaves the ownership of the passed JSON with the caller, who frees it after the
        // call.
        jansson_free(data);
    }
    EXPECT_EQ(4u, g_Shelly2Server->devices.count);
    // If the second id had been used as it came, Shelly/devices/../../etc/passwd.json would
    // resolve to etc/passwd.json below the working folder.
    EXPECT_FALSE(FileExists("etc/passwd.json"));

    // Delete by uuid text (any case), by name, and what is not there.
    EXPECT_EQ(0, model->destroy(model->owner, "5E11E000-0000-4000-8000-0000000000AA"));
    EXPECT_FALSE(FileExists("Shelly/devices/5e11e000-0000-4000-8000-0000000000aa.json"));
    VirtualDevice* vd = nullptr;
    // The virtual device goes together with the server's device; 1 is the answer for an id that is
    // not found.
    EXPECT_EQ(1, VirtualManager_GetDeviceByID(g_VirtualManager, "5e11e000-0000-4000-8000-0000000000aa", &vd));
    Shelly2Device* sneaky = Device(0);
    // The path is copied out before the delete, because the device and its uuid text are gone
    // afterwards.
    const std::string sneakyFile = std::string("Shelly/devices/") + sneaky->uuid.text + ".json";
    {
        CaptureStdout quiet;
        EXPECT_EQ(0, model->destroy(model->owner, "Sneaky"));
        // The second delete of the same name fails like an unknown uuid: -3 means that no device
        // matches.
        EXPECT_EQ(-3, model->destroy(model->owner, "Sneaky"));
        EXPECT_EQ(-3, model->destroy(model->owner, "5e11e000-0000-4000-8000-0000000000cc"));
    }
    EXPECT_FALSE(FileExists(sneakyFile));
    EXPECT_EQ(2u, g_Shelly2Server->devices.count);
    // A device whose file is already gone stays.
    Shelly2Device* tail = Device(0);
    ASSERT_EQ(0, std::remove((std::string("Shelly/devices/") + tail->uuid.text + ".json").c_str()));
    {
        CaptureStdout quiet;
        // The file removal fails, giving -4, and the device is kept. Four were created and two
        // deleted, so the count stays at 2.
        EXPECT_EQ(-4, model->destroy(model->owner, tail->uuid.text));
    }
    EXPECT_EQ(2u, g_Shelly2Server->devices.count);
}

TEST_F(ShellyServer, AFailedWriteIsTriedAgainLaterNotOnEveryPass) {
    StartServer();
    // A folder where the device file belongs: the write cannot replace it.
    const std::string id = "5e11e000-0000-4000-8000-0000000000ee";
    const std::string path = "Shelly/devices/" + id + ".json";
    // A folder at the target path makes the write fail whatever the user's rights are, and it can
    // be taken away later to let the retry succeed.
    ASSERT_EQ(0, Folder_Create(path.c_str()));
    VirtualModel* model = VirtualManager_GetModel("device", "SHPLG-S");
    json_t* data = Parse("{\"id\": \"" + id + "\", \"name\": \"Full\", \"ip\": \"10.0.0.1\"}");
    VirtualDevice* vd = nullptr;
    CaptureStdout out;
    // create reports the failed write with -2, but the device stays in the server with its record
    // still to be saved, which is what the later passes work on.
    EXPECT_EQ(-2, model->create(model, model->owner, data, &vd));
    jansson_free(data);
    // One pass moves the clock by 10 ms, so 900 passes make 9 s. A retry on each pass would print
    // the failure hundreds of times.
    Pass(900);  // 9 s
    // The lambda counts occurrences by searching again from one character past the last hit.
    EXPECT_EQ(2u, [&] {
        const std::string printed = out.Text();
        size_t n = 0;
        for (size_t at = printed.find("jansson_dump_file failed"); at != std::string::npos;
             at = printed.find("jansson_dump_file failed", at + 1)) {
            ++n;
        }
        return n;
    }()) << "once at the create, once in the first pass";
    ASSERT_EQ(0, rmdir(path.c_str()));
    // Another 2 s brings the clock to about 11 s. The next retry therefore falls between 9 s and
    // 11 s after the first, and with the folder gone it writes the file.
    Pass(200);
    out.Stop();
    json_t* stored = Parse(ReadFile(path));
    ASSERT_NE(nullptr, stored);
    EXPECT_STREQ("Full", json_string_value(json_object_get(stored, "name")));
    jansson_free(stored);
}

TEST_F(ShellyServer, RecordsArePrintedWithoutCredentials) {
    WriteDeviceFile(std::string(kPlugID) + ".json",
                    std::string("{\"id\": \"") + kPlugID +
                        "\", \"type\": \"SHPLG-S\", \"ip\": \"10.0.0.1\", \"password\": \"s3cret\", "
                        "\"login\": {\"auth\": \"t0ken\", \"user\": \"admin\"}}");
    const std::string printed = StartServer();
    ASSERT_EQ(1u, g_Shelly2Server->devices.count);
    // Redaction goes into nested objects: "auth" inside "login" is hidden like the "password" at
    // the top, while "user" next to it is still printed.
    EXPECT_NE(std::string::npos, printed.find("Shelly2Server_AddDevice: ")) << printed;
    EXPECT_NE(std::string::npos, printed.find("admin")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("s3cret")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("t0ken")) << printed;
    // ... while the record itself keeps them.
    EXPECT_STREQ("s3cret", json_string_value(json_object_get(Device(0)->record, "password")));
}

// The check is a plain function on text, so it needs neither the fixture nor a server.
TEST(ShellyAddress, OnlyAHostAndAPortAreAccepted) {
    // The address becomes part of a request, so characters that would begin a path, a query, a
    // fragment, user data or a new header line are refused. A port is optional but must lie in 1
    // to 65535: 65535 passes, while 0, 65536 and an empty port do not. Bracketed IPv6 is not
    // accepted.
    const std::pair<const char*, int> cases[] = {
        {"192.168.1.20", 1},
        {"127.0.0.1:8080", 1},
        {"shelly-plug-s.local", 1},
        {"host:65535", 1},
        {"", 0},
        {"host:0", 0},
        {"host:65536", 0},
        {"host:", 0},
        {":80", 0},
        {"10.0.0.1/status?x=", 0},
        {"10.0.0.1?turn=on", 0},
        {"user:pw@10.0.0.1", 0},
        {"10.0.0.1#frag", 0},
        {"10.0.0.1 HTTP/1.1\r\nX: y", 0},
        {"-host", 0},
        {"[::1]:80", 0},
        {"host:80:81", 0},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(ok, Shelly2Device_IsValidAddress(text)) << text;
    EXPECT_EQ(0, Shelly2Device_IsValidAddress(nullptr));
    // All 256 characters are valid in a host name, so it is the length that is refused here.
    EXPECT_EQ(0, Shelly2Device_IsValidAddress(std::string(256, 'a').c_str()));
}

TEST_F(ShellyServer, TheStatusAnswerSetsPowerOnlyFromTheFirstMeter) {
    WriteDeviceFile(std::string(kPlugID) + ".json", PlugRecord(kPlugID, "10.0.0.1"));
    StartServer();
    // The instance pointer is untyped. The cast holds because the one stored record is a plug and
    // Device(0) therefore runs this plug-in.
    auto* plug = static_cast<Shelly2_PlugS*>(Device(0)->plugin.instance);
    ASSERT_NE(nullptr, plug);
    // A result of 0 means the power was taken, 1 that the JSON is an object without a usable first
    // meter, and -1 that the body is not a JSON object.
    struct Case {
        const char* body;
        int result;
        double power;  // "Power" afterwards
    };
    // The cases run in order on one plug, so "power" carries over. The first sets 12.5, and the
    // next four give 1 and leave it. The sixth takes 0 from the first meter, ignoring the 99 of
    // the second, and the last three fail and leave 0. A number in quotes is not converted, and
    // text after the JSON spoils the whole body.
    const Case cases[] = {
        {"{\"meters\":[{\"power\":12.5}]}", 0, 12.5},
        {"{\"relays\":[{\"ison\":true}]}", 1, 12.5},
        {"{\"meters\":[]}", 1, 12.5},
        {"{\"meters\":[{\"power\":\"7\"}]}", 1, 12.5},
        {"{\"meters\":{\"power\":3}}", 1, 12.5},
        {"{\"meters\":[{\"power\":0}, {\"power\":99}]}", 0, 0.0},
        {"{\"meters\":[{\"power\":1.5}]} trailing", -1, 0.0},
        {"<html>", -1, 0.0},
        {"[1,2]", -1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        CaptureStdout out;
        EXPECT_EQ(c.result, Shelly2_PlugS_ApplyStatus(plug, c.body, static_cast<uint32_t>(std::strlen(c.body))));
        const std::string printed = out.Stop();
        EXPECT_EQ(ComValue_Type_DOUBLE, plug->power->value.type);
        EXPECT_DOUBLE_EQ(c.power, plug->power->value.value.d);
        // Both sides are booleans, so the message must appear when the result is -1 and must be
        // absent otherwise.
        EXPECT_EQ(c.result == -1, printed.find("Shelly2_PlugS_GetPower_Callback: Failed to parse JSON response.") !=
                                      std::string::npos)
            << printed;
    }
    // A body larger than any status is not parsed at all.
    std::string big = "{\"meters\":[{\"power\":5}],\"pad\":\"" + std::string(Shelly2_PlugS_MaxStatus, 'x') + "\"}";
    CaptureStdout quiet;
    // The padding alone reaches the limit, so the body is too long although it is well-formed JSON
    // with a power of 5. Power staying at 0 shows that it was not read.
    EXPECT_EQ(-1, Shelly2_PlugS_ApplyStatus(plug, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_DOUBLE_EQ(0.0, plug->power->value.value.d);
}

TEST_F(ShellyServer, AnAddressThatIsNoHostSendsNothing) {
    WriteDeviceFile(std::string(kPlugID) + ".json", PlugRecord(kPlugID, "127.0.0.1:1/x?turn=on&"));
    StartServer();
    auto* plug = static_cast<Shelly2_PlugS*>(Device(0)->plugin.instance);
    CaptureStdout out;
    EXPECT_EQ(-1, Shelly2_PlugS_SendValue(plug, "turn", "on"));
    EXPECT_EQ(-1, Shelly2_PlugS_GetPower(plug));
    // These 3 s give the plug-in's own polling several chances to run into the same bad address.
    Pass(300);
    const std::string printed = out.Stop();
    // With no HTTP client open, the address was refused before a request was made.
    EXPECT_EQ(0, SimpleHTTPClient_Count());
    size_t reports = 0;
    for (size_t at = printed.find("not a host name"); at != std::string::npos; at = printed.find("not a host name", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(1u, reports) << "reported once, not every second: " << printed;
    // Query words come from the plug-in alone; a word of anything else is refused.
    ASSERT_EQ(0, json_object_set_new(Device(0)->record, "ip", json_string("127.0.0.1:1")));
    CaptureStdout quiet;
    // The address was just made valid in the live record, so the -2 can come from the value alone:
    // its "&" would add a second parameter to the query.
    EXPECT_EQ(-2, Shelly2_PlugS_SendValue(plug, "turn", "on&reboot=1"));
    EXPECT_EQ(0, SimpleHTTPClient_Count());
}

// ---- the receiver of the devices' requests ----

TEST_F(ShellyServer, APortTakenAtTheStartCostsNoDeviceAndIsListenedOnOnceFree) {
    WriteDeviceFile(std::string(kPlugID) + ".json", PlugRecord(kPlugID, "10.0.0.1"));
    // The port is chosen and occupied before the server starts, so its first attempt to listen is
    // certain to fail.
    port = FreePort();
    // Another program holds the port.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(holder, 1));
    // The arguments have to be set before the server is initialised, which is when it first tries
    // to listen.
    ASSERT_EQ(0, Args_Add("shelly_port", std::to_string(port).c_str()));
    ASSERT_EQ(0, Args_Add("shelly_address", "127.0.0.1"));
    std::string printed;
    {
        CaptureStdout out;
        // The start answers 0 although listening failed: the receiver is optional and the devices
        // are loaded regardless.
        EXPECT_EQ(0, Shelly2Server_InitializeGlobal());
        printed = out.Stop();
    }
    ASSERT_NE(nullptr, g_Shelly2Server);
    EXPECT_EQ(nullptr, g_Shelly2Server->tcpServer);
    EXPECT_NE(std::string::npos, printed.find("TCPServer_Listen: -1\r\n")) << printed;
    ASSERT_NE(nullptr, Device(0)) << "the devices work without the receiver";
    EXPECT_NE(nullptr, Point(Device(0), "Power"));

    // Tried again with a growing pause; the same failure is not printed again.
    std::vector<uint64_t> tries;
    {
        CaptureStdout out;
        // This covers up to 120 s of test time in steps of 100 ms and stops early at the fourth
        // failure.
        for (int i = 0; i < 1200 && tries.size() < 4; ++i) {
            clock.Advance(100);
            // listenFailures changes when an attempt fails, so comparing it around one pass gives
            // the time of each attempt, exact to 100 ms.
            const uint32_t before = g_Shelly2Server->listenFailures;
            uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);
            if (g_Shelly2Server->listenFailures != before) tries.push_back(now);
        }
        printed = out.Stop();
    }
    // Four attempts give three pauses, and each must be longer than the one before.
    ASSERT_EQ(4u, tries.size());
    EXPECT_LT(tries[1] - tries[0], tries[2] - tries[1]);
    EXPECT_LT(tries[2] - tries[1], tries[3] - tries[2]);
    EXPECT_EQ(std::string::npos, printed.find("TCPServer_Listen: -1")) << printed;

    close(holder);
    // The pause has grown by now, so the wait has to be generous for the next attempt to fall
    // inside it.
    ASSERT_TRUE(DriveUntil([] { return g_Shelly2Server->tcpServer != nullptr; }, 100000));
    const int fd = ConnectLocal(port);
    EXPECT_GE(fd, 0) << "it listens now";
    if (fd >= 0) close(fd);
}

// These tests talk to the server over a real loopback socket while its timers run on the test
// clock. The fixture stores one plug, starts the server with a port and keeps the client sockets
// in fds in the order they were opened, which some tests index directly.
class ShellyReceiver : public ShellyFixture {
protected:
    void SetUp() override {
        ShellyFixture::SetUp();
        // The plug must be stored before the start, as requests are later matched against it by
        // uuid and by name.
        WriteDeviceFile(std::string(kPlugID) + ".json", PlugRecord(kPlugID, "10.0.0.1"));
        StartServer(true);
        ASSERT_NE(nullptr, g_Shelly2Server->tcpServer);
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
        ShellyFixture::TearDown();
    }
    int Connect() {
        const int fd = ConnectLocal(port);
        EXPECT_GE(fd, 0);
        // Failed sockets are not stored, so TearDown closes valid descriptors only. The tests do
        // not close theirs, or they would be closed twice.
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // Sends the request and drives the server until the connection is closed; answers what came back.
    std::string Exchange(const std::string& request, std::string* printed = nullptr) {
        const int fd = Connect();
        EXPECT_EQ(static_cast<ssize_t>(request.size()), send(fd, request.data(), request.size(), 0));
        // Capturing begins before the server is first driven, so what it prints about this request
        // ends up in the result.
        CaptureStdout out;
        std::string answer;
        bool closed = false;
        // An answer may arrive in pieces, so each pass appends what is there. The end is the
        // server closing the connection, not a byte count.
        DriveUntil([&] {
            answer += ReadAvailable(fd, &closed);
            return closed;
        }, 500);
        EXPECT_TRUE(closed);
        if (printed) *printed = out.Stop();
        return answer;
    }
    std::vector<int> fds;
};

// The whole answer is compared byte for byte, including its 85 bytes of length. Content-Length 0
// says that no body follows the empty line.
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nServer: RoreRava\r\nContent-Length: 0\r\nConnection: Closed\r\n\r\n";

TEST_F(ShellyReceiver, ARequestThatIsNotForShellyIsAnswered400) {
    std::string printed;
    EXPECT_EQ(kBadRequest, Exchange("POST /shelly/x HTTP/1.1\r\nHost: c\r\n\r\n", &printed));
    EXPECT_EQ(85u, std::strlen(kBadRequest));
    // The message quotes the first 13 bytes received, which here is exactly "POST /shelly/".
    EXPECT_NE(std::string::npos, printed.find("\"POST /shelly/\" != \"GET /shelly/\"")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Shelly2Connection_HandleIncomming: -1")) << printed;
    // The connection leaves the server's list once it is answered, so its slot is free again.
    EXPECT_EQ(0u, g_Shelly2Server->connections.count);
}

TEST_F(ShellyReceiver, RequestsFromDevicesBecomeMessagesToTheNamedDevice) {
    struct Case {
        std::string request;
        int result;
        const char* destination;  // the message's line: destination, source and the device found
    };
    // The destination is the path after "/shelly/" up to the query. A uuid becomes a UUID value,
    // text such as UI8(7) becomes a value of that type, and other text is taken as a device name.
    // The plug is found by the first and by its name, but not by the number 7.
    const std::string source = " from IP(127.0.0.1): ";
    const std::string byID = std::string("UUID(") + kPlugID + ")" + source + kPlugID;
    const std::string byName = "STRING(Kettle)" + source + kPlugID;
    const std::string byValue = "UI8(7)" + source + "no such device";
    // -7 means that the message was built but nobody took it, -3 an empty destination, -2 a
    // request line that does not end in HTTP/1.1, and -4 a destination that is too long. In the
    // second -2 case "HTTP/1.1" stands in a header line, which must not count for the request
    // line.
    const Case cases[] = {
        {std::string("GET /shelly/") + kPlugID + "?event=btn_down HTTP/1.1\r\nHost: c\r\n\r\n", -7, byID.c_str()},
        {"GET /shelly/Kettle?x=1 HTTP/1.1\r\n\r\n", -7, byName.c_str()},
        {"GET /shelly/UI8(7) HTTP/1.1\r\n\r\n", -7, byValue.c_str()},
        {"GET /shelly/?x=1 HTTP/1.1\r\n\r\n", -3, nullptr},
        {"GET /shelly/Kettle HTTP/1.0\r\n\r\n", -2, nullptr},
        {"GET /shelly/a HTTP/1.0\r\nX: b HTTP/1.1\r\n\r\n", -2, nullptr},
        {"GET /shelly/" + std::string(200, 'n') + " HTTP/1.1\r\n\r\n", -4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        std::string printed;
        // No handler takes a device's message yet, so every request is answered 400.
        EXPECT_EQ(kBadRequest, Exchange(c.request, &printed));
        EXPECT_NE(std::string::npos, printed.find("Shelly2Connection_HandleIncomming: " + std::to_string(c.result)))
            << printed;
        if (c.destination) {
            EXPECT_NE(std::string::npos, printed.find(std::string("Shelly2Server_HandleIncomming: ") + c.destination))
                << printed;
            // This is checked for the requests that were understood well enough to become a
            // message.
            EXPECT_NE(std::string::npos, printed.find("Shelly2Manager_HandleIncomming: 0")) << printed;
        }
    }
}

TEST_F(ShellyReceiver, TheHeadIsNotPrintedBeyondItsRequestLine) {
    std::string printed;
    // The header after the request line carries credentials, so the console may show the request
    // line but nothing that follows it.
    Exchange("GET /shelly/Kettle HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\n\r\n", &printed);
    EXPECT_NE(std::string::npos, printed.find("GET /shelly/Kettle HTTP/1.1")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("c2VjcmV0")) << printed;
}

TEST_F(ShellyReceiver, AnOverlongHeadIsClosedUnanswered) {
    // No line break ever comes, so the head cannot be completed. The server gives up on its size
    // and closes without the 400 that a complete but unsuitable request gets.
    const std::string request = "GET /shelly/Kettle?" + std::string(5000, 'q');
    EXPECT_EQ("", Exchange(request));
    EXPECT_EQ(0u, g_Shelly2Server->connections.count);
}

TEST_F(ShellyReceiver, ASilentConnectionIsClosedAfter20Seconds) {
    const int fd = Connect();
    ASSERT_EQ(5, send(fd, "GET /", 5, 0));
    bool closed = false;
    CaptureStdout quiet;
    ASSERT_TRUE(DriveUntil([&] { return g_Shelly2Server->connections.count == 1; }, 200));
    // The clock jumps to just under the 20 s limit, where the connection must still be open. The
    // later 200 ms take it to about 20.1 s, past the limit.
    clock.Advance(19900);
    Pass();
    EXPECT_EQ("", ReadAvailable(fd, &closed));
    EXPECT_FALSE(closed);
    clock.Advance(200);
    Pass(3);
    // The test clock does not move the kernel's sockets, so a few real milliseconds let the close
    // reach the client.
    poll(nullptr, 0, 5);
    EXPECT_EQ("", ReadAvailable(fd, &closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(0u, g_Shelly2Server->connections.count);
}

TEST_F(ShellyReceiver, WithAllSlotsTakenTheConnectionWaitingLongestForItsHeadGivesWay) {
    CaptureStdout out;
    // The order matters: fds[0] has waited longest and is the one expected to give way.
    for (int i = 0; i < 5; ++i) Connect();
    ASSERT_TRUE(DriveUntil([&] { return g_Shelly2Server->connections.count == 5; }, 200));
    // The second has sent its whole request and is being answered: it keeps its slot; the first
    // has sent nothing and gives way to the sixth.
    const std::string request = "GET /x HTTP/1.1\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(fds[1], request.data(), request.size(), 0));
    // The sixth connects while five are held, so it gets in only if one of them is dropped.
    const int sixth = Connect();
    bool closed = false;
    ASSERT_TRUE(DriveUntil([&] {
        ReadAvailable(fds[0], &closed);
        return closed;
    }, 500));
    std::string answer;
    ASSERT_TRUE(DriveUntil([&] {
        answer += ReadAvailable(fds[1], &closed);
        return closed;
    }, 500));
    EXPECT_EQ(kBadRequest, answer);
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(sixth, request.data(), request.size(), 0));
    // ReadAvailable's text is appended, so the second connection's answer has to be cleared before
    // the sixth's is collected.
    answer.clear();
    ASSERT_TRUE(DriveUntil([&] {
        answer += ReadAvailable(sixth, &closed);
        return closed;
    }, 500));
    EXPECT_EQ(kBadRequest, answer);
    EXPECT_NE(std::string::npos, out.Text().find("all 5 connections taken, the one waiting longest for its request gives way"));
}

TEST_F(ShellyReceiver, ASlotIsRefusedOnlyWhileEveryConnectionIsAnsweringARequest) {
    CaptureStdout quiet;
    for (int i = 0; i < 5; ++i) Connect();
    ASSERT_TRUE(DriveUntil([&] { return g_Shelly2Server->connections.count == 5; }, 200));
    // The state is set by hand, as real answers are too short to hold five connections in the
    // writing state at once.
    for (LinkedListNode* node = g_Shelly2Server->connections.first; node; node = node->next)
        static_cast<Shelly2Connection*>(node->item)->state = Shelly2Connection_State_Writing;
    // With no connection left that could give way the request is refused with -1, and the five in
    // progress stay untouched.
    EXPECT_EQ(-1, Shelly2Server_TCPRequest(nullptr, g_Shelly2Server));
    EXPECT_EQ(5u, g_Shelly2Server->connections.count);
}

// Five hostile sockets that send a byte a second hold every slot; a device's request that comes
// meanwhile is still answered within a second, and the trickling heads are closed 5 s after their
// first byte however the bytes keep coming.
TEST_F(ShellyReceiver, FiveSlowSocketsLeaveADevicesRequestAnsweredWithinASecond) {
    CaptureStdout out;
    std::vector<int> slow;
    for (int i = 0; i < 5; ++i) slow.push_back(Connect());
    ASSERT_TRUE(DriveUntil([&] { return g_Shelly2Server->connections.count == 5; }, 200));
    const uint64_t trickleStart = clock.Monotonic();
    const auto trickle = [&] {
        // The server closes some of these sockets along the way. MSG_NOSIGNAL makes a send to a
        // closed one fail instead of ending the test with SIGPIPE, and the result does not matter.
        for (int fd : slow) (void)send(fd, "G", 1, MSG_NOSIGNAL);
    };
    trickle();
    // Bytes go out at 0, 1 and 2 s, within the 5 s a head may take, so the five still hold their
    // slots when the device connects.
    for (int second = 0; second < 2; ++second) {
        Pass(100);
        trickle();
    }
    ASSERT_EQ(5u, g_Shelly2Server->connections.count);

    const int device = Connect();
    const std::string request = std::string("GET /shelly/") + kPlugID + "?event=btn_down HTTP/1.1\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(device, request.data(), request.size(), 0));
    const uint64_t asked = clock.Monotonic();
    std::string answer;
    bool closed = false;
    ASSERT_TRUE(DriveUntil([&] {
        answer += ReadAvailable(device, &closed);
        return closed;
    }, 500));
    const uint64_t answeredAfter = clock.Monotonic() - asked;
    // This goes to stderr because stdout is being captured.
    std::fprintf(stderr, "device answered after %llu ms of server time with 5 slow sockets\n",
                 static_cast<unsigned long long>(answeredAfter));
    EXPECT_EQ(kBadRequest, answer) << "no handler takes a device's message yet, but it is answered";
    EXPECT_LT(answeredAfter, 1000u);
    EXPECT_NE(std::string::npos, out.Text().find("Shelly2Server_HandleIncomming: UUID(" + std::string(kPlugID)));

    // The slow ones that are left keep trickling: closed 5 s after their first byte.
    int open = 0;
    // Eight more seconds bring the total to a little over 10 s: past the 5 s limit for a head, but
    // well short of the 20 s limit.
    for (int second = 0; second < 8; ++second) {
        trickle();
        Pass(100);
    }
    poll(nullptr, 0, 5);
    Pass(3);
    for (int fd : slow) {
        bool gone = false;
        (void)ReadAvailable(fd, &gone);
        // Each slow socket that has not seen its close counts as open, including the one that gave
        // way to the device if it was not closed.
        open += gone ? 0 : 1;
    }
    EXPECT_EQ(0, open);
    // Ending before the general timeout shows that the sockets were closed by the limit on the
    // head.
    EXPECT_LT(clock.Monotonic() - trickleStart, Shelly2Connection_TimeoutMS) << "well before the 20 s limit";
    EXPECT_EQ(0u, g_Shelly2Server->connections.count);
}

// What a sender puts on the request line reaches the console as \xNN, never as the raw bytes.
TEST_F(ShellyReceiver, EscapeBytesInARequestArePrintedAsHex) {
    // The output of the three requests is gathered in one string, so the byte check below covers
    // each of them.
    std::string all;
    for (const char* request : {"GET /shelly/\x1b[2J\x1b]0;pwn\x07\xff(1) HTTP/1.1\r\n\r\n",
                                "\x1b[31mGET /shelly/x HTTP/1.1\r\n\r\n", "GET /shelly/\x1b[1mUI8(\x9b) HTTP/1.1\r\n\r\n"}) {
        std::string printed;
        Exchange(request, &printed);
        all += printed;
    }
    // The bytes are read as unsigned, so 0xff is compared as 255 and not as a negative number.
    // Apart from printable ASCII, just CR and LF may appear.
    for (unsigned char ch : all) {
        EXPECT_TRUE((ch >= 0x20 && ch < 0x7f) || ch == '\r' || ch == '\n') << "raw byte " << static_cast<int>(ch);
    }
    EXPECT_NE(std::string::npos, all.find("Shelly2Connection_HandleIncomming: GET /shelly/\\x1b[2J\\x1b]0;pwn\\x07\\xff(1) HTTP/1.1"))
        << all;
    // The text before the bracket names no type, so the whole destination, brackets included, is
    // kept as a string.
    EXPECT_NE(std::string::npos, all.find("Shelly2Server_HandleIncomming: STRING(\\x1b[2J\\x1b]0;pwn\\x07\\xff(1))")) << all;
    EXPECT_NE(std::string::npos, all.find("TypeStr: \"\\x1b[1mUI8\"")) << all;
    // The quoted prefix is cut at 13 raw bytes before it is escaped: the 5 bytes of the colour
    // sequence and the 8 of "GET /she". The printed form is longer, since one raw byte becomes
    // four characters.
    EXPECT_NE(std::string::npos, all.find("\"\\x1b[31mGET /she\" != \"GET /shelly/\"")) << all;
}

}  // namespace
