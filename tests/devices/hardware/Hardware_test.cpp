// The board model against the board simulator over an in-memory link: the settings record and
// the peripherals agreed by save time, values in both directions, the value rotation, and what
// the model does with what a board may send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "devices/hardware/Hardware.h"
#include "network/rozo/wComTransport.h"
#include "tests/devices/hardware/BoardTestUtil.h"

using namespace vz::test;

namespace {

constexpr uint64_t kBoardTime = 1700000000000ull;  // before the test clock's wall time

// A board of three points: a digital input, a digital output and an analog input.
void ThreePoints(BoardSimulator& sim) {
    // Record takes save time, type, channel, direction, name and per-type data in that order, so
    // DO1 is type 3 on channel 1 with direction 2. The order of the Add calls gives the index:
    // peripheral 2 is AIN2.
    sim.Add(Record(kBoardTime, 2, 0, 1, "DI0", DigitalData(0)));
    sim.Add(Record(kBoardTime, 3, 1, 2, "DO1", DigitalData(0)));
    sim.Add(Record(kBoardTime, 5, 2, 1, "AIN2", AnalogInputData(1)));
    // Older than the settings a fresh model stores, so the board's settings do not win by age. Its
    // points still do, because an empty peripheral has save time 0.
    sim.settings.saveTime = kBoardTime;
}

// Encodes through the simulator's BoardSettings rather than the model's own writer, so the bytes
// compared with the model's reader and files come from a second implementation of the record.
std::vector<uint8_t> SettingsBytes(const Hardware_Settings& s) {
    BoardSettings b;
    b.saveTime = s.m_SaveTime;
    b.count = s.m_PeripheralCount;
    b.target = s.m_FirmwareTarget;
    b.release = s.m_FirmwareRelease;
    return BoardEncodeSettings(b);
}

}  // namespace

// Starts a model on an empty store once per role and checks what the start leaves behind. Clock
// and store are made anew in each pass, and the global model is disposed at the end, since the
// next pass could not start while one is in place.
TEST(Hardware, FirstStartStoresADevelopRecordAndThePIOFolder) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    for (int role : {Hardware_Role_Master, Hardware_Role_Slave}) {
        SCOPED_TRACE(role);
        TestClock clock;
        MemoryStore store;
        CaptureStdout out;
        ASSERT_EQ(0, Hardware_InitializeGlobal(role, nullptr, &store.hwfs));
        EXPECT_EQ(1, Hardware_InitializeGlobal(role, nullptr, &store.hwfs)) << "one model";
        const std::string printed = out.Stop();
        EXPECT_NE(std::string::npos,
                  printed.find(role == 1 ? "Hardware: Hardware_Initialize > Master\r\n"
                                         : "Hardware: Hardware_Initialize > Slave\r\n"));
        const std::string file = StoreFile(&store.hwfs, "device");
        // 32 bytes is the fixed size of the record: 1 for the version, 8 for the save time, 2 for
        // the count, 4 for the firmware target and 17 for the release text, whatever the length of
        // the text.
        ASSERT_EQ(32u, file.size());
        BoardSettings s;
        ASSERT_TRUE(BoardDecodeSettings(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &s));
        EXPECT_EQ(clock.Wall(), s.saveTime);
        EXPECT_EQ(0, s.count);
        EXPECT_EQ(role == 1 ? "develop" : "stable", s.release) << "a master always runs the development release";
        EXPECT_GE(HWFS_Open(&store.hwfs, "/PIO", "d"), 0);
        SilenceStdout quiet;
        Hardware_DisposeGlobal();
        EXPECT_EQ(nullptr, g_Hardware);
    }
}

// Writes fail from before the start, so the model cannot store its first settings record. The
// failure passes through three levels with their own numbers: Hardware_Initialize prints -1,
// Hardware_InitializePtr prints -2 and the global call returns -1.
TEST(Hardware, AStoreThatTakesNothingFailsTheStartCleanly) {
    TestClock clock;
    MemoryStore store;
    store.medium.failWrites = true;
    CaptureStdout out;
    EXPECT_EQ(-1, Hardware_InitializeGlobal(Hardware_Role_Master, nullptr, &store.hwfs));
    EXPECT_EQ(nullptr, g_Hardware);
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("Hardware: Hardware_Initialize: -1\r\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Hardware_InitializePtr: -2\r\n")) << printed;
}

