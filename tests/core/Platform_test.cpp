// The build's platform assumptions, checked where they can break: on the 32-bit board time_t
// and file offsets are 64-bit only because every build (libraries included) asks for it.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/util/Buffer.h"
#include "core/util/Memory.h"
#include "tests/support/TestSupport.h"

TEST(Platform, TimeAndFileOffsetTypesAre64Bit) {
    EXPECT_EQ(8u, sizeof(time_t));
    EXPECT_EQ(8u, sizeof(off_t));
    EXPECT_EQ(8u, sizeof(timeval::tv_sec));
    EXPECT_EQ(8u, sizeof(timespec::tv_sec));
    EXPECT_EQ(8u, sizeof(static_cast<struct stat*>(nullptr)->st_size));
    EXPECT_EQ(8u, sizeof(static_cast<struct stat*>(nullptr)->st_mtime));
}

// Calendar conversions on both sides of 2038-01-19 03:14:08 UTC, where a 32-bit time_t ends.
TEST(Platform, CalendarWorksPast2038) {
    struct Case {
        int year, month, day, hour, minute, second;
        int64_t epoch;
    };
    const Case cases[] = {
        {2038, 1, 19, 3, 14, 7, 2147483647ll},
        {2038, 1, 19, 3, 14, 8, 2147483648ll},
        {2040, 2, 29, 12, 34, 56, 2214131696ll},
        {2106, 2, 7, 6, 28, 16, 4294967296ll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.epoch);
        struct tm in {};
        in.tm_year = c.year - 1900;
        in.tm_mon = c.month - 1;
        in.tm_mday = c.day;
        in.tm_hour = c.hour;
        in.tm_min = c.minute;
        in.tm_sec = c.second;
        EXPECT_EQ(c.epoch, static_cast<int64_t>(timegm(&in)));

        time_t t = static_cast<time_t>(c.epoch);
        struct tm out {};
        ASSERT_NE(nullptr, gmtime_r(&t, &out));
        EXPECT_EQ(c.year - 1900, out.tm_year);
        EXPECT_EQ(c.month - 1, out.tm_mon);
        EXPECT_EQ(c.day, out.tm_mday);
        EXPECT_EQ(c.hour, out.tm_hour);
        EXPECT_EQ(c.minute, out.tm_min);
        EXPECT_EQ(c.second, out.tm_sec);
    }
}

// A file grows past 4 GiB (sparse) and is read and sized there: the 32-bit board's stores
// must not wrap at 2 or 4 GiB.
TEST(Platform, FileOffsetsPast4GiB) {
    vz::test::TempWorkDir dir;
    const off_t at = (static_cast<off_t>(5) << 30) + 3;
    int fd = open("big.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const unsigned char bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(4, pwrite(fd, bytes, sizeof(bytes), at));
    EXPECT_EQ(at + 4, lseek(fd, 0, SEEK_END));
    unsigned char back[4] = {};
    EXPECT_EQ(4, pread(fd, back, sizeof(back), at));
    EXPECT_EQ(0, std::memcmp(bytes, back, sizeof(bytes)));
    // Nothing landed where a wrapped offset would have put it.
    unsigned char low[4] = {};
    EXPECT_EQ(4, pread(fd, low, sizeof(low), at & 0xFFFFFFFF));
    EXPECT_EQ(0, low[0] | low[1] | low[2] | low[3]);
    struct stat st {};
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(at + 4, st.st_size);
    close(fd);
}

// The libraries are built separately for the board; one built with a 32-bit time_t would
// hand back truncated times (or write a shorter struct timeval than the caller passed).
TEST(Platform, LibrariesAgreeOnTimeWidth) {
    EXPECT_EQ(2551337377ll, static_cast<int64_t>(curl_getdate("Sun, 06 Nov 2050 08:49:37 GMT", nullptr)));

    uuid_t id;
    uuid_generate_time(id);
    struct timeval stamp {};
    const time_t before = time(nullptr);
    const time_t seconds = uuid_time(id, &stamp);
    EXPECT_EQ(seconds, stamp.tv_sec);
    EXPECT_LE(before - 5, stamp.tv_sec);
    EXPECT_GE(before + 5, stamp.tv_sec);
    EXPECT_LE(0, stamp.tv_usec);
    EXPECT_GT(1000000, stamp.tv_usec);
}

// The wire form is big-endian whatever the host: the same bytes come out of the appends and go
// into the reads on a little-endian desktop and on the big-endian board. Every multi-byte field
// sits at an odd address, where a load or store through a cast pointer faults on MIPS.
TEST(Platform, WireBytesDoNotDependOnHostOrder) {
    const uint8_t wire[] = {0xA5,                                            // u8
                            0x01, 0x02,                                      // u16
                            0x03, 0x04, 0x05, 0x06,                          // u32
                            0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,  // u64
                            0x41, 0xAC, 0x00, 0x00,                          // float 21.5
                            0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; // double -2.5

    const uint8_t* p = wire + 1;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    p += Memory_ParseUInt16(p, &u16);
    p += Memory_ParseUInt32(p, &u32);
    p += Memory_ParseUInt64(p, &u64);
    p += Memory_ParseFloat32(p, &f);
    p += Memory_ParseDouble64(p, &d);
    EXPECT_EQ(wire + sizeof(wire), p);
    EXPECT_EQ(0x0102u, u16);
    EXPECT_EQ(0x03040506u, u32);
    EXPECT_EQ(0x0708090A0B0C0D0Eull, u64);
    EXPECT_EQ(21.5f, f);
    EXPECT_EQ(-2.5, d);

    // Fields that a format stores least significant byte first.
    Memory_ParseUInt16LE(wire + 1, &u16);
    Memory_ParseUInt32LE(wire + 3, &u32);
    Memory_ParseUInt64LE(wire + 7, &u64);
    EXPECT_EQ(0x0201u, u16);
    EXPECT_EQ(0x06050403u, u32);
    EXPECT_EQ(0x0E0D0C0B0A090807ull, u64);

    // The same record written into caller memory that starts at an odd address.
    uint8_t area[sizeof(wire) + 1] = {};
    Buffer b{};
    ASSERT_EQ(0, Buffer_Set(&b, area + 1, sizeof(wire)));
    EXPECT_EQ(0, Buffer_AddUInt8(&b, 0xA5));
    EXPECT_EQ(0, Buffer_AddUInt16(&b, 0x0102));
    EXPECT_EQ(0, Buffer_AddUInt32(&b, 0x03040506u));
    EXPECT_EQ(0, Buffer_AddUInt64(&b, 0x0708090A0B0C0D0Eull));
    EXPECT_EQ(0, Buffer_AddFloat(&b, 21.5f));
    EXPECT_EQ(0, Buffer_AddDouble(&b, -2.5));
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + sizeof(wire)), std::vector<uint8_t>(b.m_Buffer, b.m_Buffer + b.m_DataSize));

    // Header fields filled in afterwards land in the same order.
    EXPECT_EQ(4, Buffer_WriteUInt32(&b, 3, 0xF1F2F3F4u));
    EXPECT_EQ((std::vector<uint8_t>{0xF1, 0xF2, 0xF3, 0xF4}), std::vector<uint8_t>(b.m_Buffer + 3, b.m_Buffer + 7));
}
