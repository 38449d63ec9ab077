/*
 * Takes logic programs through their life in a running engine: loading, running, staging and
 * committing edits, settings, reloading and deletion. The tests mostly write a program file, load
 * it through the engine and then check the return code, the printed text, the program's fields and
 * the files left on disk. The companion files take their names from the program's live path:
 * ".save" for a staged edit, ".settings" for settings, and ".commit" or ".delete" with a time
 * stamp for a file that was replaced or deleted. The test clock supplies that stamp, so the names
 * are known in advance. A program that a test ends by hand is first removed from the engine and
 * then disposed.
 */
#include "logic/LogicsApp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/util/MD5.h"
#include "devices/virtual/VirtualDevice.h"
#include "tests/logic/LogicsTestUtil.h"

namespace {
using namespace vz::test;

// Starts the engine before any program file is written, so a test decides itself what gets loaded
// and when. If the start fails, the fatal assertion in SetUp keeps the test body from running.
class Programs : public LogicsTest {
protected:
    void SetUp() override {
        LogicsTest::SetUp();
        ASSERT_EQ(0, Start());
    }
    // Loads the program file of that uuid into the running engine: Logics_LoadApplication's result.
    int Load(const char* uuidText, std::string* printed = nullptr) {
        CaptureStdout out;
        // The pointer is needed for the call but not handed on. Tests fetch the program with
        // Program(), which also shows that the engine knows it.
        LogicsApp* program = nullptr;
        const int r = Logics_LoadApplication(engine_, ProgramPath(uuidText).c_str(), nullptr, nullptr, nullptr, &program);
        if (printed) *printed = out.Stop();
        return r;
    }
};

TEST_F(Programs, VersionsThreeAndFourLoadOthersAreRefused) {
    const struct {
        int version;
        int result;
    } cases[] = {{2, -1}, {3, 0}, {4, 0}, {5, -1}};
    // The same file is rewritten for each version. A program that loaded must therefore be removed
    // before the next round, or the next load would meet one with the same uuid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        WriteProgram(kProgA, ProgramDoc(kProgA, "P", c.version));
        std::string printed;
        EXPECT_EQ(c.result, Load(kProgA, &printed));
        LogicsApp* program = Program(kProgA);
        if (c.result == 0) {
            ASSERT_NE(nullptr, program);
            EXPECT_EQ(2u, program->blocks.blocks.count);
            CaptureStdout quiet;
            // Out of the engine first, then disposed, so that the engine is not left holding a
            // program that is gone.
            Logics_RemoveApplication(engine_, program);
            LogicsApp_Dispose(program);
        } else {
            EXPECT_EQ(nullptr, program);
            // One refusal shows up as three codes: reading the document gives -2,
            // LogicsApp_Initialize turns that into -3, and the load as a whole returns -1. A
            // caller sees only the last, so the reason has to be looked for in the output.
            EXPECT_NE(std::string::npos,
                      printed.find("Failed to read Logics application \"" + ProgramPath(kProgA) + "\"! Errorcode: -2"))
                << printed;
            EXPECT_NE(std::string::npos, printed.find("LogicsApp_Initialize: -3")) << printed;
            // A file that does not load is left as it was.
            EXPECT_EQ(ProgramDoc(kProgA, "P", c.version), ReadFile(ProgramPath(kProgA)));
        }
    }
}

TEST_F(Programs, FilesThatDoNotLoad) {
    std::string printed;
    // No file of this uuid was written. LogicsApp_Initialize reports -2 for a document that cannot
    // be loaded at all, against -3 for one that loads but is refused.
    EXPECT_EQ(-1, Load(kProgB, &printed));
    EXPECT_NE(std::string::npos,
              printed.find("Failed to load \"" + ProgramPath(kProgB) + "\"! jansson_load_file returned NULL"))
        << printed;
    EXPECT_NE(std::string::npos, printed.find("Failed to load Logics application \"" + ProgramPath(kProgB) + "\"!"));
    EXPECT_NE(std::string::npos, printed.find("LogicsApp_Initialize: -2"));

    WriteProgram(kProgA, "{\"version\": 4,\n \"file\": ");
    EXPECT_EQ(-1, Load(kProgA, &printed));
    EXPECT_NE(std::string::npos, printed.find("Failed to load \"" + ProgramPath(kProgA) + "\"! Error ")) << printed;
    EXPECT_NE(std::string::npos, printed.find(" in line: 2 > ")) << printed;

    // Without "file", or an enabled program without "block".
    WriteProgram(kProgA, R"({"version": 4})");
    EXPECT_EQ(-1, Load(kProgA, &printed));
    EXPECT_NE(std::string::npos, printed.find("Errorcode: -3")) << printed;
    // "enabled" is not given and counts as true, which is why the missing "block" matters here.
    WriteProgram(kProgA, R"({"version": 4, "file": {"uuid": "11111111-2222-4333-8444-5555555555ab"}})");
    EXPECT_EQ(-1, Load(kProgA, &printed));
    EXPECT_NE(std::string::npos, printed.find("Errorcode: -4")) << printed;
    // None of the four failed loads may leave a half-made program in the engine.
    EXPECT_EQ(0u, engine_->programs.count);
}

