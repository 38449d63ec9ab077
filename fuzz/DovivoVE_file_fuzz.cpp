// The time-series store's reader on arbitrary ".cdb" contents. Input: one mode byte, then the
// file. With bit 0 of the mode set the header's CRC is made right first, so that mutated fields
// get past the CRC check; bits 1 to 6 pick the slot the write goes to.
//
// Whatever the file holds: opening either takes the header or keeps the file whole as ".bad";
// an open store answers every time with one of its documented results, finds only slot starts
// between the series' start and the asked time, takes a write into an early slot and reads it
// back, and exports a short range into a file no larger than the export limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/types/ComValue.h"
#include "core/util/crc16.h"
#include "devices/dovivo/DovivoVE.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr char kId[] = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
constexpr char kPath[] = "cdb/0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9.cdb";
constexpr char kBad[] = "cdb/0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9.cdb.bad";
constexpr size_t kMaxFile = 1 << 16;

bool WriteAll(const char* path, const uint8_t* data, size_t n) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = n == 0 || std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> ReadAll(const char* path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path, "rb");
    if (!f) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

bool Add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

void CheckLookups(DovivoVE* s) {
    const uint64_t start = s->m_StartTime;
    const uint64_t interval = s->m_Interval;
    VZ_FUZZ_CHECK(interval != 0);
    const uint64_t end = DovivoVE_GetEndTime(s);
    VZ_FUZZ_CHECK(end >= start);
    std::vector<uint64_t> times = {0, start, end, UINT64_MAX};
    if (start > 0) times.push_back(start - 1);
    for (uint64_t k : {1ull, 7ull, 8ull, 9ull, 1000ull}) {
        uint64_t t;
        if (Add(start, k * (interval > UINT64_MAX / 1000 ? 1 : interval), &t)) times.push_back(t);
        if (Add(end, k * (interval > UINT64_MAX / 1000 ? 1 : interval), &t)) times.push_back(t);
    }
    for (uint64_t asked : times) {
        for (int stepBack = 0; stepBack < 2; stepBack++) {
            uint64_t t = asked;
            ComValue v;
            const int r = DovivoVE_GetValue(s, &t, &v, stepBack);
            VZ_FUZZ_CHECK(r <= 0 && r >= -4);
            if (r != 0) continue;
            VZ_FUZZ_CHECK(t >= start && t <= asked);
            VZ_FUZZ_CHECK((t - start) % interval == 0);
            VZ_FUZZ_CHECK(v.type == s->m_Type);
        }
    }
}

void CheckWrite(DovivoVE* s, uint8_t mode) {
    const uint64_t slot = (mode >> 1) & 0x3F;
    uint64_t t;
    uint64_t offset;
    if (__builtin_mul_overflow(slot, s->m_Interval, &offset) || !Add(s->m_StartTime, offset, &t)) return;
    if (t == 0) return;  // a time of 0 means now
    const uint64_t before = s->m_File.size;
    ComValue value;
    ComValue_Randomize(&value, s->m_Type);
    uint64_t at = t;
    const int r = DovivoVE_SetValue(s, &at, &value, 1);
    VZ_FUZZ_CHECK(r >= -4 && r <= 1);
    if (r < 0) return;
    VZ_FUZZ_CHECK(at == t || (at <= t && t - at < s->m_Interval));
    // An early slot never grows the file by more than its own group and the gap before it.
    VZ_FUZZ_CHECK(s->m_File.size <= std::max<uint64_t>(before, DovivoVE_HeaderSize + 9 * 1026));
    uint64_t back = t;
    ComValue read;
    VZ_FUZZ_CHECK(DovivoVE_GetValue(s, &back, &read, 0) == 0);
    VZ_FUZZ_CHECK(back == at);
    if (r == 0 && s->m_Type != ComValue_Type_BUFFER && s->m_Type != ComValue_Type_STRING && s->m_Type != ComValue_Type_BOOL)
        VZ_FUZZ_CHECK(ComValue_Compare(&read, &value) == 0);
}

void CheckExport(DovivoVE* s) {
    DovivoVE dst;
    if (DovivoVE_Initialize(&dst, "out", nullptr) != 1) std::abort();
    uint64_t end;
    if (!Add(s->m_StartTime, 16 * (s->m_Interval > UINT64_MAX / 16 ? 1 : s->m_Interval), &end)) end = UINT64_MAX;
    const int r = DovivoVE_Export(s, s->m_StartTime, end, s->m_Interval, &dst);
    VZ_FUZZ_CHECK(r == 0 || r == -1 || r == -2 || r == -3);
    VZ_FUZZ_CHECK(dst.m_File.size <= DovivoVE_ExportMaxSize);
    (void)DovivoVE_Delete(&dst);
    DovivoVE_Dispose(&dst);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    char dir[] = "/tmp/vz_fuzz_cdb_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxFile + 1) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> file(data + 1, data + size);
    if ((mode & 1) && file.size() >= DovivoVE_HeaderSize) {
        const uint16_t crc = crc16(CRC16_SEED_FRAME, file.data() + 1, DovivoVE_HeaderSize - 3);
        file[50] = static_cast<uint8_t>(crc >> 8);
        file[51] = static_cast<uint8_t>(crc);
    }
    (void)mkdir("cdb", 0777);
    std::remove(kBad);
    if (!WriteAll(kPath, file.data(), file.size())) std::abort();

    DovivoVE s;
    const int r = DovivoVE_Initialize(&s, nullptr, kId);
    if (file.empty()) {
        VZ_FUZZ_CHECK(r == 1);
    } else if (r == -4) {
        // Kept whole, never deleted.
        struct stat st {};
        VZ_FUZZ_CHECK(stat(kPath, &st) != 0);
        VZ_FUZZ_CHECK(ReadAll(kBad) == file);
    } else {
        VZ_FUZZ_CHECK(r == 0);
        VZ_FUZZ_CHECK(file.size() >= DovivoVE_HeaderSize && file[0] <= DovivoVE_Version);
        CheckLookups(&s);
        CheckWrite(&s, mode);
        CheckExport(&s);
        DovivoVE_Print(&s);
    }
    if (r >= 0) DovivoVE_Dispose(&s);
    std::remove(kPath);
    std::remove(kBad);
    return 0;
}
