// Peripherals of the board model: their record forms, per-type data, owner token, values, and
// their files in the board store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/util/Buffer.h"
#include "devices/hardware/Hardware.h"
#include "devices/hardware/Peripheral.h"
#include "tests/devices/hardware/BoardTestUtil.h"

using namespace vz::test;

namespace {

// Wraps a byte vector in a Buffer that reads it from the start. buffer refers to data's storage,
// so a Bytes must not be copied and has to live as long as the reads from it.
struct Bytes {
    std::vector<uint8_t> data;
    Buffer buffer{};
    explicit Bytes(std::vector<uint8_t> d) : data(std::move(d)) {
        // With one byte of spare capacity an empty vector has storage too, so Buffer_Set gets a
        // real address. The write position is then moved on by the number of real bytes, which is
        // what a reader can take.
        data.reserve(data.size() + 1);
        (void)Buffer_Set(&buffer, data.data(), static_cast<uint32_t>(data.capacity()));
        (void)Buffer_ForwardWrite(&buffer, static_cast<uint32_t>(data.size()));
    }
};

// Returns the record the model itself builds for p: 13 bytes of fixed fields, the name with its
// closing zero and the per-type data. The 200 bytes are ample for the records built here.
std::vector<uint8_t> Built(Peripheral* p) {
    uint8_t area[200];
    Buffer out;
    (void)Buffer_Set(&out, area, sizeof area);
    EXPECT_EQ(0, Peripheral_BuildBuffer(p, &out));
    return std::vector<uint8_t>(area, area + out.m_DataSize);
}

// A zeroed peripheral that belongs to no model: no type, no type record, no owner. The test has to
// free a type record set up on it with Peripheral_Dispose.
Peripheral Loose() {
    Peripheral p;
    std::memset(&p, 0, sizeof p);
    return p;
}

}  // namespace

