#include "logic/Logics.h"

#include <gtest/gtest.h>

#include <string>

#include "core/RoreRava.h"
#include "devices/virtual/VirtualDevice.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "tests/logic/LogicsTestUtil.h"
#include "tests/network/rozo/DeviceTestUtil.h"

namespace {
using namespace vz::test;

class Engine : public LogicsTest {};

// ---- start ----

TEST_F(Engine, FirstStartMakesItsFoldersAndSettings) {
    std::string printed;
    ASSERT_EQ(0, Start(&printed));
    EXPECT_EQ(0, Folder_Exists("Logics/apps"));
    EXPECT_EQ(0, Folder_Exists("Logics/storage"));
    EXPECT_EQ("{\n\t\"version\": 4\n}", ReadFile("Logics/settings.json"));
    EXPECT_NE(std::string::npos, printed.find("Failed to load Logics settings, standard settings is used!")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Logics settings saved to \"Logics/settings.json\"")) << printed;
    EXPECT_STREQ("Logics/storage", engine_->folder.text);
    ASSERT_NE(nullptr, engine_->task);
    EXPECT_STREQ("Logics/Logics", engine_->task->name.text);
    EXPECT_EQ(nullptr, engine_->session);
    VirtualModel* model = VirtualManager_GetModel("process", "Logics");
    ASSERT_NE(nullptr, model);
    EXPECT_STREQ("Logic", model->name.text);
    EXPECT_EQ(nullptr, model->set);

    // The model leaves with the engine, and comes again with the next one.
    Stop();
    EXPECT_EQ(nullptr, VirtualManager_GetModel("process", "Logics"));
    ASSERT_EQ(0, Start(&printed));
    EXPECT_EQ(std::string::npos, printed.find("Logics settings saved")) << printed;
    EXPECT_EQ(engine_, VirtualManager_GetModel("process", "Logics")->owner);
}

TEST_F(Engine, SettingsOfAnotherVersionOrDamagedOnes) {
    ASSERT_EQ(0, Folder_CreateRecursive("Logics"));
    ASSERT_TRUE(WriteFile("Logics/settings.json", "{\"version\": 3, \"keep\": 1}"));
    std::string printed;
    ASSERT_EQ(0, Start(&printed));
    EXPECT_NE(std::string::npos, printed.find("Error -2 when reading Logics settings, standard settings is used!"));
    // Written back as it was loaded.
    EXPECT_EQ("{\n\t\"version\": 3,\n\t\"keep\": 1\n}", ReadFile("Logics/settings.json"));
    Stop();

    ASSERT_TRUE(WriteFile("Logics/settings.json", "{\"version\": 4.9}"));
    ASSERT_EQ(0, Start(&printed));
    EXPECT_EQ(std::string::npos, printed.find("Logics settings saved")) << printed;
    Stop();

    ASSERT_TRUE(WriteFile("Logics/settings.json", "{\"version\": "));
    ASSERT_EQ(0, Start(&printed));
    EXPECT_NE(std::string::npos, printed.find("Failed to load \"Logics/settings.json\"! Error ")) << printed;
    EXPECT_EQ("{\"version\": ", ReadFile("Logics/settings.json.bad"));
    EXPECT_EQ("{\n\t\"version\": 4\n}", ReadFile("Logics/settings.json"));
}

TEST_F(Engine, StartLoadsOnlyProgramFiles) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "A"));
    ASSERT_TRUE(WriteFile(ProgramPath(kProgA) + ".save", ProgramDoc(kProgB, "Staged")));
    ASSERT_TRUE(WriteFile(ProgramPath(kProgA) + ".1.commit", ProgramDoc(kProgB, "Old")));
    ASSERT_TRUE(WriteFile("Logics/apps/.wlogic", ProgramDoc(kProgB, "Seven")));
    ASSERT_TRUE(WriteFile("Logics/apps/bad.wlogic", ProgramDoc(kProgB, "Bad", 5)));
    ASSERT_EQ(0, Folder_CreateRecursive("Logics/apps/dir.wlogic"));
    std::string printed;
    ASSERT_EQ(0, Start(&printed));
    EXPECT_EQ(1u, engine_->programs.count);
    ASSERT_NE(nullptr, Program(kProgA));
    EXPECT_NE(std::string::npos, printed.find("wLogicApp \"" + ProgramPath(kProgA) + "\" loaded from disk\r\n"));
    EXPECT_NE(std::string::npos,
              printed.find("Failed to initiate wLogicApp \"Logics/apps/bad.wlogic\", errorcode: -1\r\n"));
    EXPECT_EQ(std::string::npos, printed.find("Logics/apps/.wlogic\""));
    EXPECT_EQ(std::string::npos, printed.find("dir.wlogic\""));
}