TEST(Hardware, SettingsRecordReaderNamesTheFieldThatIsCutShort) {
    Hardware_Settings in{};
    in.m_SaveTime = 0x0102030405060708ull;
    in.m_PeripheralCount = 0x0A0B;
    in.m_FirmwareTarget = 0x11223344;
    std::strcpy(in.m_FirmwareRelease, "stable");
    const std::vector<uint8_t> full = SettingsBytes(in);
    ASSERT_EQ(32u, full.size());
    for (size_t k = 0; k < full.size(); ++k) {
        TestMessage m(8, "Device", std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(k)));
        Hardware_Settings out{};
        // The fields end at bytes 1, 9, 11, 15 and 32, and the result names the first one that is
        // incomplete. With k = 10 the version and the save time are whole but the count has one of
        // its two bytes, so the reader returns -4.
        const int expect = k == 0 ? -1 : k < 9 ? -3 : k < 11 ? -4 : k < 15 ? -5 : -6;
        EXPECT_EQ(expect, Hardware_ReadBuffer(&out, &m.m.buffer)) << k;
    }
    std::vector<uint8_t> v5 = full;
    // A whole record with a foreign version is refused with -2, apart from the -1 for a record
    // without a version byte.
    v5[0] = 5;
    TestMessage wrong(8, "Device", v5);
    Hardware_Settings out{};
    EXPECT_EQ(-2, Hardware_ReadBuffer(&out, &wrong.m.buffer));
    TestMessage ok(8, "Device", full);
    CaptureStdout printed;
    ASSERT_EQ(0, Hardware_ReadBuffer(&out, &ok.m.buffer));
    EXPECT_EQ(
        "READ HARDWARE SETTINGS\r\nVersion: 4\r\nSaveTime: 72623859790382856\r\nPeripherals: 2571\r\n"
        "FW Target: 287454020\r\nFW Release: stable\r\nEND READ HARDWARE SETTINGS\r\n",
        printed.Stop());
    EXPECT_EQ(in.m_SaveTime, out.m_SaveTime);
    EXPECT_EQ(in.m_PeripheralCount, out.m_PeripheralCount);
    EXPECT_EQ(in.m_FirmwareTarget, out.m_FirmwareTarget);
}

// Follows a link from silence to agreement. The settings have to be agreed first, because they
// tell the model how many peripherals to ask for. The last part takes the answers away again to
// measure the repeat of a peripheral request.
TEST(BoardLink, TheBoardSeesDeviceThenOnePeripheralRequestAtATimeAndTheRecordsAreAgreed) {
    BoardLink b;
    ASSERT_EQ(0, b.initResult);
    ThreePoints(b.sim);
    b.sim.answering = false;
    // Silent board: the "Device" request is repeated every 6 s; nothing else is asked meanwhile.
    b.Run(12000);
    const auto silentDevice = b.sim.Requests("Device");
    // In 12000 ms there is room for the request at the start and the one 6000 ms later; the third
    // falls outside the run.
    ASSERT_EQ(2u, silentDevice.size());
    EXPECT_NEAR(6000.0, static_cast<double>(silentDevice[1].at - silentDevice[0].at), 20.0);
    EXPECT_TRUE(b.sim.Requests("Peripheral").empty());
    for (const auto& r : silentDevice) {
        EXPECT_EQ(8u, r.type);
        ASSERT_EQ(32u, r.body.size());
        EXPECT_EQ(4, r.body[0]) << "version";
    }

    b.sim.answering = true;
    ASSERT_TRUE(b.RunUntilSynced());
    Hardware* hw = b.hw();
    EXPECT_EQ(3, hw->m_Settings.m_PeripheralCount) << "the board's count (code 3) was taken";
    ASSERT_EQ(3u, hw->m_Peripherals.count);
    const auto asked = b.sim.Requests("Peripheral");
    ASSERT_EQ(3u, asked.size()) << "one request per peripheral";
    std::vector<uint16_t> order;
    for (const auto& r : asked) {
        // The request body opens with the index, high byte first: 0x00 0x02 gives (0 << 8) | 2 =
        // 2.
        order.push_back(static_cast<uint16_t>((r.body[0] << 8) | r.body[1]));
        EXPECT_EQ(2, r.code) << "the board's records are newer than the empty ones";
    }
    // Sorted because the test wants each index once and leaves the order of asking open.
    std::sort(order.begin(), order.end());
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2}), order);
    for (uint16_t i = 0; i < 3; ++i) {
        Peripheral* p = Hardware_GetPeripheral(hw, i);
        ASSERT_NE(nullptr, p);
        const BoardRecord& r = b.sim.records[i];
        EXPECT_EQ(r.type, p->m_PIO.m_Type);
        EXPECT_EQ(r.channel, p->m_PIO.m_Channel);
        EXPECT_EQ(r.direction, p->m_PIO.m_Direction);
        EXPECT_EQ(r.name, p->m_PIO.m_Name);
        EXPECT_EQ(r.saveTime, p->m_PIO.m_SaveTime);
        const std::string file = StoreFile(&b.store.hwfs, ("/PIO/" + std::to_string(i) + ".pio").c_str());
        EXPECT_EQ(BoardEncodeRecord(r), std::vector<uint8_t>(file.begin(), file.end())) << "stored as the board has it";
    }

    // A second, silent board: one "Peripheral" request in flight at a time, again after its time-out.
    for (LinkedListNode* n = hw->m_Peripherals.first; n; n = n->next)
        static_cast<Peripheral*>(n->item)->m_SyncState = Peripheral_Sync_Needed;
    b.sim.answering = false;
    const size_t before = b.sim.requests.size();
    b.Run(2500);
    std::vector<BoardRequest> late(b.sim.requests.begin() + static_cast<long>(before), b.sim.requests.end());
    // With a time-out of about 1000 ms, requests fall near 0, 1000 and 2000 ms of the 2500 ms run,
    // which makes three; two are accepted for a later first request. Two requests in flight at
    // once would break the gap check below.
    ASSERT_GE(late.size(), 2u);
    ASSERT_LE(late.size(), 3u);
    for (size_t i = 1; i < late.size(); ++i) EXPECT_GE(late[i].at - late[i - 1].at, 980u) << "after the time-out (one pass of 10 ms)";
}