TEST_F(Programs, ADisabledProgramNeedsNoBlocks) {
    WriteProgram(kProgA, R"({"version": 4, "file": {"uuid": "11111111-2222-4333-8444-5555555555ab", "enabled": false}})");
    std::string printed;
    ASSERT_EQ(0, Load(kProgA, &printed));
    LogicsApp* program = Program(kProgA);
    ASSERT_NE(nullptr, program);
    EXPECT_EQ(0, program->enabled);
    EXPECT_EQ(0u, program->blocks.blocks.count);
    EXPECT_STREQ("NoName!", program->name.text);
    EXPECT_NE(std::string::npos, printed.find("LogicsApp_ReadBlocks(" + ProgramPath(kProgA) + ") no blocks"));
}

TEST_F(Programs, RunsInItsOwnTaskWithItsDevice) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "Heating"));
    ASSERT_EQ(0, Load(kProgA));
    LogicsApp* program = Program(kProgA);
    ASSERT_NE(nullptr, program);
    ASSERT_NE(nullptr, program->task);
    EXPECT_EQ("LogicsApp/" + ProgramPath(kProgA), program->task->name.text);
    EXPECT_STREQ("Heating", LogicsApp_GetFullName(program));

    ASSERT_NE(nullptr, program->virtualDevice);
    json_t* data = VirtualDevice_GetData(program->virtualDevice);
    // The program's uuid and name become the device's id and name. The text is compared as a
    // whole, so an added, missing or reordered member fails.
    EXPECT_EQ(std::string(R"({"id":")") + kProgA + R"(","type":"process","model":"Logics","name":"Heating","points":[]})",
              JsonText(data));
    jansson_free(data);

    // The worker runs the task: NOT (unwired) gives off, the inverted AND on.
    EXPECT_EQ(0, GateOutput(program, 2));
    // 20 steps of 10 ms make 200 ms, less than the pulse interval of one second. The first pass
    // carries a pulse and no other is due, so the counter ends at 1.
    for (int i = 0; i < 20; ++i) {
        const uint64_t now = clock_.Monotonic() + 10;
        clock_.SetMonotonic(now);
        StateMachineWorker_Work(&now);
    }
    EXPECT_EQ(0, GateOutput(program, 1));
    EXPECT_EQ(1, GateOutput(program, 2));
    EXPECT_EQ(1, program->pulseCounter);

    // Disposing it takes its device away; the device file stays.
    CaptureStdout out;
    Logics_RemoveApplication(engine_, program);
    LogicsApp_Dispose(program);
    EXPECT_NE(std::string::npos, out.Stop().find("LogicsApp_Dispose(" + ProgramPath(kProgA) + ");\r\n"));
    VirtualDevice* device = nullptr;
    // 1 means that no device with this id is registered any more.
    EXPECT_EQ(1, VirtualManager_GetDeviceByID(g_VirtualManager, kProgA, &device));
    EXPECT_TRUE(FileExists(std::string("virtual/") + kProgA + ".json"));
}

