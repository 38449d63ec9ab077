// The "Hardware" App: started by the App registry on a pseudo-terminal as the board's line, with
// the board simulator on the other side; the store file, a start that cannot make the model, a
// switched-off line, stop and start again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/VivaZudizovaza.h"
#include "core/Args.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "devices/hardware/Hardware.h"
#include "devices/hardware/HardwareVAPP.h"
#include "network/apps/Apps.h"
#include "tests/devices/hardware/BoardTestUtil.h"

using namespace vz::test;

namespace {

// The services the App runs on, a board line on a pseudo-terminal and the board behind it.
class AppFixture {
public:
    explicit AppFixture(const char* line = nullptr) {
        Args_Dispose();
        // A null line selects the slave end of the pseudo-terminal, which the App opens by its
        // path; a given string is used as it is. The board simulator gets the master end below.
        path_ = line ? line : (pty.Ok() ? ttyname(pty.slave) : "");
        EXPECT_EQ(0, Args_Add("board_serial", path_.c_str()));
        // A speed every platform's pseudo-terminals carry.
        EXPECT_EQ(0, Args_Add("board_baud", "38400"));
        SilenceStdout quiet;
        EXPECT_EQ(0, StateMachineWorker_Initialize());
        EXPECT_EQ(0, Scheduler_Initialize());
        EXPECT_EQ(0, Apps_InitializeGlobal());
        stream.fd = pty.master;
    }
    // Runs before the members are destroyed, so the App closes its line and store while the
    // pseudo-terminal and the working directory still exist. The order is the reverse of the
    // constructor's.
    ~AppFixture() {
        SilenceStdout quiet;
        HardwareVAPP_Dispose();
        Apps_DisposeGlobal();
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        Args_Dispose();
    }
    AppFixture(const AppFixture&) = delete;
    AppFixture& operator=(const AppFixture&) = delete;

    // Gives null when the registry does not hold the App, so a test can assert on it before using
    // it.
    App* app() {
        App* a = nullptr;
        return Apps_Get(HardwareVAPP_AppUUID, &a) == 0 ? a : nullptr;
    }
    // One step of the whole system: time moves on, the App's side works, then the board. With the
    // board last, it can answer in the same pass what the App has just sent, and the App sees the
    // answer in the next one.
    void Pass() {
        clock.Advance(10);
        {
            SilenceStdout quiet;
            StateMachineWorker_Work(nullptr);
        }
        sim.Work(clock.Monotonic());
    }
    // The condition is tested before each pass, so one that already holds costs no pass. The limit
    // makes a condition that is never met fail the test instead of hanging it.
    bool PassUntil(const std::function<bool()>& done, int passes) {
        for (int i = 0; i < passes && !done(); ++i) Pass();
        return done();
    }

    // The order matters: members are destroyed from the bottom up, so the directory goes after
    // everything that may use files in it, and sim, which keeps a pointer to stream, goes before
    // stream.
    TempWorkDir dir;
    TestClock clock;
    PtyPair pty;
    FdStream stream;
    BoardSimulator sim{&stream, FdStream::Read, FdStream::Write};

private:
    std::string path_;
};

std::string Head(const std::string& file, size_t n) { return ReadFile(file).substr(0, n); }

}  // namespace