// The board opens the exchange here and the model answers with a code: 0 when it takes the board's
// settings, 1 when the save times are equal, 2 when its own record is newer and 3 when a slave has
// another count. Count and save time are decided apart: a master takes the board's count even when
// it keeps its own save time.
TEST(BoardLink, ADeviceRequestFromTheBoardIsDecidedBySaveTimeAndCount) {
    struct Case {
        const char* what;
        int role;
        int64_t boardAge;   // board save time relative to the model's
        int boardCount;     // relative to the model's count of 2
        int code;
        int countAfter;
        bool takesRecord;   // the board's save time is the model's afterwards
        bool synced;
    } cases[] = {
        {"newer", Hardware_Role_Master, +5, 0, 0, 2, true, true},
        {"equal", Hardware_Role_Master, 0, 0, 1, 2, false, true},
        {"older", Hardware_Role_Master, -5, 0, 2, 2, false, false},
        {"older with more points: the master takes the count", Hardware_Role_Master, -5, +2, 2, 4, false, false},
        {"equal with fewer points", Hardware_Role_Master, 0, -1, 1, 1, false, true},
        {"newer with more points", Hardware_Role_Master, +5, +1, 0, 3, true, true},
        {"slave, other count", Hardware_Role_Slave, +5, +1, 3, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardLink b(c.role);
        ASSERT_EQ(0, b.initResult);
        Hardware* hw = b.hw();
        // A slave is left at the count 0 of its first start, so its case sends 0 + 1 = 1 point.
        // The master gets two real peripherals, so that its list matches its count before the
        // board changes it.
        if (c.role == Hardware_Role_Master) {
            SilenceStdout quiet;
            hw->m_Settings.m_PeripheralCount = 2;
            ASSERT_EQ(0, Hardware_ConfigurePeripherals(hw));
        }
        const uint64_t local = hw->m_Settings.m_SaveTime;
        BoardSettings s;
        s.saveTime = static_cast<uint64_t>(static_cast<int64_t>(local) + c.boardAge);
        s.count = static_cast<uint16_t>(hw->m_Settings.m_PeripheralCount + c.boardCount);
        s.release = "develop";
        BoardAnswer* a = b.sim.SendRequest("Device", BoardEncodeSettings(s));
        ASSERT_NE(nullptr, a);
        // 127 is the code of an answer that has not come yet, so a different value means that the
        // model has replied.
        ASSERT_TRUE(b.RunUntil([&] { return a->code != 127; }, 3000));
        EXPECT_EQ(c.code, a->code);
        EXPECT_EQ(c.code == 2 || c.code == 3 ? 32u : 0u, a->rest.size()) << "the record follows codes 2 and 3";
        if (c.code == 2) {
            BoardSettings back;
            // For the case with two more points the returned record already says 4, so the model
            // changes its count before it builds the answer.
            ASSERT_TRUE(BoardDecodeSettings(a->rest.data(), a->rest.size(), &back));
            EXPECT_EQ(c.countAfter, back.count) << "the answer carries the count taken";
        }
        EXPECT_EQ(c.countAfter, hw->m_Settings.m_PeripheralCount);
        if (c.role == Hardware_Role_Master) {
            EXPECT_EQ(static_cast<uint32_t>(c.countAfter), hw->m_Peripherals.count);
        }
        EXPECT_EQ(c.takesRecord ? s.saveTime : local, hw->m_Settings.m_SaveTime);
        // After codes 2 and 3 the two sides still differ, so m_Synced stays unset; codes 0 and 1
        // set it.
        EXPECT_EQ(c.synced, hw->m_Synced == 1);
    }
}

TEST(BoardLink, AnUnreadableDeviceRequestIsAnsweredMinusTwo) {
    BoardLink b;
    // Version 4 and two of the eight save time bytes: the record reader gives -3 for such a cut,
    // but the board is told -2.
    BoardAnswer* a = b.sim.SendRequest("Device", {4, 0, 0});
    ASSERT_NE(nullptr, a);
    ASSERT_TRUE(b.RunUntil([&] { return a->code != 127; }, 3000));
    EXPECT_EQ(-2, a->code);
    EXPECT_TRUE(a->rest.empty());
}

// A board may claim more peripherals than the model has room for. The count is cut to
// Hardware_MaxPeripherals, the list is built to that length and a warning names the 5000 asked
// for.
TEST(BoardLink, ABoardCountBeyondTheStoreIsCapped) {
    BoardLink b;
    b.sim.settings.count = 5000;
    b.sim.settings.saveTime = kBoardTime;
    b.quiet = false;
    CaptureStdout out;
    // Waits for the settings alone, as no records were added to the simulator for the points it
    // claims.
    ASSERT_TRUE(b.RunUntil([&] { return b.hw()->m_Synced == 1; }, 5000));
    const std::string printed = out.Stop();
    EXPECT_EQ(Hardware_MaxPeripherals, b.hw()->m_Settings.m_PeripheralCount);
    EXPECT_EQ(Hardware_MaxPeripherals, b.hw()->m_Peripherals.count);
    EXPECT_NE(std::string::npos, printed.find("Warning! Hardware: 5000 peripherals are more than the store holds: 123"));
    for (uint16_t i = 0; i < Hardware_MaxPeripherals; ++i) ASSERT_NE(nullptr, Hardware_GetPeripheral(b.hw(), i)) << i;
}

// Calls the handler for the answer to the model's own "Device" request directly, without a link.
// The first byte of the answer is a signed code; with 2 and 3 the board's record follows and
// replaces the model's settings.
TEST(HardwareDevice, TheAnswerToDeviceIsTakenByItsCode) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    Hardware_Settings board{};
    board.m_SaveTime = kBoardTime;
    board.m_PeripheralCount = 2;
    board.m_FirmwareTarget = 7;
    std::strcpy(board.m_FirmwareRelease, "beta");
    const std::vector<uint8_t> record = SettingsBytes(board);
    struct Case {
        std::vector<uint8_t> answer;
        // 6 delivers an answer and 10 reports the time-out; with 10 the body does not count, so
        // even {0} leaves the model unsynced.
        int event;
        // 1 means the answer was dealt with, which includes an error and an unknown code; 0 is for
        // a cut record, an empty answer and the time-out.
        int result;
        bool synced;
        bool adopted;
        const char* line;
    } cases[] = {
        {{0}, 6, 1, true, false, "Hardware: Sync device response: OK\r\n"},
        {{1}, 6, 1, true, false, "Hardware: Sync device response: No change\r\n"},
        {Cat({2}, record), 6, 1, true, true, "Hardware: Sync device response: 2\r\n"},
        {Cat({3}, record), 6, 1, true, true, "Hardware: Sync device response: 3\r\n"},
        {{2, 4, 0}, 6, 0, false, false, "Hardware: Sync device response: 2\r\n"},
        {{0xFF}, 6, 1, false, false, "Hardware: Sync device response error: -1\r\n"},
        {{9}, 6, 1, false, false, "Hardware: Sync device response unknown code: 9\r\n"},
        {{}, 6, 0, false, false, ""},
        {{0}, 10, 0, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TestClock clock;
        MemoryStore store;
        Hardware* hw = nullptr;
        {
            // The block ends this silence before the capture below begins, so the two do not hold
            // stdout at the same time.
            SilenceStdout quiet;
            ASSERT_EQ(0, Hardware_InitializePtr(Hardware_Role_Master, nullptr, &store.hwfs, &hw));
        }
        const uint64_t local = hw->m_Settings.m_SaveTime;
        TestMessage answer(9, "Device", c.answer);
        CaptureStdout out;
        EXPECT_EQ(c.result, Hardware_Sync_Device_Callback(hw, c.event, nullptr, &answer.m, 0));
        const std::string printed = out.Stop();
        EXPECT_NE(std::string::npos, printed.find(c.line)) << printed;
        EXPECT_EQ(c.synced, hw->m_Synced == 1);
        // kBoardTime is older than the local save time, and the record is adopted all the same:
        // the code decides here, with no second comparison of save times.
        EXPECT_EQ(c.adopted ? kBoardTime : local, hw->m_Settings.m_SaveTime);
        if (c.adopted) {
            EXPECT_STREQ("beta", hw->m_Settings.m_FirmwareRelease);
            EXPECT_EQ(2u, hw->m_Peripherals.count) << "the list follows the count";
            const std::string file = StoreFile(&store.hwfs, "device");
            EXPECT_EQ(record, std::vector<uint8_t>(file.begin(), file.end())) << "stored without a new save time";
        }
        SilenceStdout quiet;
        Hardware_DisposePtr(&hw);
    }
}

// Checks the state one peripheral is left in: Done ends the exchange, Needed puts the request back
// in line and InFlight waits for a further event. A change made here while the request was under
// way must win over the answer, or the newer local record would be lost.
TEST(HardwarePeripheral, TheAnswerToPeripheralIsTakenByItsCode) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    const std::vector<uint8_t> boardRecord = BoardEncodeRecord(Record(kBoardTime, 5, 7, 1, "AIN7", AnalogInputData(2)));
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        int event;
        bool changedMeanwhile;
        int state;
        bool adopted;
    } cases[] = {
        {"OK", {0}, 6, false, Peripheral_Sync_Done, false},
        {"no change", {1}, 6, false, Peripheral_Sync_Done, false},
        {"error", {0xFE}, 6, false, Peripheral_Sync_Needed, false},
        {"board newer", Cat({2}, boardRecord), 6, false, Peripheral_Sync_Done, true},
        {"board record of no known type", Cat({2}, BoardEncodeRecord(Record(kBoardTime, 12, 0, 1, "X"))), 6, false,
         Peripheral_Sync_Needed, false},
        {"changed here meanwhile: OK is not the end", {0}, 6, true, Peripheral_Sync_Needed, false},
        {"changed here meanwhile: the board's is not taken", Cat({2}, boardRecord), 6, true, Peripheral_Sync_Needed,
         false},
        {"unknown code: waits for the end", {5}, 6, false, Peripheral_Sync_InFlight, false},
        {"time-out", {}, 10, false, Peripheral_Sync_Needed, false},
        {"finished unanswered", {}, 12, false, Peripheral_Sync_Needed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestClock clock;
        TestBoard board(1);
        Peripheral* p = board.Get(0);
        ASSERT_NE(nullptr, p);
        p->m_SyncState = Peripheral_Sync_InFlight;
        // m_SyncSaveTime holds the save time the request was sent with. The handler can tell a
        // later local change by the difference, which the next line makes: with 10 more in
        // m_SaveTime even code 0 leads back to Needed.
        p->m_SyncSaveTime = p->m_PIO.m_SaveTime;
        if (c.changedMeanwhile) p->m_PIO.m_SaveTime += 10;
        TestMessage answer(9, "Peripheral", c.answer);
        SilenceStdout quiet;
        (void)Peripheral_Sync_Callback(p, c.event, nullptr, &answer.m, 0);
        EXPECT_EQ(c.state, p->m_SyncState);
        EXPECT_EQ(c.adopted, p->m_PIO.m_Type == 5);
        if (c.adopted) {
            ASSERT_NE(nullptr, p->m_TypeRecord);
            // The per-type data travels behind the name in the same record and has to land in the
            // new type record: mode 2 from AnalogInputData(2).
            EXPECT_EQ(2, static_cast<Peripheral_AnalogInput*>(p->m_TypeRecord)->m_Mode);
            const std::string file = StoreFile(&board.store.hwfs, "/PIO/0.pio");
            EXPECT_EQ(boardRecord, std::vector<uint8_t>(file.begin(), file.end()));
        }
    }
}