TEST_F(Programs, TwoProgramsOfOneUuidDoNotShareADevice) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "First"));
    ASSERT_EQ(0, Load(kProgA));
    // Another file name but the same uuid inside. The device id is taken, so creating the device
    // fails with 1, yet the program itself still loads and runs without a device.
    ASSERT_TRUE(WriteFile("Logics/apps/copy.wlogic", ProgramDoc(kProgA, "Copy")));
    CaptureStdout out;
    LogicsApp* copy = nullptr;
    ASSERT_EQ(0, Logics_LoadApplication(engine_, "Logics/apps/copy.wlogic", nullptr, nullptr, nullptr, &copy));
    EXPECT_NE(std::string::npos, out.Stop().find("VirtualManager_CreateDevice failed: 1"));
    EXPECT_EQ(nullptr, copy->virtualDevice);
    {
        SilenceStdout quiet;
        Logics_RemoveApplication(engine_, copy);
        LogicsApp_Dispose(copy);
    }
    // The first program's device is still there.
    VirtualDevice* device = nullptr;
    // The copy never owned a device, so disposing it must not remove the one registered under the
    // shared uuid.
    EXPECT_EQ(0, VirtualManager_GetDeviceByID(g_VirtualManager, kProgA, &device));
    EXPECT_EQ(Program(kProgA)->virtualDevice, device);
}

TEST_F(Programs, PulsesAreNeverCloserThanTheInterval) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "P"));
    ASSERT_EQ(0, Load(kProgA));
    LogicsApp* program = Program(kProgA);
    ASSERT_DOUBLE_EQ(1.0, program->pulseInterval);
    // Pass times in ms and the pulse each one must carry (-1: none).
    const struct {
        uint64_t now;
        int32_t counter;  // the pulse counter after the pass
    } passes[] = {{500000, 1}, {500500, 1}, {500999, 1}, {501000, 2}, {502500, 3},
                  {503000, 3}, {503499, 3}, {503500, 4}, {504499, 4}, {504500, 5}};
    // The next pulse counts from the pass that carried the last one, not from a fixed grid. 500000
    // pulses and sets 501.0 s, and 501000 sets 502.0. The pass at 502500 is late and sets 503.5,
    // so 503000 and 503499 carry none, 503500 does and sets 504.5, and 504500 sets 505.5.
    for (const auto& p : passes) {
        // Called directly instead of through the worker, so that each pass gets exactly the time
        // in the table. The time goes in as milliseconds, while nextPulse and pulseInterval are in
        // seconds.
        LogicsApp_TaskWork(program->task, p.now);
        EXPECT_EQ(p.counter, program->pulseCounter) << p.now;
    }
    EXPECT_DOUBLE_EQ(505.5, program->nextPulse);

    // With an interval of 0 every pass is a pulse.
    WriteProgram(kProgB, ProgramDoc(kProgB, "Fast", 4, "\"pulseInterval\": 0"));
    // "pulseInterval" given twice: the later member counts.
    ASSERT_EQ(0, Load(kProgB));
    LogicsApp* fast = Program(kProgB);
    ASSERT_DOUBLE_EQ(0.0, fast->pulseInterval);
    // Five passes one millisecond apart, 600000 to 600004, give five pulses.
    for (uint64_t now = 600000; now < 600005; ++now) LogicsApp_TaskWork(fast->task, now);
    EXPECT_EQ(5, fast->pulseCounter);
}

