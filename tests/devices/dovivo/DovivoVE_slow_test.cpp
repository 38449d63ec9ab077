// The store under a writer that is killed while it writes: real processes, real kills.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "devices/dovivo/DovivoVE.h"
#include "tests/devices/dovivo/DovivoTestUtil.h"

namespace {
using namespace vz::test;

// A writer killed at any point (a sample half written, a header being replaced) leaves a file
// that opens as it was, whose every filled slot holds a value written for that very slot.
TEST_F(DovivoVEStoreTest, AWriterKilledMidWriteLeavesAReadableFile) {
    constexpr uint64_t kSlots = 3000;
    Make(ComValue_Type_UI32);
    const uint64_t start = Start();
    Close();
    const std::set<std::string> units = {"", "run", "rerun"};
    for (int round = 0; round < 16; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int progress[2];
        ASSERT_EQ(0, ::pipe(progress));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            DovivoVE s;
            if (DovivoVE_Initialize(&s, nullptr, kStoreId) != 0) ::_exit(2);
            for (uint64_t n = 0;; n++) {
                // Scattered slots, each value naming its slot in the upper bits.
                const uint64_t slot = (n * 7919 + static_cast<uint64_t>(round) * 131) % kSlots;
                ComValue v;
                ComValue_Clear(&v);
                v.type = ComValue_Type_UI32;
                v.length = 4;
                v.value.ui32 = static_cast<uint32_t>(slot << 8 | (n & 0xFF));
                uint64_t t = s.m_StartTime + slot * s.m_Interval;
                if (DovivoVE_SetValue(&s, &t, &v, 1) < 0) ::_exit(3);
                if (n % 40 == 39 && DovivoVE_SetUnit(&s, n % 80 == 39 ? "run" : "rerun") != 0) ::_exit(4);
                const char tick = 1;
                if (::write(progress[1], &tick, 1) != 1) ::_exit(5);
            }
        }
        ::close(progress[1]);
        // Let the writer get a varying way in, then kill it while it is still writing.
        const int ticks = 30 + round * 23;
        char tick;
        int got = 0;
        while (got < ticks && ::read(progress[0], &tick, 1) == 1) got++;
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ::close(progress[0]);
        ASSERT_EQ(ticks, got) << "the writer stopped early, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status));

        ASSERT_EQ(0, Open()) << "the header reads back";
        EXPECT_EQ(start, store_.m_StartTime);
        EXPECT_EQ(kMinute, store_.m_Interval);
        EXPECT_EQ(ComValue_Type_UI32, store_.m_Type);
        EXPECT_TRUE(units.count(store_.m_Unit)) << store_.m_Unit;
        int filled = 0;
        for (uint64_t slot = 0; slot < kSlots; slot++) {
            const Got g = Get(SlotTime(slot));
            if (g.result == -3) continue;
            ASSERT_EQ(0, g.result) << "slot " << slot;
            EXPECT_EQ(slot, g.raw.value.ui32 >> 8) << "slot " << slot;
            filled++;
        }
        EXPECT_GT(filled, 0);
        Close();
    }
}

}  // namespace