TEST_F(Engine, AFolderThatCannotBeMadeFailsTheStart) {
    ASSERT_TRUE(WriteFile("blocked", "x"));
    Logics* engine = nullptr;
    SilenceStdout quiet;
    EXPECT_EQ(-2, Logics_Initialize("blocked/Logics", &engine));
    EXPECT_EQ(nullptr, VirtualManager_GetModel("process", "Logics"));
}

// ---- requests ----

class Requests : public LogicsTest {
protected:
    void SetUp() override {
        LogicsTest::SetUp();
        WriteProgram(kProgA, ProgramDoc(kProgA, "Heating"));
        ASSERT_EQ(0, Start());
        ASSERT_NE(nullptr, Program(kProgA));
    }
    static std::string Body(const char* uuidText, const std::string& more = "", int version = 1) {
        return "{\"version\": " + std::to_string(version) + ", \"uuid\": \"" + uuidText + "\"" +
               (more.empty() ? "" : ", " + more) + "}";
    }
};

TEST_F(Requests, Discover) {
    json_t* saved = g_RoreRava.config;
    g_RoreRava.config = JsonParse(R"({"id": "a3d1e733-0000-0000-0000-021122334455", "name": "REV04"})");
    std::string data;
    EXPECT_EQ(0, Request("Discover", "{}", &data));
    EXPECT_EQ(R"({"uuid":"a3d1e733-0000-0000-0000-021122334455","version":4,"name":"REV04","area":""})", data);
    jansson_free(g_RoreRava.config);
    g_RoreRava.config = saved;
}

TEST_F(Requests, TheChecksEveryProgramRequestMakes) {
    const char* methods[] = {"GetFileData", "SetFileData", "Commit", "Delete", "RPD", "WPD"};
    const struct {
        std::string body;
        int code;
        const char* data;
    } cases[] = {
        {R"({"uuid": "11111111-2222-4333-8444-5555555555ab"})", -1, R"("Unknown request version!")"},
        {Body(kProgA, "", 2), -1, R"("Unknown request version!")"},
        {R"({"version": "1", "uuid": "11111111-2222-4333-8444-5555555555ab"})", -1, R"("Unknown request version!")"},
        {R"({"version": 1})", -2, R"("No uuid in request!")"},
        {R"({"version": 1.5, "uuid": 7})", -2, R"("No uuid in request!")"},
    };
    for (const char* method : methods) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + " " + c.body);
            std::string data;
            EXPECT_EQ(c.code, Request(method, c.body, &data));
            EXPECT_EQ(c.data, data);
        }
    }
    // A uuid that names no listed program; paths are never built from such a text.
    for (const char* method : {"GetFileData", "Commit", "Delete", "RPD", "WPD"}) {
        for (const char* text : {kProgB, "../11111111-2222-4333-8444-5555555555ab", "11111111-2222-4333-8444-5555555555ab/.."}) {
            SCOPED_TRACE(std::string(method) + " " + text);
            std::string data;
            EXPECT_EQ(-3, Request(method, Body(text, R"("data": {})"), &data));
            EXPECT_EQ(R"("Failed to find app!")", data);
        }
    }
    std::string data;
    EXPECT_EQ(-3, Request("SetFileData", Body("../x", R"("file": {})"), &data));
    EXPECT_EQ(R"("Failed to parse appUUID!")", data);
    EXPECT_EQ(-4, Request("SetFileData", Body(kProgA, R"("file": [])"), &data));
    EXPECT_EQ(R"("Failed to read file node from json request!")", data);
    EXPECT_EQ(1u, engine_->programs.count);
}