TEST_F(Programs, ATemplateIsImportedUnderNewUuids) {
    // "version": 7 goes into "file" and is the program's own version, apart from the format
    // version 4. The import saves the program, which raises it to 8.
    const std::string doc = ProgramDoc(kProgA, "From template", 4, "\"version\": 7",
                                       R"("template": {"active": true, "uuid": "tmpl-42"})");
    ASSERT_TRUE(WriteFile("Logics/apps/template.wlogic", doc));
    CaptureStdout out;
    LogicsApp* program = nullptr;
    ASSERT_EQ(0, Logics_LoadApplication(engine_, "Logics/apps/template.wlogic", nullptr, nullptr, nullptr, &program));
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("Found logic template. Importing from \"tmpl-42\"...")) << printed;
    EXPECT_NE(std::string::npos, printed.find("needSave: 2")) << printed;

    // A new program uuid, saved under its own name in the same folder; the template file is gone.
    EXPECT_STRNE(kProgA, program->uuid.text);
    const std::string saved = ProgramPath(program->uuid.text);
    // The program must follow its file to the new name. Later saves and reloads go by this path,
    // and the template's file no longer exists.
    EXPECT_EQ(saved, program->path.text);
    EXPECT_FALSE(FileExists("Logics/apps/template.wlogic"));
    ASSERT_TRUE(FileExists(saved));
    EXPECT_EQ(0, program->importingTemplate);

    json_t* stored = json_load_file(saved.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, stored);
    EXPECT_STREQ(program->uuid.text, JSON_getString(stored, "file/uuid", "", nullptr));
    // The default of 1 makes a missing member fail as well: "active" has to be stored as false, or
    // the next load would import the program again.
    EXPECT_EQ(0, JSON_getBool(stored, "template/active", 1, nullptr));
    EXPECT_EQ(8, JSON_getInt(stored, "file/version", 0, nullptr));
    // Every block took a fresh uuid, and the wires still hold.
    for (int i = 0; i < 2; ++i) {
        const char* blockUuid = JSON_getString(json_array_get(JSON_getObject(stored, "file/block"), i), "uuid", "", nullptr);
        EXPECT_NE(BlockUuid(i + 1), blockUuid);
        // The uuid is read from the file and looked up in the running program, so both must have
        // taken the same new one.
        EXPECT_NE(nullptr, LogicsApp_GetBlockByUUID(program, blockUuid));
    }
    // The stamp: the wall clock in seconds and the MD5 of the compact "file".
    EXPECT_EQ(1704067200, JSON_getInt(stored, "hash/t", 0, nullptr));
    // The saved file may be laid out differently, so the hash is compared against a compact dump
    // of "file" made afresh. A hash over the bytes on disk would not match in that case.
    char* file = jansson_dumps(JSON_getObject(stored, "file"), JSON_COMPACT);
    EXPECT_STREQ(MD5_HashToString(file, std::strlen(file)), JSON_getString(stored, "hash/h", "", nullptr));
    // The dump's text is released through WAllocator_Free, not plain free.
    WAllocator_Free(file);
    jansson_free(stored);

    // Loaded again it is no template any more.
    SilenceStdout quiet;
    // A second import would choose yet another uuid and path. The unchanged path shows that the
    // reload took the file as an ordinary program.
    ASSERT_EQ(0, LogicsApp_Reload(program));
    EXPECT_EQ(saved, program->path.text);
}

TEST_F(Programs, StagingAndCommitting) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "Old"));
    ASSERT_EQ(0, Load(kProgA));
    LogicsApp* program = Program(kProgA);
    const std::string live = ProgramPath(kProgA);
    const std::string original = ReadFile(live);

    // Staging writes only the staged copy; reading the file data prefers it.
    json_t* edited = JsonParse(ProgramDoc(kProgA, "New", 4, "", "",
                                          "[" + BlockJson(1, kNOT) + "," + BlockJson(2, kNOT) + "," + BlockJson(3, kNOT) + "]"));
    // The edited document has three blocks and the running program two. The block count therefore
    // tells which version is running: still 2 after staging and 3 only after the commit.
    ASSERT_EQ(0, LogicsApp_SetFileData(program, edited, nullptr));
    jansson_free(edited);
    EXPECT_EQ(original, ReadFile(live));
    EXPECT_TRUE(FileExists(live + ".save"));
    // Hands back the staged "New" although the program still runs "Old". The caller releases the
    // result.
    json_t* data = LogicsApp_GetFileData(program);
    EXPECT_STREQ("New", JSON_getString(data, "file/name", "", nullptr));
    jansson_free(data);
    EXPECT_EQ(2u, program->blocks.blocks.count);

    CaptureStdout out;
    // The commit keeps the previous file under its stamped name, puts the staged copy in its place
    // and reloads the program. Neither ".save" nor the intermediate ".tmp" may remain.
    ASSERT_EQ(0, LogicsApp_Commit(program));
    EXPECT_NE(std::string::npos, out.Stop().find(std::string("LogicsApp_Commit(") + kProgA + "): \"" + live + "\";\r\n"));
    EXPECT_EQ(original, ReadFile(live + ".1704067200.commit"));
    EXPECT_FALSE(FileExists(live + ".save"));
    EXPECT_FALSE(FileExists(live + ".tmp"));
    json_t* stored = json_load_file(live.c_str(), 0, nullptr);
    EXPECT_STREQ("New", JSON_getString(stored, "file/name", "", nullptr));
    // The default of 1 means that a missing "s" fails too; the commit has to store it as false.
    EXPECT_EQ(0, JSON_getBool(stored, "hash/s", 1, nullptr));
    jansson_free(stored);
    // Reloaded: the program runs the committed blocks.
    EXPECT_EQ(3u, program->blocks.blocks.count);
    EXPECT_STREQ("New", program->name.text);
}

