// ComID unpacking of outside bytes: a refused packet leaves the target exactly as it was, an
// accepted one packs back to the same 16 bytes; the buffer reader and the text parser agree.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/types/ComID.h"
#include "core/types/uuid.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    return 0;
}

namespace {
ComID Pattern() {
    ComID id;
    std::memset(&id, 0x5c, sizeof id);
    return id;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    for (size_t at = 0; at + 16 <= size; at += 16) {
        ComID id = Pattern();
        const ComID before = id;
        const int ok = ComID_Unpack(bytes.data() + at, &id);
        if (!ok) {
            VZ_FUZZ_CHECK(std::memcmp(&before, &id, sizeof id) == 0);
            continue;
        }
        VZ_FUZZ_CHECK(ok == 1);
        VZ_FUZZ_CHECK(id.S2 == before.S2);
        uint8_t packed[16];
        ComID_Pack(&id, packed);
        VZ_FUZZ_CHECK(std::memcmp(packed, bytes.data() + at, 16) == 0);
        ComID parsed = Pattern();
        VZ_FUZZ_CHECK(ComID_Parse(ComID_ToString(&id), &parsed) == 1);
        VZ_FUZZ_CHECK(ComID_Compare(&id, &parsed) == 0);
    }

    // The same bytes through the buffer reader: accepted IDs are consumed, refused ones are not.
    Buffer in;
    if (!bytes.empty() && Buffer_Set(&in, bytes.data(), static_cast<uint32_t>(size)) == 0) {
        VZ_FUZZ_CHECK(Buffer_ForwardWrite(&in, static_cast<uint32_t>(size)) == 0);
        for (;;) {
            const uint32_t left = in.m_BytesLeft;
            ComID id = Pattern();
            const int r = Buffer_ReadComID(&in, &id);
            if (r != 0) {
                VZ_FUZZ_CHECK(r == -1 || r == -3);
                VZ_FUZZ_CHECK(in.m_BytesLeft == left);
                break;
            }
            VZ_FUZZ_CHECK(in.m_BytesLeft == left - 16);
        }
    }

    // And the input as a text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    ComID id = Pattern();
    const ComID before = id;
    if (ComID_Parse(text.c_str(), &id) == 1) {
        VZ_FUZZ_CHECK(uuid_Validate(text.c_str()) == 1);
    } else {
        VZ_FUZZ_CHECK(std::memcmp(&before, &id, sizeof id) == 0);
    }
    return 0;
}