TEST_F(Requests, OtherMethods) {
    std::string data;
    std::string printed;
    EXPECT_EQ(0, Request("Reboot", "{}", &data, &printed));
    EXPECT_EQ("none", data);
    EXPECT_NE(std::string::npos, printed.find("Logics_JSONMessageReceived: Reboot")) << printed;

    ComMessage message;
    ComMessage_Clear(&message);
    ComValue_SetUInt8(&message.method, 3);
    json_t* body = JsonParse("{}");
    json_t* answer = nullptr;
    CaptureStdout out;
    EXPECT_EQ(0, Logics_JSONMessageReceived(engine_, &message, body, &answer));
    EXPECT_EQ("", out.Stop());
    EXPECT_EQ(nullptr, answer);
    jansson_free(body);
}

TEST_F(Requests, StageReadCommit) {
    const std::string upper = "11111111-2222-4333-8444-5555555555AB";
    // An edit is only staged: the running program is unchanged and the staged copy is what reads.
    const std::string edited = ProgramDoc(kProgA, "Edited", 4, "", "", "[" + BlockJson(1, kNOT) + "]");
    std::string data;
    EXPECT_EQ(0, Request("SetFileData", Body(kProgA, "\"file\": " + edited), &data));
    EXPECT_EQ(R"("App saved to disk")", data);
    EXPECT_TRUE(FileExists(ProgramPath(kProgA) + ".save"));
    EXPECT_EQ(2u, Program(kProgA)->blocks.blocks.count);
    EXPECT_EQ(0, Request("GetFileData", Body(kProgA), &data));
    EXPECT_NE(std::string::npos, data.find(R"("name":"Edited")")) << data;

    // Upper-case hex digits find the same program.
    EXPECT_EQ(0, Request("GetFileData", Body(upper.c_str()), &data));
    EXPECT_EQ(0, Request("SetFileData", Body(upper.c_str(), "\"file\": " + edited), &data));
    EXPECT_EQ(R"("App saved to disk")", data);
    EXPECT_EQ(1u, engine_->programs.count);

    EXPECT_EQ(0, Request("Commit", Body(kProgA), &data));
    EXPECT_EQ(R"("OK")", data);
    EXPECT_EQ(1u, Program(kProgA)->blocks.blocks.count);
    EXPECT_FALSE(FileExists(ProgramPath(kProgA) + ".save"));
    EXPECT_EQ(0, Request("GetFileData", Body(kProgA), &data));
    EXPECT_NE(std::string::npos, data.find(R"("s":false)")) << data;

    // Nothing staged: nothing to commit.
    std::string printed;
    EXPECT_EQ(-4, Request("Commit", Body(kProgA), &data, &printed));
    EXPECT_EQ(R"("Failed to commit .save file!")", data);
    EXPECT_NE(std::string::npos, printed.find("LogicsApp_Commit: -1")) << printed;

    // The live file gone: nothing to read.
    ASSERT_EQ(0, std::remove(ProgramPath(kProgA).c_str()));
    EXPECT_EQ(-4, Request("GetFileData", Body(kProgA), &data));
    EXPECT_EQ(R"("Failed to read app from disk!")", data);
}

TEST_F(Requests, SetFileDataForANewProgramCreatesIt) {
    std::string data;
    EXPECT_EQ(0, Request("SetFileData", Body(kProgB, "\"file\": " + ProgramDoc(kProgB, "Lights")), &data));
    EXPECT_EQ(R"("App created on disk")", data);
    LogicsApp* program = Program(kProgB);
    ASSERT_NE(nullptr, program);
    EXPECT_EQ(ProgramPath(kProgB), program->path.text);
    EXPECT_TRUE(FileExists(ProgramPath(kProgB)));
    EXPECT_FALSE(FileExists(ProgramPath(kProgB) + ".save"));
    EXPECT_EQ("LogicsApp/" + ProgramPath(kProgB), program->task->name.text);
    EXPECT_NE(nullptr, program->virtualDevice);
    EXPECT_EQ(2u, program->blocks.blocks.count);

    // A document that gives no program, and one whose first commit fails: nothing stays.
    EXPECT_EQ(-5, Request("SetFileData",
                          Body("cccccccc-0000-4000-8000-000000000003", "\"file\": " + ProgramDoc(kProgB, "X", 5)),
                          &data));
    EXPECT_EQ(R"("Failed to create app!")", data);
    const std::string noHash = R"({"version": 4, "file": {"uuid": "cccccccc-0000-4000-8000-000000000003", "block": []}})";
    std::string printed;
    EXPECT_EQ(-4, Request("SetFileData", Body("cccccccc-0000-4000-8000-000000000003", "\"file\": " + noHash), &data,
                          &printed));
    EXPECT_EQ(R"("Failed to commit .save file!")", data);
    EXPECT_NE(std::string::npos, printed.find("LogicsApp_Commit: -2")) << printed;
    EXPECT_EQ(nullptr, Program("cccccccc-0000-4000-8000-000000000003"));
    EXPECT_FALSE(FileExists(ProgramPath("cccccccc-0000-4000-8000-000000000003")));
    EXPECT_FALSE(FileExists(ProgramPath("cccccccc-0000-4000-8000-000000000003") + ".save"));
    EXPECT_EQ(2u, engine_->programs.count);
    VirtualDevice* device = nullptr;
    EXPECT_EQ(1, VirtualManager_GetDeviceByID(g_VirtualManager, "cccccccc-0000-4000-8000-000000000003", &device));
}

