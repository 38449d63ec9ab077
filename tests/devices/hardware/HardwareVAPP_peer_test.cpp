// The board store the "Hardware" App makes on its first start, read by an independent Python
// decoder of the documented layout (tests/peers/hwfs_decode/hwfs_decode.py).
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/Args.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "devices/hardware/Hardware.h"
#include "devices/hardware/HardwareVAPP.h"
#include "network/apps/Apps.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/StreamPair.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

// Starts the App directly, without the registry's worker and with no board answering, so what the
// store holds comes from the start alone. The decoder then turns the file into JSON for the
// checks.
TEST(HardwareVAPPStore, AZeroFilledStoreHoldsTheStartBlockTheTableAndTheDeviceRecordAfterTheFirstStart) {
    TempWorkDir dir;
    TestClock clock(1000000, 1704067200000ull);
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // Drops settings left by an earlier test in the same process before adding this one's.
    Args_Dispose();
    ASSERT_EQ(0, Args_Add("board_serial", ttyname(pty.slave)));
    ASSERT_EQ(0, Args_Add("board_baud", "38400"));
    // Already the full size, 512 blocks of 64 bytes, but without a start block, so the start has
    // to lay out the store itself.
    ASSERT_TRUE(WriteFile("hardware.dat", std::string(32768, '\0')));
    int results[5];
    {
        SilenceStdout quiet;
        results[0] = StateMachineWorker_Initialize();
        results[4] = Scheduler_Initialize();
        results[1] = Apps_InitializeGlobal();
        results[2] = HardwareVAPP_Initialize();
        results[3] = HardwareVAPP_Start(nullptr);
    }
    // Checked after the silenced scope has ended.
    for (int r : results) ASSERT_EQ(0, r);
    ASSERT_NE(nullptr, g_Hardware);

    int status = -1;
    const std::string script = std::string(SourceDir()) + "/tests/peers/hwfs_decode/hwfs_decode.py";
    const std::string out = RunCommand("/usr/bin/python3 " + ShellQuote(script) + " decode hardware.dat", &status);
    ASSERT_EQ(0, status) << out;
    json_error_t error;
    json_t* image = json_loads(out.c_str(), 0, &error);
    ASSERT_NE(nullptr, image) << out;
    json_t* start = json_object_get(image, "start");
    // Magic 0x5643, flags 0x60 for a block in use, then the payload, whose last four bytes here
    // are "VORE" in ASCII.
    EXPECT_STREQ("56436001564f5245", json_string_value(json_object_get(start, "hex")));
    EXPECT_TRUE(json_is_true(json_object_get(start, "crc_ok")));
    EXPECT_EQ(42, json_integer_value(json_object_get(image, "table_ok")));
    EXPECT_EQ(0u, json_array_size(json_object_get(image, "bad_crc"))) << "every block was written with its CRC";
    EXPECT_EQ(512, json_integer_value(json_object_get(image, "blocks")));
    // The settings record: version 4, the first start's save time, no peripherals, "develop".
    const char* device = json_string_value(json_object_get(json_object_get(image, "files"), "/device"));
    ASSERT_NE(nullptr, device) << out;
    // The time is the clock's 1704067200000 as eight big-endian bytes, 0x18cc251f400. "develop" is
    // padded with ten zero bytes, which brings the record to 1 + 8 + 2 + 4 + 17 = 32 bytes.
    EXPECT_EQ(std::string("04") + "0000018cc251f400" + "0000" + "00000000" + "646576656c6f70" + std::string(20, '0'),
              device);
    bool pio = false;
    const char* key;
    json_t* entry;
    json_object_foreach(json_object_get(image, "entries"), key, entry) {
        if (std::strcmp(json_string_value(json_object_get(entry, "path")), "/PIO") == 0)
            pio = json_integer_value(json_object_get(entry, "type")) == 1;
    }
    EXPECT_TRUE(pio) << "the folder of the peripheral records";
    // The strings and entries read above are borrowed from image, so it is released after their
    // last use.
    json_decref(image);

    SilenceStdout quiet;
    // Taken down in the reverse order of the initialisation, the App before the services it runs
    // on.
    HardwareVAPP_Dispose();
    Apps_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    Args_Dispose();
}