// The board offers its record of peripheral 2 and the model answers by save time, sending its own
// record along with code 2. The cases build on each other, so their order matters: the older one
// expects the name AIN2, which the newer one replaces with AIN2b.
TEST(BoardLink, APeripheralRequestFromTheBoardIsDecidedBySaveTime) {
    BoardLink b;
    ThreePoints(b.sim);
    ASSERT_TRUE(b.RunUntilSynced());
    Peripheral* p = Hardware_GetPeripheral(b.hw(), 2);
    const struct {
        const char* what;
        int64_t age;
        uint8_t type;
        int code;
    } cases[] = {
        {"equal", 0, 5, 1},
        {"older", -1, 5, 2},
        {"newer", +1, 5, 0},
        {"newer, of no known type: not answered", +2, 11, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The age counts from the present save time. After the newer case has moved it to
        // kBoardTime + 1, the last case offers kBoardTime + 3 and is refused for its type 11, in
        // spite of being newer.
        BoardRecord r = Record(static_cast<uint64_t>(static_cast<int64_t>(p->m_PIO.m_SaveTime) + c.age), c.type, 2, 1,
                               "AIN2b", AnalogInputData(6));
        const uint64_t before = p->m_PIO.m_SaveTime;
        BoardAnswer* a = b.sim.SendRequest("Peripheral", Cat({0, 2}, BoardEncodeRecord(r)));
        ASSERT_NE(nullptr, a);
        // An unanswered request keeps code 127, so finished is the other way out of the wait.
        b.RunUntil([&] { return a->code != 127 || a->finished; }, 3000);
        EXPECT_EQ(c.code, a->code);
        if (c.code == 2) {
            BoardRecord back;
            ASSERT_TRUE(BoardDecodeRecord(a->rest.data(), a->rest.size(), &back));
            EXPECT_EQ(before, back.saveTime);
            EXPECT_EQ("AIN2", back.name);
        }
        EXPECT_EQ(c.code == 0 ? r.saveTime : before, p->m_PIO.m_SaveTime);
        if (c.code == 0) {
            EXPECT_STREQ("AIN2b", p->m_PIO.m_Name);
            EXPECT_EQ(6, static_cast<Peripheral_AnalogInput*>(p->m_TypeRecord)->m_Mode);
        }
    }
    // An index the model does not have is not answered either.
    BoardAnswer* a = b.sim.SendRequest("Peripheral", Cat({0, 9}, BoardEncodeRecord(Record(kBoardTime, 2, 0, 1, "X"))));
    b.RunUntil([&] { return a->finished; }, 3000);
    EXPECT_EQ(127, a->code);
}

// Follows a value from the board: it lands in m_ReceivedValue, and for an input it is also copied
// to m_SetValue, from where the rotation sends it back. The output and the clock keep their set
// value, since a copy would overwrite what the model has to send.
TEST(BoardLink, ValuesFromTheBoardAreStoredAndInputsAreSentBack) {
    BoardLink b;
    ThreePoints(b.sim);
    b.sim.Add(Record(kBoardTime, 10, 0, 1, "INT/RTC", {1, 0, 0}));
    b.sim.settings.saveTime = kBoardTime;
    ASSERT_TRUE(b.RunUntilSynced());
    Hardware* hw = b.hw();
    const struct {
        uint16_t index;
        ComValue value;
        bool echoed;  // copied into the set value and due at once
    } cases[] = {
        {0, BoolValue(true), true},                // an input
        {1, BoolValue(true), false},               // an output's feedback
        {2, FloatValue(1194.0f), true},            // an input
        {3, UI64Value(kBoardTime + 5), false},     // the clock is never echoed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        Peripheral* p = Hardware_GetPeripheral(hw, c.index);
        const ComValue before = p->m_SetValue;
        ASSERT_TRUE(b.sim.SendValue(c.index, c.value));
        ASSERT_TRUE(b.RunUntil([&] { return ComValue_Compare(&p->m_ReceivedValue, &c.value) == 0; }, 2000));
        // ComValue_Compare gives 0 for equal values, so 1 is expected where the set value must
        // differ from the one received.
        EXPECT_EQ(c.echoed ? 0 : 1, ComValue_Compare(&p->m_SetValue, &c.value));
        if (!c.echoed) {
            EXPECT_EQ(0, ComValue_Compare(&p->m_SetValue, &before));
        }
    }
    // The echoed input goes back to the board.
    const ComValue on = BoolValue(true);
    ASSERT_TRUE(b.RunUntil(
        [&] {
            for (const auto& v : b.sim.Values(0))
                if (ComValue_Compare(&v.value, &on) == 0) return true;
            return false;
        },
        1000));

    // Straight into the handler: an unknown index and a cut value are not taken; an equal value
    // is taken without a copy.
    TestMessage unknown(5, nullptr, Cat({0, 77}, {9, 1}));
    // The body of a value message is a two-byte index, a type byte and the value. Here the index
    // is 77 and the model has four peripherals; in the cut message nothing follows the type byte
    // 9.
    EXPECT_EQ(0, Hardware_MessageReceived(hw, &unknown.m, b.Now()));
    TestMessage cut(5, nullptr, {0, 0, 9});
    EXPECT_EQ(0, Hardware_MessageReceived(hw, &cut.m, b.Now()));
    Peripheral* in = Hardware_GetPeripheral(hw, 0);
    // 777 is a marker: a value taken as new would be copied to the set value and make the
    // peripheral due, which changes m_ResendTime.
    in->m_ResendTime = 777;
    TestMessage same(5, nullptr, {0, 0, 9, 1});
    EXPECT_EQ(1, Hardware_MessageReceived(hw, &same.m, b.Now()));
    EXPECT_EQ(777u, in->m_ResendTime) << "an equal value changes nothing";
    TestMessage other(5, "Other", {});
    EXPECT_EQ(0, Hardware_MessageReceived(hw, &other.m, b.Now()));
    // The value differs from the stored one and the index exists, so the session ID is the one
    // thing that keeps it out.
    TestMessage boot(5, nullptr, {0, 0, 9, 0});
    (void)ComValue_SetString(&boot.m.sessionID, "VOZ-BTL", 0);
    EXPECT_EQ(0, Hardware_MessageReceived(hw, &boot.m, b.Now())) << "the boot loader's channel is not a value";
}

// The rotation goes round the peripherals and sends those whose resend time has come; a send puts
// that time ten seconds on, and a new set value makes the peripheral due at once.
TEST(BoardLink, EachPeripheralIsSentEveryTenSecondsAndASetValueAtOnce) {
    BoardLink b;
    ThreePoints(b.sim);
    ASSERT_TRUE(b.RunUntilSynced());
    // 25 s hold a first send and repeats after 10 and 20 s, hence at least three values per
    // peripheral.
    b.Run(25000);
    for (uint16_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto v = b.sim.Values(i);
        ASSERT_GE(v.size(), 3u);
        for (size_t k = 1; k < v.size(); ++k) {
            const uint64_t gap = v[k].at - v[k - 1].at;
            EXPECT_GE(gap, 10000u);
            EXPECT_LE(gap, 10100u);
        }
    }
    // A new set value goes out at the next turn of the rotation, whatever the ten seconds say.
    Peripheral* out = Hardware_GetPeripheral(b.hw(), 1);
    const ComValue on = BoolValue(true);
    const size_t sent = b.sim.Values(1).size();
    ASSERT_EQ(0, Peripheral_SetValue(out, &on));
    const uint64_t at = b.Now();
    ASSERT_TRUE(b.RunUntil([&] { return b.sim.Values(1).size() > sent; }, 500));
    EXPECT_LE(b.Now() - at, 100u) << "within one rotation";
    EXPECT_EQ(0, ComValue_Compare(&b.sim.Values(1).back().value, &on));
}

TEST(BoardLink, TheClockIsSentOnceWhenSetAndNeverRepeated) {
    BoardLink b;
    b.sim.Add(Record(kBoardTime, 10, 0, 1, "INT/RTC", {1, 0, 0}));
    b.sim.settings.saveTime = kBoardTime;
    ASSERT_TRUE(b.RunUntilSynced());
    b.Run(1000);
    Peripheral* rtc = Hardware_SearchPeripheralByName(b.hw(), "INT/RTC");
    ASSERT_NE(nullptr, rtc);
    const ComValue time = UI64Value(kBoardTime + 123456);
    ASSERT_EQ(0, Peripheral_SetValue(rtc, &time));
    // 35 s would hold three repeats at the normal ten-second rate, so a count of one shows that
    // the clock is left out of them.
    b.Run(35000);
    size_t carrying = 0;
    for (const auto& v : b.sim.Values(0)) carrying += ComValue_Compare(&v.value, &time) == 0 ? 1 : 0;
    EXPECT_EQ(1u, carrying) << "a clock value is right only when it is sent";
}

// The board cuts five points to two, which removes indexes 2, 3 and 4 while 4 has an owner and 2
// has a request in flight. A removed peripheral with an owner is detached and lives until the
// owner lets go, and the model must drop its own pointers to those that went.
TEST(BoardLink, FewerPointsFromTheBoardFreeNothingAHolderOrTheLinkStillUses) {
    BoardLink b;
    for (int i = 0; i < 5; ++i) b.sim.Add(Record(kBoardTime, 2, static_cast<uint8_t>(i), 1, "DI" + std::to_string(i)));
    b.sim.settings.saveTime = kBoardTime;
    ASSERT_TRUE(b.RunUntilSynced());
    b.Run(12000);  // the rotation has moved peripherals around the list
    Hardware* hw = b.hw();
    int holder = 0;
    Peripheral* held = Hardware_GetPeripheral(hw, 4);
    ASSERT_EQ(0, Peripheral_TakeOwnership(held, nullptr, &holder));
    // The cursor on a peripheral that goes, and a synchronisation in flight for another that goes.
    hw->m_Cursor = nullptr;
    for (LinkedListNode* n = hw->m_Peripherals.first; n; n = n->next)
        if (static_cast<Peripheral*>(n->item)->m_Index == 3) hw->m_Cursor = n;
    ASSERT_NE(nullptr, hw->m_Cursor);
    Peripheral* flying = Hardware_GetPeripheral(hw, 2);
    // Marking it as needed while the board is silent gets a request out and leaves it open, so
    // m_SyncPeripheral points to a peripheral that is about to go.
    flying->m_SyncState = Peripheral_Sync_Needed;
    b.sim.answering = false;
    ASSERT_TRUE(b.RunUntil([&] { return hw->m_SyncPeripheral == flying; }, 1000));

    BoardSettings fewer = b.sim.settings;
    fewer.count = 2;
    // One more than the model's save time makes the board's settings newer, which leads to code 0.
    fewer.saveTime = hw->m_Settings.m_SaveTime + 1;
    b.sim.answering = true;
    BoardAnswer* a = b.sim.SendRequest("Device", BoardEncodeSettings(fewer));
    ASSERT_TRUE(b.RunUntil([&] { return a->code != 127; }, 2000));
    EXPECT_EQ(0, a->code);
    EXPECT_EQ(2u, hw->m_Peripherals.count);
    EXPECT_NE(nullptr, Hardware_GetPeripheral(hw, 0));
    EXPECT_NE(nullptr, Hardware_GetPeripheral(hw, 1)) << "the highest indexes go, whatever the list order";
    // A pointer left here would lead the late answer to a peripheral that is gone.
    EXPECT_EQ(nullptr, hw->m_SyncPeripheral);
    EXPECT_EQ(1, Peripheral_IsDetached(held)) << "held: detached, not freed";
    EXPECT_EQ(4, held->m_Index);
    b.Run(15000);  // the rotation and a late answer run over what is left
    EXPECT_GE(b.sim.Values(0).size(), 1u);
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(held, nullptr, &holder));  // frees it

    // More points again: the indexes are made again from where the list ends.
    BoardSettings more = fewer;
    more.count = 4;
    // Newer again by one, so the model takes the time along with the count of 4; 0 and 1 are still
    // there, and 2 and 3 have to be created.
    more.saveTime += 1;
    a = b.sim.SendRequest("Device", BoardEncodeSettings(more));
    ASSERT_TRUE(b.RunUntil([&] { return a->code != 127; }, 2000));
    for (uint16_t i = 0; i < 4; ++i) EXPECT_NE(nullptr, Hardware_GetPeripheral(hw, i)) << i;
}