TEST(HardwareVAPP, StartsOnTheBoardLineWithAFullStoreAndStopsAndStartsAgain) {
    AppFixture f;
    ASSERT_TRUE(f.pty.Ok());
    // The record exists on the board and not in the new store, so a peripheral count of 1 later on
    // proves that it came over the line.
    f.sim.Add(Record(1700000000000ull, 2, 0, 1, "DI0", DigitalData(0)));
    f.sim.settings.saveTime = 1700000000000ull;
    ASSERT_EQ(0, HardwareVAPP_Initialize());
    // A second call is reported as 1 and leaves the App registered.
    EXPECT_EQ(1, HardwareVAPP_Initialize());
    App* app = f.app();
    ASSERT_NE(nullptr, app);
    EXPECT_STREQ("Hardware", app->name);
    EXPECT_STREQ("5807222", app->icon);
    EXPECT_EQ(1, app->enabled);

    CaptureStdout out;
    // Drives the worker without the simulator, so the model must appear without any answer from
    // the board. Pass() would not do here, because it silences the output that is being captured.
    for (int i = 0; i < 10 && !g_Hardware; ++i) {
        f.clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    const std::string printed = out.Stop();
    ASSERT_NE(nullptr, g_Hardware) << printed;
    EXPECT_NE(std::string::npos, printed.find("HardwareVAPP_Start();\r"));
    const std::string store = ReadFile("hardware.dat");
    ASSERT_EQ(32768u, store.size()) << "filled to its full size";
    // The \x01 escape ends at the V, which is not a hex digit, so the literal is eight bytes long.
    EXPECT_EQ(std::string("\x56\x43\x60\x01VORE", 8), store.substr(0, 8));

    // Over the line: the board is asked and agrees its records with the controller.
    ASSERT_TRUE(f.PassUntil([] { return g_Hardware->m_Synced && g_Hardware->m_Peripherals.count == 1; }, 2000));
    Peripheral* p = Hardware_GetPeripheral(g_Hardware, 0);
    // The model being synced does not yet mean that this peripheral is; its own state is waited
    // for separately.
    ASSERT_TRUE(f.PassUntil([&] { return p->m_SyncState == Peripheral_Sync_Done; }, 500));
    ASSERT_FALSE(f.sim.Requests("Device").empty());
    EXPECT_EQ(32u, f.sim.Requests("Device")[0].body.size());
    EXPECT_STREQ("DI0", p->m_PIO.m_Name);

    // Stopped: the model goes, a held peripheral stays valid, the line is closed.
    int holder = 0;
    // The address of holder identifies the owner, and the same address is given at the release.
    // This ownership is what lets p be read after the model is gone.
    ASSERT_EQ(0, Peripheral_TakeOwnership(p, nullptr, &holder));
    // Disabling returns before the App has stopped; the stop itself happens in the worker passes
    // below, which is why they are captured.
    ASSERT_EQ(0, App_Disable(app));
    CaptureStdout stop;
    for (int i = 0; i < 10 && g_Hardware; ++i) {
        f.clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    EXPECT_NE(std::string::npos, stop.Stop().find("HardwareVAPP_Stop();\r"));
    EXPECT_EQ(nullptr, g_Hardware);
    EXPECT_EQ(1, Peripheral_IsDetached(p));
    EXPECT_STREQ("DI0", p->m_PIO.m_Name);
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(p, nullptr, &holder));
    // The App object outlives the stop, so its closed descriptor can still be checked.
    EXPECT_EQ(-1, g_HardwareVAPP->m_Serial.m_FD);

    // Started again: the store is opened again and the record is there before the board is asked.
    ASSERT_EQ(0, App_Enable(app));
    ASSERT_TRUE(f.PassUntil([] { return g_Hardware != nullptr; }, 20));
    ASSERT_EQ(1u, g_Hardware->m_Peripherals.count);
    EXPECT_STREQ("DI0", Hardware_GetPeripheral(g_Hardware, 0)->m_PIO.m_Name);
    // The simulator keeps the requests from before the stop, so their count is taken first and the
    // wait is for one more.
    const size_t asked = f.sim.Requests("Device").size();
    ASSERT_TRUE(f.PassUntil([&] { return f.sim.Requests("Device").size() > asked; }, 3000));
    EXPECT_EQ(1, f.sim.Requests("Device").back().code) << "nothing changed meanwhile";
}

TEST(HardwareVAPP, AShortStoreIsFilledAndADamagedOneIsLeftAloneAndFailsTheStart) {
    {
        // The first fixture lives in its own scope because both set up and dispose the same global
        // services, and its teardown must come before the next setup.
        AppFixture f;
        ASSERT_TRUE(WriteFile("hardware.dat", std::string(100, '\0')));
        ASSERT_EQ(0, HardwareVAPP_Initialize());
        ASSERT_TRUE(f.PassUntil([] { return g_Hardware != nullptr; }, 10));
        EXPECT_EQ(32768u, ReadFile("hardware.dat").size());
        EXPECT_EQ(std::string("\x56\x43", 2), Head("hardware.dat", 2));
    }
    AppFixture f;
    // A store that holds records behind a damaged start block.
    {
        MemoryStore memory;
        SilenceStdout quiet;
        // Built in memory with the real file system code, so that apart from the byte flipped
        // below the image is a valid store with a folder and a 32-byte file.
        ASSERT_EQ(0, HWFS_MakeDir(&memory.hwfs, "/PIO"));
        const int fd = HWFS_Open(&memory.hwfs, "device", "w");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, HWFS_Write(&memory.hwfs, fd, "0123456789012345678901234567890123", 32));
        HWFS_Close(&memory.hwfs, fd);
        // Byte 5 is in the start block's payload, the O of "VORE": 0x4F becomes 0xB0. Magic and
        // flags stay intact, so the block does not look like one never written.
        memory.medium.bytes[5] ^= 0xFF;
        ASSERT_TRUE(WriteFile("hardware.dat", std::string(memory.medium.bytes.begin(), memory.medium.bytes.end())));
    }
    const std::string before = ReadFile("hardware.dat");
    ASSERT_EQ(0, HardwareVAPP_Initialize());
    CaptureStdout out;
    // Has no early exit, so that the store is compared after repeated passes and not just after
    // the first failure.
    for (int i = 0; i < 10; ++i) {
        f.clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    const std::string printed = out.Stop();
    EXPECT_EQ(nullptr, g_Hardware);
    EXPECT_NE(std::string::npos, printed.find("Hardware_InitializeGlobal: the board model could not be made")) << printed;
    EXPECT_EQ(0, f.app()->started) << "tried again later";
    EXPECT_EQ(before, ReadFile("hardware.dat")) << "records are never formatted away";
    // A failed start gives back what it had opened, both the line and the store file, so a later
    // attempt begins from a closed state.
    EXPECT_EQ(-1, g_HardwareVAPP->m_Serial.m_FD);
    EXPECT_EQ(nullptr, g_HardwareVAPP->m_File.file);
}

TEST(HardwareVAPP, AnEmptyBoardLineSwitchesTheLinkOffAndSaysSoOnce) {
    AppFixture f("");
    ASSERT_EQ(0, HardwareVAPP_Initialize());
    CaptureStdout out;
    // Three rounds follow, enabled, disabled and enabled again, under one capture, so a warning
    // repeated by the second start would be found.
    for (int i = 0; i < 10; ++i) {
        f.clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    ASSERT_EQ(0, App_Disable(f.app()));
    for (int i = 0; i < 10; ++i) {
        f.clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    ASSERT_EQ(0, App_Enable(f.app()));
    for (int i = 0; i < 10; ++i) {
        f.clock.Advance(10);
        StateMachineWorker_Work(nullptr);
    }
    const std::string printed = out.Stop();
    const std::string warning = "Warning! No I/O board line (setting board_serial is empty): the board link is off\r\n";
    const size_t first = printed.find(warning);
    ASSERT_NE(std::string::npos, first) << printed;
    // Searching from one past the first match finds a second copy if there is one.
    EXPECT_EQ(std::string::npos, printed.find(warning, first + 1));
    EXPECT_EQ(nullptr, g_Hardware);
    // A switched-off link counts as a successful start, unlike a model that could not be made,
    // which leaves started at 0. No model and no store file are made.
    EXPECT_EQ(1, f.app()->started);
    EXPECT_FALSE(FileExists("hardware.dat"));
}

TEST(HardwareVAPP, TheControllerAppRegistersItAndReleasesItAtItsStop) {
    TempWorkDir dir;
    TestClock clock;
    {
        SilenceStdout quiet;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Apps_InitializeGlobal());
    }
    CaptureStdout out;
    // No worker pass is run in this test, so the App is registered but not started, and neither a
    // line nor the scheduler is needed.
    EXPECT_EQ(0, VivaZudizovaza_Start(nullptr));
    EXPECT_NE(std::string::npos, out.Stop().find("HardwareVAPP_Initialize: 0\r\n"));
    App* app = nullptr;
    EXPECT_EQ(0, Apps_Get(HardwareVAPP_AppUUID, &app));
    ASSERT_NE(nullptr, g_HardwareVAPP);
    EXPECT_EQ(app, g_HardwareVAPP->m_App);
    EXPECT_EQ(0, VivaZudizovaza_Stop(nullptr));
    EXPECT_EQ(nullptr, g_HardwareVAPP);
    // 1 means not found. The app pointer from before the stop is not dereferenced again.
    EXPECT_EQ(1, Apps_Get(HardwareVAPP_AppUUID, &app)) << "out of the registry";
    SilenceStdout quiet;
    Apps_DisposeGlobal();
    StateMachineWorker_Dispose();
}

TEST(HardwareVAPP, TheStoreAdaptersMoveWholeBlocksOrFail) {
    TempWorkDir dir;
    FileEEPROM file;
    // Expects 1, not 0, where no store file exists yet; the format then gives it its full size
    // before blocks are written.
    ASSERT_EQ(1, FileEEPROM_Initialize(&file, "hardware.dat"));
    ASSERT_EQ(0, FileEEPROM_Format(&file, 0, HardwareVAPP_StoreSize));
    const std::string data(64, 'd');
    const std::string entry(64, 'e');
    const uint32_t dataAt = 100 * 64, tableAt = 5 * 64;
    ASSERT_EQ(0, _FileEEPROM_Write(&file, dataAt, reinterpret_cast<const uint8_t*>(data.data()), 64));
    ASSERT_EQ(0, _FileEEPROM_Write(&file, tableAt, reinterpret_cast<const uint8_t*>(entry.data()), 64));
    // Written right behind the data block, so a write that strayed over its 64 bytes would show up
    // in one of the two neighbours.
    ASSERT_EQ(0, _FileEEPROM_Write(&file, dataAt + 64, reinterpret_cast<const uint8_t*>(entry.data()), 64));
    // Read through a separate handle while the store is still open, so the writes must have
    // reached the file without waiting for the dispose.
    const std::string disk = ReadFile("hardware.dat");
    EXPECT_EQ(data, disk.substr(dataAt, 64));
    EXPECT_EQ(entry, disk.substr(tableAt, 64));
    uint8_t back[64];
    ASSERT_EQ(0, _FileEEPROM_Read(&file, dataAt, back, 64));
    EXPECT_EQ(data, std::string(reinterpret_cast<char*>(back), 64));
    // Just 32 of the 64 bytes exist at this address; the read fails as a whole and does not report
    // a short count.
    EXPECT_EQ(-1, _FileEEPROM_Read(&file, HardwareVAPP_StoreSize - 32, back, 64)) << "a block cut by the end";
    FileEEPROM_Dispose(&file);
    EXPECT_EQ(-1, _FileEEPROM_Write(&file, 0, back, 64)) << "a closed store";
    EXPECT_EQ(-1, _FileEEPROM_Read(&file, 0, back, 64));
}