TEST_F(Requests, DeleteTwice) {
    std::string data;
    std::string printed;
    EXPECT_EQ(0, Request("Delete", Body(kProgA), &data));
    EXPECT_EQ(R"("OK")", data);
    EXPECT_TRUE(FileExists(ProgramPath(kProgA) + ".1704067200.delete"));
    EXPECT_FALSE(FileExists(ProgramPath(kProgA)));
    EXPECT_EQ(-3, Request("Delete", Body(kProgA), &data));
    EXPECT_EQ(R"("Failed to find app!")", data);
    EXPECT_EQ(0u, engine_->programs.count);
}

TEST_F(Requests, ADeleteThatFailsAnswersWithoutText) {
    ASSERT_EQ(0, std::remove(ProgramPath(kProgA).c_str()));
    std::string data;
    std::string printed;
    EXPECT_EQ(-4, Request("Delete", Body(kProgA), &data, &printed));
    EXPECT_EQ("none", data);
    EXPECT_NE(std::string::npos, printed.find("LogicsApp_Delete: -1")) << printed;
    EXPECT_NE(nullptr, Program(kProgA));
}

TEST_F(Requests, ProgramSettings) {
    std::string data;
    EXPECT_EQ(-5, Request("RPD", Body(kProgA), &data));
    EXPECT_EQ(R"("Failed to load file from disk!")", data);
    EXPECT_EQ(-4, Request("WPD", Body(kProgA), &data));
    EXPECT_EQ(R"("No data node in request!")", data);
    EXPECT_EQ(-4, Request("WPD", Body(kProgA, R"("data": [1])"), &data));

    const std::string settings = R"({"block":[{"uuid":")" + BlockUuid(2) + R"(","data":{"InvertOutput":false}}]})";
    EXPECT_EQ(0, Request("WPD", Body(kProgA, "\"data\": " + settings), &data));
    EXPECT_EQ(R"("OK")", data);
    EXPECT_EQ(0, Request("RPD", Body(kProgA), &data));
    EXPECT_EQ(settings, data);
    EXPECT_TRUE(FileExists(ProgramPath(kProgA) + ".settings"));

    // A settings file that cannot be written.
    ASSERT_EQ(0, std::remove((ProgramPath(kProgA) + ".settings").c_str()));
    ASSERT_EQ(0, Folder_CreateRecursive((ProgramPath(kProgA) + ".settings/x").c_str()));
    EXPECT_EQ(-7, Request("WPD", Body(kProgA, "\"data\": " + settings), &data));
    EXPECT_EQ(R"("Failed to write data to disk!")", data);
}