// An owner may outlive the model. Disposal detaches the held peripheral instead of freeing it, so
// its name, its type record and the pointer back from that record stay usable until the owner
// releases it.
TEST(BoardLink, DisposingTheModelLeavesHeldPeripheralsValid) {
    BoardLink b;
    ThreePoints(b.sim);
    ASSERT_TRUE(b.RunUntilSynced());
    int holder = 0;
    Peripheral* held = Hardware_GetPeripheral(b.hw(), 2);
    ASSERT_EQ(0, Peripheral_TakeOwnership(held, nullptr, &holder));
    const ComValue v = FloatValue(3.5f);
    ASSERT_TRUE(b.sim.SendValue(2, v));
    ASSERT_TRUE(b.RunUntil([&] { return ComValue_Compare(&held->m_ReceivedValue, &v) == 0; }, 2000));
    {
        SilenceStdout quiet;
        Hardware_DisposeGlobal();
    }
    EXPECT_EQ(nullptr, b.link.m_FuncOut.user) << "the link no longer reaches the layers that are gone";
    EXPECT_EQ(1, Peripheral_IsDetached(held));
    EXPECT_STREQ("AIN2", held->m_PIO.m_Name);
    ASSERT_NE(nullptr, held->m_TypeRecord);
    EXPECT_EQ(held, static_cast<Peripheral_AnalogInput*>(held->m_TypeRecord)->m_Peripheral);
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(held, nullptr, &holder));
}