TEST_F(Programs, ACommitThatCannotBeMadeChangesNothing) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "Old"));
    ASSERT_EQ(0, Load(kProgA));
    LogicsApp* program = Program(kProgA);
    const std::string live = ProgramPath(kProgA);
    const std::string original = ReadFile(live);
    // The results fall into three groups: -1 when there is no staged document to read, -2 when it
    // has no "hash", and -5 when it reads but could not run as a program. The document is judged
    // before the live file is touched.
    const struct {
        const char* what;
        std::string staged;  // empty: no staged copy
        int result;
    } cases[] = {
        {"no staged copy", "", -1},
        {"not JSON", "{\"version\": 4, ", -1},
        {"no hash", R"({"version": 4, "file": {"block": []}})", -2},
        {"another version", R"({"version": 5, "hash": {}, "file": {"block": []}})", -5},
        {"no file", R"({"version": 4, "hash": {}})", -5},
        // Enabled (the default) without a block array: it would replace P and then not read.
        {"no block array", R"({"version": 4, "hash": {}, "file": {"block": {}}})", -5},
        {"enabled, no blocks", R"({"version": 3, "hash": {}, "file": {"enabled": true}})", -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused commit leaves the staged copy where it was, so the copy of the round before
        // has to be cleared away for the case without one.
        std::remove((live + ".save").c_str());
        if (!c.staged.empty()) {
            ASSERT_TRUE(WriteFile(live + ".save", c.staged));
        }
        SilenceStdout quiet;
        EXPECT_EQ(c.result, LogicsApp_Commit(program));
        EXPECT_EQ(original, ReadFile(live));
        if (!c.staged.empty()) {
            // The edit must outlive the refusal unchanged, so that it can be corrected and
            // committed again.
            EXPECT_EQ(c.staged, ReadFile(live + ".save"));
        }
        EXPECT_FALSE(FileExists(live + ".tmp"));
        EXPECT_FALSE(FileExists(live + ".1704067200.commit"));
        EXPECT_EQ(2u, program->blocks.blocks.count);
    }

    // The previous file cannot be kept (a folder that is not empty holds its name): P and the
    // edit stay.
    const std::string edit = ProgramDoc(kProgA, "New");
    ASSERT_TRUE(WriteFile(live + ".save", edit));
    // A file cannot be renamed over a directory. Unlike missing write permission, this holds for
    // root too, so the case fails the same way whoever runs the tests. The folder's name can be
    // prepared because the wall clock stands still.
    ASSERT_EQ(0, mkdir((live + ".1704067200.commit").c_str(), 0777));
    ASSERT_TRUE(WriteFile(live + ".1704067200.commit/x", "x"));
    CaptureStdout out;
    EXPECT_EQ(-6, LogicsApp_Commit(program));
    EXPECT_NE(std::string::npos, out.Stop().find("could not be kept")) ;
    EXPECT_EQ(original, ReadFile(live));
    EXPECT_EQ(edit, ReadFile(live + ".save"));
    EXPECT_FALSE(FileExists(live + ".tmp"));
    // The old name shows that the program was not reloaded from the edit.
    EXPECT_STREQ("Old", program->name.text);
}