TEST_F(Requests, OverviewListsProgramsWithNameDescriptionAndHash) {
    // B has no description; C has no hash; A is listed from its staged copy.
    WriteProgram(kProgB, R"({"version": 4, "hash": {}, "file": {"uuid": ")" + std::string(kProgB) +
                             R"(", "name": "B", "block": []}})");
    WriteProgram("cccccccc-0000-4000-8000-000000000003",
                 R"({"version": 4, "file": {"uuid": "cccccccc-0000-4000-8000-000000000003", "name": "C",)"
                 R"( "description": "c", "block": []}})");
    Stop();
    ASSERT_EQ(0, Start());
    ASSERT_EQ(3u, engine_->programs.count);
    std::string data;
    EXPECT_EQ(0, Request("SetFileData", Body(kProgA, "\"file\": " + ProgramDoc(kProgA, "Staged")), &data));
    EXPECT_EQ(0, Request("GetOverviewData", "{}", &data));
    EXPECT_EQ(std::string(R"({"apps":[{"uuid":")") + kProgA +
                  R"(","name":"Staged","description":"about Staged","hash":{"t":0,"h":"","s":true}}]})",
              data);
}

TEST_F(Requests, TheVirtualModelCreatesReadsAndDeletesPrograms) {
    ComMessage message;
    auto model = [&](const char* method, const std::string& body, std::string* data) {
        ComMessage_Clear(&message);
        EXPECT_EQ(0, ComMessage_SetMethodString(&message, method));
        SetSender(&message, Sender::Verified);
        json_t* json = JsonParse(body);
        json_t* out = nullptr;
        SilenceStdout quiet;
        const int code = VirtualManager_JSON_Received(g_VirtualManager, &message, json, &out);
        *data = out ? JsonText(out) : "none";
        jansson_free(out);
        jansson_free(json);
        return code;
    };
    std::string data;
    EXPECT_EQ(0, model("create", R"({"type": "process", "model": "Logics", "data": )" + ProgramDoc(kProgB, "Made") + "}",
                       &data));
    EXPECT_EQ(std::string(R"({"id":")") + kProgB + R"(","type":"process","model":"Logics","name":"Made","points":[]})",
              data);
    ASSERT_NE(nullptr, Program(kProgB));
    EXPECT_TRUE(FileExists(ProgramPath(kProgB)));
    // Listed already: the handler's 1 is a failed create.
    EXPECT_EQ(-5, model("create", R"({"type": "process", "model": "Logics", "data": )" + ProgramDoc(kProgB, "Again") + "}",
                        &data));
    EXPECT_EQ(-5, model("create", R"({"type": "process", "model": "Logics", "data": {"version": 4}})", &data));

    EXPECT_EQ(0, model("get", R"({"type": "process", "model": "Logics", "id": ")" + std::string(kProgB) + "\"}", &data));
    EXPECT_NE(std::string::npos, data.find(R"("name":"Made")")) << data;
    EXPECT_EQ(-5, model("get", R"({"type": "process", "model": "Logics", "id": "nothing"})", &data));
    EXPECT_EQ(-3, model("set", R"({"type": "process", "model": "Logics", "id": "x", "data": {}})", &data));

    EXPECT_EQ(0, model("delete", R"({"type": "process", "model": "Logics", "id": ")" + std::string(kProgB) + "\"}", &data));
    EXPECT_EQ(nullptr, Program(kProgB));
    EXPECT_EQ(-5, model("delete", R"({"type": "process", "model": "Logics", "id": ")" + std::string(kProgB) + "\"}", &data));
}

}  // namespace

// ---- who may do what, and the session ----

