// The bit-banged master on the simulated bus: what it puts on the lines (conditions, bytes,
// acknowledges, every bit), what it answers for a device that is missing or refuses a byte, and
// how it gives up on lines that are held low.
#include "devices/i2c/I2C.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/RoreRava.h"
#include "tests/support/I2CBusSim.h"

namespace {

using vz::test::I2CBusSim;

constexpr uint8_t kAddress = 0x72;  // the APDS-9960's 0x39 as an address byte

class I2CTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_I2C_SpeedFast = 1;
        I2C_Initialize(&bus);
        I2C_SetLines(sim.Lines());
    }
    void TearDown() override { I2C_SetLines(nullptr); }

    // What every transfer must leave: no protocol fault seen, the lock given back, the lines free.
    void ExpectClean() {
        EXPECT_TRUE(sim.Errors().empty()) << ::testing::PrintToString(sim.Errors());
        EXPECT_EQ(sim.LockDepth(), 0);
        EXPECT_TRUE(sim.Idle());
    }

    I2CBusSim sim;
    I2C bus{};
};

TEST_F(I2CTest, WritesPutTheAddressRegisterAndDataOnTheWireAndTheChipTakesThem) {
    const uint8_t pointerAndData[] = {0x80, 0x05};
    EXPECT_EQ(I2C_Write(&bus, kAddress, pointerAndData, 2), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 80+ 05+ P");
    EXPECT_EQ(sim.Register(0x80), 0x05);

    // The register in its own byte, then two data bytes written on at the following register.
    sim.ClearRecords();
    const uint8_t two[] = {0x11, 0x22};
    EXPECT_EQ(I2C_WriteBuffer(&bus, kAddress, 0x8C, 1, two, 2), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 8C+ 11+ 22+ P");
    EXPECT_EQ(sim.Register(0x8C), 0x11);
    EXPECT_EQ(sim.Register(0x8D), 0x22);

    // A wider register goes most significant byte first; bytes above the fourth are zero.
    sim.ClearRecords();
    EXPECT_EQ(I2C_WriteBuffer(&bus, kAddress, 0x00A1B2C3, 3, nullptr, 0), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ A1+ B2+ C3+ P");
    sim.ClearRecords();
    EXPECT_EQ(I2C_WriteBuffer(&bus, kAddress, 0xA1B2C3D4, 5, nullptr, 0), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 00+ A1+ B2+ C3+ D4+ P");
    ExpectClean();
    EXPECT_EQ(sim.Locks(), 4u);
}

TEST_F(I2CTest, EveryBitGoesOutMostSignificantFirstWithTheAcknowledgeAsNinthClock) {
    const uint8_t data[] = {0x80, 0x03};
    ASSERT_EQ(I2C_Write(&bus, kAddress, data, 2), 0);
    const std::vector<int> expected = {
        0, 1, 1, 1, 0, 0, 1, 0, 0,  // 0x72, acknowledged
        1, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80, acknowledged
        0, 0, 0, 0, 0, 0, 1, 1, 0,  // 0x03, acknowledged
    };
    EXPECT_EQ(sim.Bits(), expected);
    EXPECT_EQ(sim.Falls(), expected.size() + 1);  // and the one fall that completes the start
    ExpectClean();
}

TEST_F(I2CTest, ReadsAcknowledgeEveryByteButTheLast) {
    sim.SetWord(0x94, 0x1234);
    sim.SetWord(0x96, 0xBEEF);
    uint8_t buffer[4] = {};

    EXPECT_EQ(I2C_ReadBuffer(&bus, kAddress, 0x94, 1, buffer, 4), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 94+ Sr 73+ 34+ 12+ EF+ BE- P");
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0x34, 0x12, 0xEF, 0xBE}));

    sim.ClearRecords();
    uint8_t id = 0;
    EXPECT_EQ(I2C_ReadFromReg(&bus, kAddress, 0x92, &id, 1), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 92+ P S 72+ Sr 73+ AB- P");
    EXPECT_EQ(id, 0xAB);

    // I2C_Read goes on from where the register pointer stands.
    sim.ClearRecords();
    const uint8_t pointer = 0x96;
    ASSERT_EQ(I2C_Write(&bus, kAddress, &pointer, 1), 0);
    uint8_t two[2] = {};
    EXPECT_EQ(I2C_Read(&bus, kAddress, two, 2), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 96+ P S 72+ Sr 73+ EF+ BE- P");
    EXPECT_EQ(two[0], 0xEF);
    EXPECT_EQ(two[1], 0xBE);

    // Nothing to read: only the address is sent.
    sim.ClearRecords();
    EXPECT_EQ(I2C_Read(&bus, kAddress, nullptr, 0), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ P");
    ExpectClean();
}

TEST_F(I2CTest, ARefusedAddressOrByteIsAnsweredByItsStepAndEndsWithAStop) {
    struct Case {
        const char* name;
        std::function<void(I2CBusSim&)> fault;
        std::function<int(I2C*)> transfer;
        int result;
        const char* trace;
    };
    static const uint8_t kData[] = {0x80, 0x05, 0x06};
    uint8_t buffer[2] = {};
    const std::vector<Case> cases = {
        {"Write, no device", [](I2CBusSim& s) { s.SetPresent(false); },
         [](I2C* b) { return I2C_Write(b, kAddress, kData, 3); }, 1, "S 72- P"},
        {"Write, another address", [](I2CBusSim&) {}, [](I2C* b) { return I2C_Write(b, 0x74, kData, 3); }, 1,
         "S 74- P"},
        {"Write, second byte refused", [](I2CBusSim& s) { s.NackWrittenByte(2); },
         [](I2C* b) { return I2C_Write(b, kAddress, kData, 3); }, 2, "S 72+ 80+ 05- P"},
        {"WriteBuffer, no device", [](I2CBusSim& s) { s.SetPresent(false); },
         [](I2C* b) { return I2C_WriteBuffer(b, kAddress, 0x80, 1, kData + 1, 1); }, 1, "S 72- P"},
        {"WriteBuffer, register refused", [](I2CBusSim& s) { s.NackWrittenByte(1); },
         [](I2C* b) { return I2C_WriteBuffer(b, kAddress, 0x80, 1, kData + 1, 2); }, 2, "S 72+ 80- P"},
        {"WriteBuffer, data refused", [](I2CBusSim& s) { s.NackWrittenByte(2); },
         [](I2C* b) { return I2C_WriteBuffer(b, kAddress, 0x80, 1, kData + 1, 2); }, 3, "S 72+ 80+ 05- P"},
        {"Read, no device", [](I2CBusSim& s) { s.SetPresent(false); },
         [&](I2C* b) { return I2C_Read(b, kAddress, buffer, 2); }, 1, "S 72- P"},
        {"Read, read address refused", [](I2CBusSim& s) { s.NackReads(true); },
         [&](I2C* b) { return I2C_Read(b, kAddress, buffer, 2); }, 3, "S 72+ Sr 73- P"},
        {"ReadFromReg, no device", [](I2CBusSim& s) { s.SetPresent(false); },
         [&](I2C* b) { return I2C_ReadFromReg(b, kAddress, 0x92, buffer, 1); }, 1, "S 72- P"},
        {"ReadFromReg, register refused", [](I2CBusSim& s) { s.NackWrittenByte(1); },
         [&](I2C* b) { return I2C_ReadFromReg(b, kAddress, 0x92, buffer, 1); }, 2, "S 72+ 92- P"},
        {"ReadFromReg, read address refused", [](I2CBusSim& s) { s.NackReads(true); },
         [&](I2C* b) { return I2C_ReadFromReg(b, kAddress, 0x92, buffer, 1); }, 3, "S 72+ 92+ P S 72+ Sr 73- P"},
        {"ReadBuffer, no device", [](I2CBusSim& s) { s.SetPresent(false); },
         [&](I2C* b) { return I2C_ReadBuffer(b, kAddress, 0x92, 1, buffer, 1); }, 1, "S 72- P"},
        {"ReadBuffer, register refused", [](I2CBusSim& s) { s.NackWrittenByte(1); },
         [&](I2C* b) { return I2C_ReadBuffer(b, kAddress, 0x92, 1, buffer, 1); }, 2, "S 72+ 92- P"},
        {"ReadBuffer, read address refused", [](I2CBusSim& s) { s.NackReads(true); },
         [&](I2C* b) { return I2C_ReadBuffer(b, kAddress, 0x92, 1, buffer, 1); }, 3, "S 72+ 92+ Sr 73- P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2CBusSim local;
        I2C_SetLines(local.Lines());
        c.fault(local);
        EXPECT_EQ(c.transfer(&bus), c.result);
        EXPECT_EQ(local.Trace(), c.trace);
        EXPECT_EQ(local.Register(0x80), 0x00) << "a refused transfer wrote the register";
        EXPECT_TRUE(local.Errors().empty()) << ::testing::PrintToString(local.Errors());
        EXPECT_EQ(local.LockDepth(), 0);
        EXPECT_EQ(local.Locks(), 1u);
        EXPECT_TRUE(local.Idle());
    }
}

TEST_F(I2CTest, AnOpenTransmissionHoldsTheBusUntilItEnds) {
    ASSERT_EQ(I2C_BeginTransmission(&bus, kAddress, 0), 0);
    EXPECT_EQ(bus.busy, 1);
    EXPECT_EQ(sim.LockDepth(), 1);
    EXPECT_EQ(I2C_BeginTransmission(&bus, kAddress, 0), 2);  // one is open: nothing on the wire
    EXPECT_EQ(I2C_WriteByte(&bus, 0x92), 0);
    EXPECT_EQ(I2C_GetACK(), 0);
    I2C_EndTransmission(&bus);
    EXPECT_EQ(bus.busy, 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 92+ P");

    // The read direction from the pointer just set; the master's own release is the refusal
    // that ends the slave's sending.
    sim.ClearRecords();
    ASSERT_EQ(I2C_BeginTransmission(&bus, kAddress, 1), 0);
    EXPECT_EQ(I2C_ReadByte(), 0xAB);
    EXPECT_EQ(I2C_GetACK(), 1);
    I2C_EndTransmission(&bus);
    EXPECT_EQ(sim.Trace(), "S 73+ AB- P");
    ExpectClean();

    // Nobody answers: refused with a stop, and the bus is not held.
    sim.ClearRecords();
    sim.SetPresent(false);
    EXPECT_EQ(I2C_BeginTransmission(&bus, kAddress, 0), 1);
    EXPECT_EQ(bus.busy, 0);
    EXPECT_EQ(sim.Trace(), "S 72- P");
    ExpectClean();
    EXPECT_EQ(sim.Locks(), 3u);
}

TEST_F(I2CTest, LinesHeldLowBeforeTheStartAreAFaultAndNothingIsSent) {
    struct Case {
        const char* name;
        bool sda;
    };
    for (const Case c : {Case{"data held low", true}, Case{"clock held low", false}}) {
        SCOPED_TRACE(c.name);
        I2CBusSim local;
        I2C_SetLines(local.Lines());
        if (c.sda) local.StickSDA(true);
        else local.StickSCL(true);
        local.ClearRecords();  // the data line falling on its own looked like a start
        const uint8_t data[] = {0x80, 0x01};
        uint8_t buffer[2] = {0xEE, 0xEE};
        EXPECT_EQ(I2C_Write(&bus, kAddress, data, 2), I2C_LineFault);
        EXPECT_EQ(I2C_WriteBuffer(&bus, kAddress, 0x80, 1, data, 1), I2C_LineFault);
        EXPECT_EQ(I2C_Read(&bus, kAddress, buffer, 2), I2C_LineFault);
        EXPECT_EQ(I2C_ReadFromReg(&bus, kAddress, 0x92, buffer, 2), I2C_LineFault);
        EXPECT_EQ(I2C_ReadBuffer(&bus, kAddress, 0x92, 1, buffer, 2), I2C_LineFault);
        EXPECT_EQ(I2C_BeginTransmission(&bus, kAddress, 0), I2C_LineFault);
        EXPECT_EQ(bus.busy, 0);
        EXPECT_EQ(local.Trace(), "");
        EXPECT_TRUE(local.Bits().empty());
        EXPECT_EQ(buffer[0], 0xEE);
        EXPECT_LT(local.LineOperations(), 6u * 8u) << "each attempt gives up at once";
        EXPECT_TRUE(local.MasterReleased());
        EXPECT_EQ(local.LockDepth(), 0);

        // Once the line is free again the bus works.
        if (c.sda) local.StickSDA(false);
        else local.StickSCL(false);
        local.ClearRecords();
        EXPECT_EQ(I2C_Write(&bus, kAddress, data, 2), 0);
        EXPECT_EQ(local.Trace(), "S 72+ 80+ 01+ P");
        EXPECT_EQ(local.Register(0x80), 0x01);
    }
}

TEST_F(I2CTest, ALineThatSticksDuringATransferIsAFaultNotData) {
    struct Case {
        const char* name;
        std::function<void(I2CBusSim&)> fault;
        bool read;
        size_t bits;  // how many bits the bus saw before the master gave up
    };
    const std::vector<Case> cases = {
        // The 12th clock fall lies inside the register byte 0x8F of a write: the master stops at
        // its next 1 bit, which reads back low (address 9 bits, register 5).
        {"data held during a write", [](I2CBusSim& s) { s.HoldDataAt(12); }, false, 14},
        // Inside the first data byte of a read: the master cannot tell zeros from a held line
        // while it reads, but the stop cannot bring the data line up.
        {"data held during a read", [](I2CBusSim& s) { s.HoldDataAt(33); }, true, 45},
        {"clock held during a write", [](I2CBusSim& s) { s.HoldClockAt(5, UINT32_MAX); }, false, 4},
        {"clock held during a read", [](I2CBusSim& s) { s.HoldClockAt(33, UINT32_MAX); }, true, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2CBusSim local;
        I2C_SetLines(local.Lines());
        c.fault(local);
        const uint8_t data[] = {0xFF, 0xFF};
        uint8_t buffer[2] = {};
        const int r = c.read ? I2C_ReadBuffer(&bus, kAddress, 0x92, 1, buffer, 2)
                             : I2C_WriteBuffer(&bus, kAddress, 0x8F, 1, data, 2);
        EXPECT_EQ(r, I2C_LineFault);
        EXPECT_EQ(local.Bits().size(), c.bits);
        EXPECT_TRUE(local.MasterReleased());
        EXPECT_EQ(local.LockDepth(), 0);
        EXPECT_LT(local.LineOperations(), 2000u) << "the master gave up within its bound";
        EXPECT_EQ(local.Register(0x8F), 0x00);
    }
}

TEST_F(I2CTest, AStretchedClockIsWaitedForUpToItsBound) {
    // A slave that holds the clock a while after every bit: the same bytes, the same bits.
    sim.SetStretch(20);
    sim.SetWord(0x94, 0x1234);
    uint8_t buffer[2] = {};
    EXPECT_EQ(I2C_ReadBuffer(&bus, kAddress, 0x94, 1, buffer, 2), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 94+ Sr 73+ 34+ 12- P");
    EXPECT_EQ(buffer[0], 0x34);
    EXPECT_EQ(buffer[1], 0x12);
    ExpectClean();
    sim.SetStretch(0);

    // Held just within the bound, once inside the data byte: still a good write.
    sim.ClearRecords();
    const uint8_t value = 0x42;
    sim.HoldClockAt(22, I2C_ClockStretchPolls);
    EXPECT_EQ(I2C_WriteBuffer(&bus, kAddress, 0x8F, 1, &value, 1), 0);
    EXPECT_EQ(sim.Trace(), "S 72+ 8F+ 42+ P");
    EXPECT_EQ(sim.Register(0x8F), 0x42);
    ExpectClean();

    // Held past it: given up, nothing written.
    sim.ClearRecords();
    const uint8_t other = 0x24;
    sim.HoldClockAt(22, I2C_ClockStretchPolls + 2);
    EXPECT_EQ(I2C_WriteBuffer(&bus, kAddress, 0x8F, 1, &other, 1), I2C_LineFault);
    EXPECT_EQ(sim.Register(0x8F), 0x42);
    EXPECT_TRUE(sim.MasterReleased());
}

TEST_F(I2CTest, UnboundLinesAnswerAsIfNoDeviceWereThere) {
    I2C_SetLines(nullptr);
    const uint8_t data[] = {0x80, 0x01};
    uint8_t buffer[1] = {0xEE};
    EXPECT_EQ(I2C_Write(&bus, kAddress, data, 2), 1);
    EXPECT_EQ(I2C_ReadBuffer(&bus, kAddress, 0x92, 1, buffer, 1), 1);
    EXPECT_EQ(I2C_BeginTransmission(&bus, kAddress, 0), 1);
    EXPECT_EQ(bus.busy, 0);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(g_VC_PlaceHolder_Value_INT, 1) << "the placeholder lines are left released";
    EXPECT_TRUE(sim.Bits().empty());
}

}  // namespace