// Reads each type's data in, builds the record again and expects the same bytes. Types 0, 1, 4, 7
// and 8 have no data and get no type record.
TEST(Peripheral, PerTypeDataTravelsUnchangedAndHasItsSize) {
    const struct {
        uint8_t type;
        std::vector<uint8_t> data;  // empty: the type has no per-type record
    } cases[] = {
        {0, {}},
        {1, {}},
        {2, DigitalData(7)},
        {3, DigitalData(1)},
        {4, {}},
        {5, AnalogInputData(2)},
        {6, {1, 0, 0, 0, 9, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {7, {}},
        {8, {}},
        {9, {1}},
        {10, {1, 0x12, 0x34}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        Peripheral p = Loose();
        Bytes in(c.data);
        ASSERT_EQ(0, Peripheral_SetupType(&p, c.type, &in.buffer));
        p.m_PIO.m_Type = c.type;
        p.m_PIO.m_SaveTime = 0x0102030405060708ull;
        std::snprintf(p.m_PIO.m_Name, sizeof p.m_PIO.m_Name, "P%u", c.type);
        EXPECT_EQ(c.data.empty(), p.m_TypeRecord == nullptr);
        EXPECT_EQ(c.data.size(), Peripheral_Function_FileSize[c.type]);
        EXPECT_EQ(0u, in.buffer.m_BytesLeft) << "the reader takes exactly its data";
        std::vector<uint8_t> got = Built(&p);
        // For type 2 this is version 2, the save time high byte first, type 2, three zero fields,
        // then 'P', '2', a zero and the data.
        std::vector<uint8_t> want = {2, 1, 2, 3, 4, 5, 6, 7, 8, c.type, 0, 0, 0};
        const std::string name = std::string("P") + std::to_string(c.type);
        want.insert(want.end(), name.begin(), name.end());
        want.push_back(0);
        want.insert(want.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(want, got);
        Peripheral_Dispose(&p);
    }
}

TEST(Peripheral, PerTypeReadersRefuseWrongVersionsAndCutDataLeavingTheRecord) {
    const struct {
        uint8_t type;
        std::vector<uint8_t> data;
        // The readers number their refusals by type: version 2 gives -1 for types 2 and 10 but -2
        // for type 6, while data cut after a good version gives -3 in the cases here.
        int result;
    } cases[] = {
        {2, {}, -1},
        {2, {2, 0}, -1},
        {3, {0}, -1},
        {5, {3, 0}, -2},
        {6, {2}, -2},
        {9, {0}, -1},
        {10, {2, 0, 0}, -1},
        {2, {1, 4, 0, 0, 0}, -3},
        {5, {1, 4, 0, 0, 0, 1, 0, 0}, -3},
        {6, {1, 0, 0, 0, 1, 0}, -3},
        {10, {1, 9}, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        Peripheral p = Loose();
        ASSERT_EQ(0, Peripheral_SetupType(&p, c.type, nullptr));
        p.m_PIO.m_Type = c.type;
        const std::vector<uint8_t> before = Built(&p);
        Bytes in(c.data);
        // The reader is called through the table first, for its own result; Peripheral_SetupType
        // below turns it into -2 and prints the number it got.
        EXPECT_EQ(c.result, Peripheral_Functions_Read[c.type](p.m_TypeRecord, &in.buffer));
        EXPECT_EQ(before, Built(&p)) << "a refused read changes nothing";
        Bytes again(c.data);
        CaptureStdout out;
        EXPECT_EQ(-2, Peripheral_SetupType(&p, c.type, &again.buffer));
        EXPECT_NE(std::string::npos, out.Stop().find("Hardware: Peripheral_Functions_Read: " + std::to_string(c.result)));
        Peripheral_Dispose(&p);
    }
}

TEST(Peripheral, SetupTypeReplacesTheRecordOnlyWhenTheTypeChanges) {
    Peripheral p = Loose();
    Bytes first(AnalogInputData(1));
    ASSERT_EQ(0, Peripheral_SetupType(&p, 5, &first.buffer));
    // m_Type is written after the setup; the next call with 5 then finds the type unchanged and
    // keeps the record.
    p.m_PIO.m_Type = 5;
    void* record = p.m_TypeRecord;
    Bytes second(AnalogInputData(2));
    ASSERT_EQ(0, Peripheral_SetupType(&p, 5, &second.buffer));
    EXPECT_EQ(record, p.m_TypeRecord) << "same type: the record is kept and read into";
    EXPECT_EQ(2, static_cast<Peripheral_AnalogInput*>(p.m_TypeRecord)->m_Mode);
    ASSERT_EQ(0, Peripheral_SetupType(&p, 0, nullptr));
    EXPECT_EQ(nullptr, p.m_TypeRecord) << "type 0 has none";
    EXPECT_EQ(-3, Peripheral_SetupType(&p, 11, nullptr)) << "outside the tables";
    Peripheral_Dispose(&p);
}

TEST(Peripheral, PIORecordReaderNamesTheFieldThatIsCutShort) {
    BoardRecord r = Record(0x1122334455667788ull, 5, 3, 1, "AIN3");
    const std::vector<uint8_t> full = BoardEncodeRecord(r);
    // Cut after k bytes: nothing, the version, the save time, then each byte field, the name.
    const int expect[] = {-1, -3, -3, -3, -3, -3, -3, -3, -3, -4, -5, -6, -7, -8, -8, -8, -8, -8};
    // 13 fixed bytes and "AIN3" with its zero make 18, so there is one expected result per cut
    // length, from 0 to 17.
    ASSERT_EQ(sizeof expect / sizeof expect[0], full.size());
    for (size_t k = 0; k < full.size(); ++k) {
        Bytes in(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(k)));
        Peripheral_PIO pio{};
        EXPECT_EQ(expect[k], Peripheral_ReadBuffer(&pio, &in.buffer)) << k;
    }
    std::vector<uint8_t> wrong = full;
    wrong[0] = 3;
    Bytes v3(wrong);
    Peripheral_PIO pio{};
    EXPECT_EQ(-2, Peripheral_ReadBuffer(&pio, &v3.buffer));
    Bytes ok(full);
    ASSERT_EQ(0, Peripheral_ReadBuffer(&pio, &ok.buffer));
    EXPECT_EQ(0x1122334455667788ull, pio.m_SaveTime);
    EXPECT_EQ(5, pio.m_Type);
    EXPECT_EQ(3, pio.m_Channel);
    EXPECT_EQ(1, pio.m_Direction);
    EXPECT_STREQ("AIN3", pio.m_Name);
}

TEST(Peripheral, ALongNameIsCutTo32AndTheDataAfterItStillLinesUp) {
    const std::string name(40, 'n');
    Bytes in(BoardEncodeRecord(Record(1, 5, 0, 1, name, AnalogInputData(4))));
    Peripheral_PIO pio{};
    // The name is cut to 32 characters, but the reader has to pass the other 8 and the closing
    // zero too. If it stopped after 32, the next SetupType would take an 'n' for the version of
    // the per-type data.
    ASSERT_EQ(0, Peripheral_ReadBuffer(&pio, &in.buffer));
    EXPECT_EQ(std::string(32, 'n'), pio.m_Name);
    Peripheral p = Loose();
    ASSERT_EQ(0, Peripheral_SetupType(&p, 5, &in.buffer));
    EXPECT_EQ(4, static_cast<Peripheral_AnalogInput*>(p.m_TypeRecord)->m_Mode);
    Peripheral_Dispose(&p);
}

TEST(Peripheral, OneOwnerAtATime) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    TestClock clock;
    TestBoard board(1);
    Peripheral* p = board.Setup(0, 2, 0, 1, "DI0");
    ASSERT_NE(nullptr, p);
    int a = 0, b = 0;
    void* record = nullptr;
    EXPECT_EQ(0, Peripheral_TakeOwnership(p, &record, &a));
    EXPECT_EQ(p->m_TypeRecord, record);
    // A marker that is compared but not dereferenced: taking a peripheral one holds already
    // returns 1 and leaves the pointer alone.
    void* again = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(1, Peripheral_TakeOwnership(p, &again, &a)) << "the holder";
    EXPECT_EQ(reinterpret_cast<void*>(0x1), again) << "is not handed the record again";
    void* other = nullptr;
    EXPECT_EQ(-1, Peripheral_TakeOwnership(p, &other, &b));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(-1, Peripheral_ReleaseOwnership(p, &other, &b)) << "only the holder gives it back";
    EXPECT_EQ(&a, p->m_Owner);
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(p, &record, &a));
    EXPECT_EQ(nullptr, record);
    EXPECT_EQ(0, Peripheral_TakeOwnership(p, nullptr, &b));
    // A null token is not the holder's, so the peripheral stays with b.
    EXPECT_EQ(-1, Peripheral_ReleaseOwnership(p, nullptr, nullptr));
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(p, nullptr, &b));
}

TEST(Peripheral, SetValueMakesDueOnlyWhatChangedAndGetValueChecksTheType) {
    Peripheral p = Loose();
    p.m_ResendTime = 5000;
    const ComValue on = BoolValue(true);
    EXPECT_EQ(0, Peripheral_SetValue(&p, &on));
    // 0 makes the peripheral due at the next turn; 5000 stands for a later send that was already
    // planned.
    EXPECT_EQ(0u, p.m_ResendTime);
    p.m_ResendTime = 5000;
    EXPECT_EQ(1, Peripheral_SetValue(&p, &on));
    EXPECT_EQ(5000u, p.m_ResendTime) << "an unchanged value is not made due";
    const ComValue off = BoolValue(false);
    EXPECT_EQ(0, Peripheral_SetValue(&p, &off));

    p.m_ReceivedValue = UI64Value(1234);
    ComValue got;
    // The last argument asks for the received value to be cleared after the read. A wrong type is
    // refused before that, and a null target with 1 simply discards the value, as the last call
    // shows.
    EXPECT_EQ(-1, Peripheral_GetValue(&p, ComValue_Type_BOOL, &got, 1));
    EXPECT_EQ(ComValue_Type_UI64, p.m_ReceivedValue.type) << "a refused read clears nothing";
    EXPECT_EQ(0, Peripheral_GetValue(&p, ComValue_Type_UI64, &got, 0));
    EXPECT_EQ(1234u, got.value.ui64);
    EXPECT_EQ(0, Peripheral_GetValue(&p, ComValue_Type_UI64, nullptr, 1));
    EXPECT_EQ(ComValue_Type_NONE, p.m_ReceivedValue.type);
}

TEST(PeripheralFile, ARecordSavedIsLoadedBackByTheNextModel) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    TestClock clock;
    MemoryStore store;
    Hardware* hw = nullptr;
    {
        SilenceStdout quiet;
        ASSERT_EQ(0, Hardware_InitializePtr(Hardware_Role_Master, nullptr, &store.hwfs, &hw));
        // The count is saved before the peripherals are made, because the next model on this store
        // builds its list from the stored count.
        hw->m_Settings.m_PeripheralCount = 2;
        ASSERT_EQ(0, Hardware_Save(hw, "test", 1));
        ASSERT_EQ(0, Hardware_ConfigurePeripherals(hw));
        // Peripheral_Setup takes the channel before the type, the other way round from Record: 4
        // is the channel and 5 the type.
        ASSERT_EQ(0, Peripheral_Setup(Hardware_GetPeripheral(hw, 1), 4, 5, 1, "AIN4"));
        static_cast<Peripheral_AnalogInput*>(Hardware_GetPeripheral(hw, 1)->m_TypeRecord)->m_Mode = 2;
        ASSERT_EQ(0, Peripheral_Save(Hardware_GetPeripheral(hw, 1)));
        Hardware_DisposePtr(&hw);
    }
    const std::string file = StoreFile(&store.hwfs, "/PIO/1.pio");
    // 13 fixed bytes, 5 for "AIN4" with its zero and 14 of analog data. The type sits at offset 9,
    // after 1 byte of version and 8 of save time, and the analog data starts at 13 + 5 = 18.
    ASSERT_EQ(13u + 5u + 14u, file.size());
    EXPECT_EQ(2, file[0]);
    EXPECT_EQ(5, file[9]);
    EXPECT_EQ("AIN4", std::string(file.c_str() + 13));
    EXPECT_EQ(1, file[18]) << "per-type version";
    EXPECT_EQ(2, file[19]) << "mode";

    SilenceStdout quiet;
    ASSERT_EQ(0, Hardware_InitializePtr(Hardware_Role_Master, nullptr, &store.hwfs, &hw));
    ASSERT_EQ(2u, hw->m_Peripherals.count);
    Peripheral* p = Hardware_GetPeripheral(hw, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(5, p->m_PIO.m_Type);
    EXPECT_EQ(4, p->m_PIO.m_Channel);
    EXPECT_STREQ("AIN4", p->m_PIO.m_Name);
    ASSERT_NE(nullptr, p->m_TypeRecord);
    EXPECT_EQ(2, static_cast<Peripheral_AnalogInput*>(p->m_TypeRecord)->m_Mode);
    EXPECT_EQ(Peripheral_Sync_Needed, p->m_SyncState) << "a master asks the board all the same";
    Hardware_DisposePtr(&hw);
}

TEST(PeripheralFile, ATypeOutsideTheTableIsRefusedAndRewrittenEmpty) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    TestClock clock;
    MemoryStore store;
    {
        SilenceStdout quiet;
        // The file is written before the model starts, so the test makes /PIO itself. The settings
        // count stays 0, so the start loads no peripheral, and the bad record is read by the
        // direct call for index 0.
        ASSERT_EQ(0, HWFS_MakeDir(&store.hwfs, "/PIO"));
        const std::vector<uint8_t> bad = BoardEncodeRecord(Record(77, 11, 1, 1, "BAD"));
        const int fd = HWFS_Open(&store.hwfs, "/PIO/0.pio", "w");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, HWFS_Write(&store.hwfs, fd, bad.data(), static_cast<uint32_t>(bad.size())));
        HWFS_Close(&store.hwfs, fd);
    }
    Hardware* hw = nullptr;
    {
        SilenceStdout quiet;
        ASSERT_EQ(0, Hardware_InitializePtr(Hardware_Role_Master, nullptr, &store.hwfs, &hw));
    }
    CaptureStdout out;
    Peripheral* p = nullptr;
    EXPECT_EQ(1, Peripheral_InitializePtr(hw, 0, &p)) << "created empty";
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("Hardware.Peripheral: PIO: /PIO/0.pio > Invalid type: 11\r\n")) << printed;
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p->m_PIO.m_Type);
    EXPECT_EQ(0u, p->m_PIO.m_SaveTime);
    const std::string file = StoreFile(&store.hwfs, "/PIO/0.pio");
    ASSERT_GE(file.size(), 14u);
    // Offsets 1 to 9 are the save time and the type. With save time 0, a dated record from the
    // board counts as newer.
    EXPECT_EQ(std::string(9, '\0'), file.substr(1, 9)) << "save time 0, type 0";
    SilenceStdout quiet;
    Hardware_DisposePtr(&hw);
}

TEST(PeripheralFile, ASecondPeripheralOfOneIndexIsNotRegistered) {
    TempWorkDir dir;  // the model makes its "HW" folder here
    TestClock clock;
    MemoryStore store;
    SilenceStdout quiet;
    Hardware* hw = nullptr;
    ASSERT_EQ(0, Hardware_InitializePtr(Hardware_Role_Master, nullptr, &store.hwfs, &hw));
    Peripheral* a = nullptr;
    Peripheral* b = nullptr;
    EXPECT_EQ(1, Peripheral_InitializePtr(hw, 3, &a));
    EXPECT_EQ(-2, Peripheral_InitializePtr(hw, 3, &b));
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(1u, hw->m_Peripherals.count);
    EXPECT_EQ(0, Hardware_UnregisterPeripheral(hw, a));
    EXPECT_EQ(1, Hardware_UnregisterPeripheral(hw, a));
    // Once unregistered, a is out of the model's reach, so the test has to free it itself.
    Peripheral_DisposePtr(&a);
    Hardware_DisposePtr(&hw);
}