TEST_F(Programs, DeleteKeepsTheFileUnderItsDeleteName) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "P"));
    ASSERT_EQ(0, Load(kProgA));
    LogicsApp* program = Program(kProgA);
    const std::string live = ProgramPath(kProgA);
    const std::string original = ReadFile(live);
    ASSERT_TRUE(WriteFile(live + ".save", "staged"));
    ASSERT_TRUE(WriteFile(live + ".settings", "{}"));

    // P gone from under the program: the rename fails and nothing is lost.
    ASSERT_EQ(0, std::rename(live.c_str(), (live + ".away").c_str()));
    {
        SilenceStdout quiet;
        EXPECT_EQ(-1, LogicsApp_Delete(program));
    }
    // The staged copy is still there and the engine still has the program. Both may go only after
    // the rename has succeeded, otherwise a failed delete would lose the edit.
    EXPECT_EQ("staged", ReadFile(live + ".save"));
    EXPECT_EQ(program, Program(kProgA));
    ASSERT_EQ(0, std::rename((live + ".away").c_str(), live.c_str()));

    CaptureStdout out;
    EXPECT_EQ(0, LogicsApp_Delete(program));
    EXPECT_NE(std::string::npos, out.Stop().find(std::string("LogicsApp_Delete(") + kProgA + "): \"" + live + "\";\r\n"));
    // From here on the test goes by uuid and path and no longer touches the program pointer.
    EXPECT_EQ(nullptr, Program(kProgA));
    EXPECT_FALSE(FileExists(live));
    EXPECT_FALSE(FileExists(live + ".save"));
    EXPECT_EQ(original, ReadFile(live + ".1704067200.delete"));
    // The staged copy goes with the program, but its settings stay on disk.
    EXPECT_TRUE(FileExists(live + ".settings"));
}

TEST_F(Programs, SettingsGiveTheBlocksTheirPersistentValues) {
    // The AND's inversion is a persistent constant: the settings' "data" decide it.
    WriteProgram(kProgA, ProgramDoc(kProgA, "P", 4, "", "", GateBlocks(R"("persistent": {"InvertOutput": true})")));
    ASSERT_EQ(0, Load(kProgA));
    LogicsApp* program = Program(kProgA);
    EXPECT_EQ(nullptr, LogicsApp_GetSettingsData(program));
    // The AND's input is off, so its plain result is 0 and the inversion of the program file turns
    // it into 1.
    LogicsApp_Work(program, 500.0, 1);
    EXPECT_EQ(1, GateOutput(program, 2));

    json_t* settings = JsonParse(R"({"block": [{"uuid": ")" + BlockUuid(2) + R"(", "data": {"InvertOutput": false}}]})");
    {
        SilenceStdout quiet;
        // The settings reach the blocks of the running program and are also written to the
        // ".settings" file, which the next start reads.
        ASSERT_EQ(0, LogicsApp_SetSettingsData(program, settings));
    }
    jansson_free(settings);
    // An output changes only when a pass computes it, so another pass is needed before the new
    // setting shows: without inversion the AND gives 0.
    LogicsApp_Work(program, 501.0, 2);
    EXPECT_EQ(0, GateOutput(program, 2));
    EXPECT_NE(nullptr, LogicsApp_GetBlockSettings(program, BlockUuid(2).c_str()));
    json_t* read = LogicsApp_GetSettingsData(program);
    EXPECT_EQ(R"({"block":[{"uuid":")" + BlockUuid(2) + R"(","data":{"InvertOutput":false}}]})", JsonText(read));
    jansson_free(read);
    EXPECT_NE(std::string::npos, ReadFile(ProgramPath(kProgA) + ".settings").find("\t\"block\": [\n"));

    // The settings file is read with the program at its next load.
    Stop();
    ASSERT_EQ(0, Start());
    program = Program(kProgA);
    ASSERT_NE(nullptr, program);
    LogicsApp_Work(program, 502.0, 1);
    EXPECT_EQ(0, GateOutput(program, 2));
}

