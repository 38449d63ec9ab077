// Checks the wire form and the uuids against Python's struct and uuid modules.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "tests/support/TestSupport.h"

namespace {
// Feeds the input to the script on stdin and returns what it prints. printf '%s' passes
// backslashes and percent signs on as they are, and ShellQuote keeps both strings whole through
// the shell. The status is that of python3, the last command in the pipe.
std::string Python(const std::string& script, const std::string& input) {
    int status = -1;
    const std::string out = vz::test::RunCommand("printf '%s' " + vz::test::ShellQuote(input) +
                                                     " | /usr/bin/python3 -c " + vz::test::ShellQuote(script),
                                                 &status);
    EXPECT_EQ(0, status) << out;
    return out;
}

// Gives the value's bytes as they go on the wire, as two lower-case digits each, the same form
// that Python's bytes.hex() prints.
std::string WireHex(const ComValue& v) {
    Buffer b;
    EXPECT_EQ(0, Buffer_Allocate(&b, 1, 1));
    EXPECT_EQ(0, Buffer_AddComValue(&b, &v));
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < b.m_DataSize; ++i) {
        s += digits[b.m_Buffer[i] >> 4];
        s += digits[b.m_Buffer[i] & 15];
    }
    Buffer_Free(&b);
    return s;
}
}  // namespace

TEST(ComValuePeer, WireFormMatchesPythonStruct) {
    struct Case {
        const char* text;     // our value, in its text form
        const char* python;   // type code and value for the script
    };
    // The number in the second column is the type byte that opens the wire form. The script splits
    // each line into two fields, so values without data there send a dash. An IP value is expected
    // as its type byte alone, 11 in hexadecimal.
    const Case cases[] = {
        {"NONE()", "0 -"},
        {"UI8(0)", "1 0"},
        {"UI8(255)", "1 255"},
        {"UI16(4660)", "2 4660"},
        {"UI16(65535)", "2 65535"},
        {"UI32(3735928559)", "3 3735928559"},
        {"UI64(18446744073709551615)", "4 18446744073709551615"},
        {"UI64(72623859790382856)", "4 72623859790382856"},
        {"I8(-128)", "5 -128"},
        {"I8(127)", "5 127"},
        {"I16(-2)", "6 -2"},
        {"I16(-32768)", "6 -32768"},
        {"I32(-123456789)", "7 -123456789"},
        {"I32(2147483647)", "7 2147483647"},
        {"I64(-9223372036854775808)", "8 -9223372036854775808"},
        {"I64(1311768467463790320)", "8 1311768467463790320"},
        {"BOOL(True)", "9 1"},
        {"BOOL(False)", "9 0"},
        {"FLOAT(21.5)", "10 21.5"},
        {"FLOAT(-0.0)", "10 -0.0"},
        {"FLOAT(0.1)", "10 0.1"},
        {"FLOAT(3.4028234663852886e38)", "10 3.4028234663852886e38"},
        {"DOUBLE(-2.5)", "11 -2.5"},
        {"DOUBLE(0.1)", "11 0.1"},
        {"DOUBLE(1e300)", "11 1e300"},
        {"STRING(ab)", "12 ab"},
        {"STRING(Services)", "12 Services"},
        {"BUFFER(0102)", "13 0102"},
        {"BUFFER(ff00ee)", "13 ff00ee"},
        {"UUID(a3d1e733-06cb-4741-8570-15393e262402)", "14 a3d1e73306cb4741857015393e262402"},
        {"E48ID(0a0b0c0d0e0f)", "15 0a0b0c0d0e0f"},
        {"MAC(00:11:22:aa:bb:cc)", "16 001122aabbcc"},
        {"IP(192.168.1.20)", "17 -"},
    };
    // The '>' selects big-endian order without padding: UI16(4660) becomes 021234. Strings end
    // with a NUL, so STRING(ab) is 0c616200; buffers carry a length byte first, so BUFFER(0102) is
    // 0d020102.
    const char* script = R"py(
import struct, sys
fmts = {1: 'B', 2: 'H', 3: 'I', 4: 'Q', 5: 'b', 6: 'h', 7: 'i', 8: 'q', 9: 'B', 10: 'f', 11: 'd'}
for line in sys.stdin:
    code, val = line.split()
    code = int(code)
    if code in fmts:
        v = float(val) if code in (10, 11) else int(val)
        out = struct.pack('>B' + fmts[code], code, v)
    elif code == 12:
        out = struct.pack('>B', code) + val.encode() + b'\0'
    elif code == 13:
        data = bytes.fromhex(val)
        out = struct.pack('>BB', code, len(data)) + data
    elif code in (14, 15, 16):
        out = struct.pack('>B', code) + bytes.fromhex(val)
    else:
        out = struct.pack('>B', code)
    print(out.hex())
)py";
    std::string input;
    for (const Case& c : cases) input += std::string(c.python) + "\n";
    // All cases go through one Python run; the answers come back in the order of the table, one
    // line per case.
    std::istringstream expected(Python(script, input));
    for (const Case& c : cases) {
        ComValue v;
        {
            vz::test::CaptureStdout quiet;
            ASSERT_GT(ComValue_Parse(c.text, &v), 0) << c.text;
        }
        std::string line;
        // Stops here if the script printed fewer lines than there are cases, instead of comparing
        // with an empty line.
        ASSERT_TRUE(std::getline(expected, line)) << c.text;
        EXPECT_EQ(line, WireHex(v)) << c.text;
    }
}

TEST(ComValuePeer, GeneratedUuidsAreVersion4ForPython) {
    std::string input;
    // The ids are random, so a wrong version or variant could pass by chance once, but hardly 32
    // times.
    for (int i = 0; i < 32; ++i) {
        uuid id;
        uuid_Generate(&id);
        input += std::string(id.text) + "\n";
    }
    // Comparing str(u) with the text also demands lower-case digits and the hyphens in their usual
    // places, which uuid.UUID alone would not insist on.
    const char* script = R"py(
import sys, uuid
for line in sys.stdin:
    t = line.strip()
    u = uuid.UUID(t)
    print('ok' if u.version == 4 and u.variant == uuid.RFC_4122 and str(u) == t else 'bad ' + t)
)py";
    const std::string out = Python(script, input);
    std::string expect;
    for (int i = 0; i < 32; ++i) expect += "ok\n";
    EXPECT_EQ(expect, out);
}

// The hash uuid is the plain MD5 digest of the text: all 32 digits must agree, so no version or
// variant bits may be written over it.
TEST(ComValuePeer, HashUuidsMatchMd5sum) {
    const char* texts[] = {"", "a", "Services", "a3d1e733-06cb-4741-8570-15393e262402", "r\xc3\xa4ksm\xc3\xb6rg\xc3\xa5s",
                           "with spaces and 'quotes'"};
    for (const char* text : texts) {
        int status = -1;
        // printf '%s' adds no line end, which would change the digest.
        const std::string sum =
            vz::test::RunCommand("printf '%s' " + vz::test::ShellQuote(text) + " | md5sum", &status);
        ASSERT_EQ(0, status);
        ASSERT_GE(sum.size(), 32u);
        uuid id;
        uuid_GenerateHash(&id, text);
        // This form has no hyphens: 32 digits and the NUL.
        char hex[33];
        uuid_ToStringEx(id.data, hex);
        // md5sum prints a file name after the digest, so only the first 32 characters count.
        EXPECT_EQ(sum.substr(0, 32), hex) << text;
    }
}