namespace {

TEST_F(Requests, ChangesNeedAVerifiedSignerWithTheRight) {
    const std::string newProgram = ProgramDoc(kProgB, "New");
    const struct {
        const char* method;
        std::string body;
        bool changes;
    } requests[] = {
        {"Discover", "{}", false},
        {"GetOverviewData", "{}", false},
        {"GetFileData", Body(kProgA), false},
        {"RPD", Body(kProgA), false},
        {"SetFileData", Body(kProgA, "\"file\": " + ProgramDoc(kProgA, "Edit")), true},
        {"SetFileData", Body(kProgB, "\"file\": " + newProgram), true},
        {"Commit", Body(kProgA), true},
        {"WPD", Body(kProgA, R"("data": {"block": []})"), true},
        {"Delete", Body(kProgA), true},
    };
    for (const auto& r : requests) {
        for (Sender sender : {Sender::Unsigned, Sender::Unverified}) {
            SCOPED_TRACE(std::string(r.method) + (sender == Sender::Unsigned ? " unsigned" : " unverified"));
            std::string data;
            std::string printed;
            const int code = Request(r.method, r.body, &data, &printed, sender);
            if (r.changes) {
                EXPECT_EQ(Logics_Refused, code);
                EXPECT_EQ(R"("Access denied!")", data);
                EXPECT_NE(std::string::npos, printed.find("Access refused")) << printed;
            } else {
                EXPECT_NE(Logics_Refused, code);
            }
        }
    }
    // Nothing was staged, created, written or deleted.
    EXPECT_FALSE(FileExists(ProgramPath(kProgA) + ".save"));
    EXPECT_FALSE(FileExists(ProgramPath(kProgA) + ".settings"));
    EXPECT_FALSE(FileExists(ProgramPath(kProgB)));
    EXPECT_TRUE(FileExists(ProgramPath(kProgA)));
    EXPECT_EQ(1u, engine_->programs.count);

    // The rights text names who may: here the signer may write but not create or delete.
    ScopedConfig config((std::string(R"({"rights": ")") + kSigner + R"(#LRW--;"})").c_str());
    std::string data;
    EXPECT_EQ(Logics_Refused, Request("GetOverviewData", "{}", &data, nullptr, Sender::Unsigned));
    EXPECT_EQ(0, Request("SetFileData", Body(kProgA, "\"file\": " + ProgramDoc(kProgA, "Edit")), &data));
    EXPECT_EQ(Logics_Refused, Request("SetFileData", Body(kProgB, "\"file\": " + newProgram), &data));
    EXPECT_EQ(Logics_Refused, Request("Delete", Body(kProgA), &data));
    EXPECT_EQ(0, Request("Commit", Body(kProgA), &data));
}

TEST_F(Requests, TheEngineAnswersOnItsSession) {
    Node node;
    const ComValue me = UUIDValue("0a1b2c3d-0000-4000-8000-000000000001");
    const ComValue peer = UUIDValue(kSigner);
    wComDevice* device = node.Device(me);
    {
        CaptureStdout quiet;
        ASSERT_EQ(0, Logics_OpenSession(engine_, device));
    }
    ASSERT_NE(nullptr, engine_->session);
    EXPECT_STREQ(Logics_SessionType, engine_->session->m_Type.text);
    EXPECT_STREQ("STRING(WLOG)", ComValue_ToString(&engine_->session->m_SessionID));
    EXPECT_STREQ("STRING(HNDL)", ComValue_ToString(&engine_->session->m_SessionInstance));
    engine_->session->m_KeepAliveTime = UINT64_MAX;
    auto deliver = [&](Incoming in) {
        in.From(peer).To(me).Session(V("STRING(WLOG)"), V("STRING(HNDL)"));
        CaptureStdout quiet;
        (void)node.Receive(in.header, in.body, clock_.Monotonic());
        std::vector<Sent> wire = node.Drain(clock_.Monotonic());
        std::erase_if(wire, [](const Sent& m) { return m.header.type != 9; });
        return wire.size() == 1 ? BodyText(wire[0].body) : std::string("no answer");
    };

    Incoming overview(8, "GetOverviewData");
    overview.Json("{}");
    EXPECT_EQ(std::string(R"({"code":0,"data":{"apps":[{"uuid":")") + kProgA +
                  R"(","name":"Heating","description":"about Heating","hash":{"t":0,"h":"","s":true}}]}})" + '\0',
              deliver(overview));

    const std::string body = Body(kProgA, "\"file\": " + ProgramDoc(kProgA, "Edit"));
    Incoming stage(8, "SetFileData");
    stage.Json(body);
    EXPECT_EQ(std::string(R"({"code":-8,"data":"Access denied!"})") + '\0', deliver(stage));
    FakeVerifier verifier;
    stage.header.isSigned = 1;
    stage.Body(Concat({FakeVerifier::Prefix(peer), Bytes(body.begin(), body.end()), {0}}));
    EXPECT_EQ(std::string(R"({"code":0,"data":"App saved to disk"})") + '\0', deliver(stage));
    EXPECT_TRUE(FileExists(ProgramPath(kProgA) + ".save"));

    // Closed with the engine.
    CaptureStdout quiet;
    Stop();
    EXPECT_EQ(0u, device->m_Sessions.count);
}

}  // namespace