TEST_F(Programs, APageProgramRunsUnderItsParent) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "Top", 4, "\"pulseInterval\": 2.5, \"storageInterval\": 30"));
    ASSERT_EQ(0, Load(kProgA));
    LogicsApp* parent = Program(kProgA);
    // A page has its "name" and "block" at the top level, without the "file" member that a program
    // of its own needs.
    json_t* page = JsonParse(R"({"version": 4, "name": "Inner", "block": )" + GateBlocks() + "}");
    json_t* entry = JsonParse("{}");
    LogicsApp* program = nullptr;
    CaptureStdout loading;
    // Neither an engine nor a path is passed. The engine comes from the parent, and so do the
    // pulse and storage intervals, 2.5 and 30, which the page does not set.
    const int loaded = LogicsApp_Initialize(nullptr, nullptr, page, entry, parent, "Inner", &program);
    const std::string printed = loading.Stop();
    ASSERT_EQ(0, loaded) << printed;
    EXPECT_EQ(engine_, program->engine);
    // A page has no task, so no worker pass runs it by itself. The test calls LogicsApp_Work on it
    // directly.
    EXPECT_EQ(nullptr, program->task);
    EXPECT_EQ(nullptr, program->virtualDevice);
    // The page uses the very object it was given, not a copy. The test therefore releases the
    // entry only after the page has been disposed.
    EXPECT_EQ(entry, program->settings);
    EXPECT_DOUBLE_EQ(2.5, program->pulseInterval);
    EXPECT_DOUBLE_EQ(30.0, program->storageInterval);
    EXPECT_STREQ("Top/Inner", LogicsApp_GetFullName(program));
    LogicsApp_Work(program, 500.0, 1);
    EXPECT_EQ(1, GateOutput(program, 2));
    // Both calls serve programs with a settings file. A page gets null and -1, since its settings
    // are the entry handed in when it was made.
    EXPECT_EQ(nullptr, LogicsApp_GetSettingsData(program));
    EXPECT_EQ(-1, LogicsApp_SetSettingsData(program, entry));
    {
        SilenceStdout quiet;
        LogicsApp_Dispose(program);
    }
    jansson_free(entry);
    jansson_free(page);

    // Without a parent a document needs "file".
    json_t* bare = JsonParse(R"({"version": 4, "block": []})");
    SilenceStdout quiet;
    // The same layout that loads as a page is refused with -3 once no parent is given.
    EXPECT_EQ(-3, LogicsApp_Initialize(engine_, nullptr, bare, nullptr, nullptr, nullptr, &program));
    jansson_free(bare);
}

TEST_F(Programs, BlocksAreFoundByIdUuidAndTypeAndName) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "P", 4, "", "",
                                    "[" + BlockJson(1, kNOT, R"("constant": {"Name": "first"})") + "," +
                                        BlockJson(2, kNOT, R"("constant": {"Name": "second"})") + "]"));
    ASSERT_EQ(0, Load(kProgA));
    LogicsApp* program = Program(kProgA);
    LogicsBlock* second = LogicsApp_GetBlock(program, 2);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(second, LogicsApp_GetBlockByUUID(program, BlockUuid(2).c_str()));
    // This lookup returns the block's instance, whereas the lookups by id and uuid return the
    // LogicsBlock around it. Type and name must both match, so asking for an AND called "second"
    // finds nothing.
    EXPECT_EQ(second->instance, LogicsApp_GetBlockByTypeAndName(program, kNOT, "second"));
    EXPECT_EQ(nullptr, LogicsApp_GetBlockByTypeAndName(program, kAND, "second"));
    EXPECT_EQ(nullptr, LogicsApp_GetBlock(program, 3));

    // Block storage through the program, by the block's uuid.
    json_t* value = JsonParse(R"({"kept": 1})");
    {
        SilenceStdout quiet;
        EXPECT_EQ(0, LogicsApp_SetBlockStorage(program, BlockUuid(2).c_str(), value));
        // The uuid becomes a file name under Logics/storage, so text that would lead out of that
        // folder is refused with -1.
        EXPECT_EQ(-1, LogicsApp_SetBlockStorage(program, "../escape", value));
    }
    jansson_free(value);
    SilenceStdout quiet;
    json_t* stored = LogicsApp_GetBlockStorage(program, BlockUuid(2).c_str());
    EXPECT_EQ(R"({"kept":1})", JsonText(stored));
    jansson_free(stored);
    EXPECT_TRUE(FileExists("Logics/storage/" + BlockUuid(2) + ".json"));
}

TEST_F(Programs, SavingNeedsAFolderInThePath) {
    json_t* doc = JsonParse(ProgramDoc(kProgA, "P"));
    LogicsApp* program = nullptr;
    SilenceStdout quiet;
    // Loaded from a document alone, so the program has no file to stage an edit beside, and
    // LogicsApp_SetFileData answers 1. The caller's document is released straight after, while
    // program->json stays usable.
    ASSERT_EQ(0, Logics_LoadApplication(engine_, nullptr, doc, nullptr, nullptr, &program));
    jansson_free(doc);
    EXPECT_EQ(1, LogicsApp_SetFileData(program, program->json, nullptr));
    // A bare file name has no folder part, and LogicsApp_Save refuses it with -6.
    ASSERT_EQ(0, wString_Set(&program->path, "nofolder.wlogic"));
    EXPECT_EQ(-6, LogicsApp_Save(program));
}

}  // namespace
