// Digests, CRCs and encodings checked against the real tools (md5sum, sha1sum, base64, xxd,
// Python's hashlib, zlib, binascii and crcmod, urllib.parse) on random and edge inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/MD5.h"
#include "core/util/SHA1.h"
#include "core/util/base64.h"
#include "core/util/crc16.h"
#include "core/util/crc32.h"
#include "core/util/hex.h"
#include "core/util/yuarel.h"
#include "tests/support/TestSupport.h"

using vz::test::RunCommand;
using vz::test::ShellQuote;

namespace {

struct Sample {
    std::string name;
    std::string data;
};

// Lengths around the 64-byte block and padding boundaries, the 3-byte base64 groups, and random
// lengths; contents random bytes, all-zero and all-0xFF.
std::vector<Sample> MakeSamples() {
    // The fixed seed gives the same lengths and bytes in every run, so a sample that fails once
    // can be found again.
    std::mt19937 rng(20240611);
    // MD5 and SHA-1 append a marker byte and an eight-byte length: 55 + 9 = 64 just fills a block,
    // 56 spills into a second one, and 119 and 120 do the same one block later.
    std::vector<size_t> lengths = {0, 1, 2, 3, 4, 9, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 8191, 8192, 8193};
    for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 5000);
    // The CRC test counts on this place: with the three fixed samples added below, this one is
    // fourth from the end. It is also the only sample of 100000 bytes or more.
    lengths.push_back(300000);
    std::vector<Sample> out;
    int n = 0;
    for (size_t len : lengths) {
        std::string d(len, '\0');
        for (char& c : d) c = static_cast<char>(rng() & 0xFF);
        out.push_back({"s" + std::to_string(n++), d});
    }
    out.push_back({"s" + std::to_string(n++), std::string(200, '\0')});
    out.push_back({"s" + std::to_string(n++), std::string(200, '\xff')});
    out.push_back({"s" + std::to_string(n++), "123456789"});
    return out;
}

// The newlines are dropped and a final one adds no empty entry, so the count can be held against
// the number of inputs.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

std::string Hex(const void* p, size_t n) {
    std::string s(2 * n + 1, '\0');
    EXPECT_NE(nullptr, hex_toString(p, n, s.data(), s.size()));
    s.resize(2 * n);
    return s;
}

// SHA1Result leaves the digest as five 32-bit words. SHA1Reverse puts them into digest byte order
// before the 20 bytes are read as text; without it each group of four would come out backwards on
// a little-endian host.
std::string Sha1Hex(const std::string& d) {
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, d.data(), d.size());
    EXPECT_EQ(1, SHA1Result(&ctx));
    SHA1Reverse(ctx.Message_Digest);
    return Hex(ctx.Message_Digest, 20);
}

// Holds each sample both in memory and as a file for the tools. Files() lists the names in the
// order of samples_, so line i of a tool's output belongs to samples_[i]; a change that reorders
// either side breaks the comparison.
class RealTools : public ::testing::Test {
protected:
    void SetUp() override {
        samples_ = MakeSamples();
        for (const Sample& s : samples_) ASSERT_TRUE(vz::test::WriteFile(s.name, s.data));
    }
    std::string Files() const {
        std::string f;
        for (const Sample& s : samples_) f += " " + s.name;
        return f;
    }
    // Runs the tool on every sample file; one line of output per file, first word taken.
    std::vector<std::string> FirstWords(const std::string& tool) {
        int status = -1;
        std::vector<std::string> words;
        for (const std::string& line : Lines(RunCommand(tool + Files(), &status)))
            words.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(0, status) << tool;
        EXPECT_EQ(samples_.size(), words.size()) << tool;
        // Callers index the answer by sample. If a tool printed too little, the missing words
        // become empty strings that fail their comparison instead of reads past the end.
        words.resize(samples_.size());
        return words;
    }
    // A member, so that it exists before SetUp writes the first file and lasts until the test body
    // has ended.
    vz::test::TempWorkDir dir_;
    std::vector<Sample> samples_;
};

TEST_F(RealTools, Md5AndSha1MatchCoreutils) {
    const auto md5 = FirstWords("md5sum");
    const auto sha1 = FirstWords("sha1sum");
    std::mt19937 rng(7);
    for (size_t i = 0; i < samples_.size(); ++i) {
        const std::string& d = samples_[i].data;
        EXPECT_EQ(md5[i], MD5_HashToString(d.data(), d.size())) << "length " << d.size();
        EXPECT_EQ(sha1[i], Sha1Hex(d)) << "length " << d.size();

        // The same digests when the data arrives in random pieces.
        MD5Context m;
        MD5_Init(&m);
        SHA1Context s;
        SHA1Reset(&s);
        // The header has no step: pos moves on by the piece, which is 0 to 149 bytes long. A piece
        // of 0 leaves pos in place and checks that an empty update changes neither digest; other
        // pieces straddle the 64-byte block ends.
        for (size_t pos = 0; pos < d.size();) {
            size_t piece = std::min<size_t>(d.size() - pos, rng() % 150);
            MD5_Update(&m, d.data() + pos, piece);
            SHA1Input(&s, d.data() + pos, piece);
            pos += piece;
        }
        uint8_t digest[16];
        MD5_Final(digest, &m);
        EXPECT_EQ(md5[i], Hex(digest, 16)) << "pieces, length " << d.size();
        ASSERT_EQ(1, SHA1Result(&s));
        SHA1Reverse(s.Message_Digest);
        EXPECT_EQ(sha1[i], Hex(s.Message_Digest, 20)) << "pieces, length " << d.size();
    }
}

// Both sides print eight values per sample and are compared as text. With no data the reflected
// CRC register still holds its seed, so the result is ~seed & seed = 0; bits that are 0 in the
// seed are 0 in the result as well.
TEST_F(RealTools, CrcsMatchZlibBinasciiAndTheX25Definition) {
    // Seed 0xFFFF is crcmod's "x-25". The other seeds have no catalogue entry (the seed is the
    // initial register and the mask of the complement), so they are computed bit by bit from
    // that definition, independent of any table; the definition is held to "x-25" first.
    const char* script = R"PY(
import sys, zlib, binascii
import crcmod.predefined
x25 = crcmod.predefined.mkCrcFun('x-25')
def crc16_reflected(seed, data):
    r = seed
    for b in data:
        r ^= b
        for _ in range(8):
            r = (r >> 1) ^ 0x8408 if r & 1 else r >> 1
    return (~r) & seed
for name in sys.argv[1:]:
    d = open(name, 'rb').read()
    if crc16_reflected(0xFFFF, d) != x25(d):
        sys.exit('the bitwise definition disagrees with x-25 on ' + name)
    print('%08x %04x %04x %04x %04x %04x %04x %04x' % (zlib.crc32(d), binascii.crc_hqx(d, 0), binascii.crc_hqx(d, 0xFFFF),
          binascii.crc_hqx(d, 0x1D0F), x25(d), crc16_reflected(0xAFAF, d),
          crc16_reflected(0xFAFA, d), crc16_reflected(1337, d)))
)PY";
    ASSERT_TRUE(vz::test::WriteFile("crc.py", script));
    int status = -1;
    // The large sample takes the bitwise reference too long; it is covered by zlib below.
    std::string files;
    for (const Sample& s : samples_)
        if (s.data.size() < 100000) files += " " + s.name;
    const auto lines = Lines(RunCommand("/usr/bin/python3 crc.py" + files, &status));
    ASSERT_EQ(0, status);
    // Counts output lines, not samples. The size limit in the loop must stay the same as the one
    // that built the file list, or lines and samples no longer pair up.
    size_t k = 0;
    for (const Sample& s : samples_) {
        if (s.data.size() >= 100000) continue;
        ASSERT_LT(k, lines.size());
        const std::string& d = s.data;
        char mine[80];
        // The order has to follow the print in the script. A line takes 8 + 7 * 5 = 43 characters
        // and the terminator.
        std::snprintf(mine, sizeof(mine), "%08x %04x %04x %04x %04x %04x %04x %04x", crc32(0, d.data(), d.size()),
                      crc16_no_table(0, d.data(), d.size()), crc16_no_table(0xFFFF, d.data(), d.size()),
                      crc16_no_table(0x1D0F, d.data(), d.size()), crc16(0xFFFF, d.data(), d.size()),
                      crc16(0xAFAF, d.data(), d.size()), crc16(0xFAFA, d.data(), d.size()), crc16(1337, d.data(), d.size()));
        EXPECT_EQ(lines[k], mine) << "length " << d.size();
        ++k;
    }
    EXPECT_EQ(k, lines.size());

    // CRC-32 of the large sample, whole and chained in two pieces.
    const std::string& big = samples_[samples_.size() - 4].data;
    // Guards the count from the end, which would pick another sample if MakeSamples added one more
    // behind the large one.
    ASSERT_EQ(300000u, big.size());
    const std::string z = RunCommand("/usr/bin/python3 -c \"import zlib,sys; print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))\" " +
                                     samples_[samples_.size() - 4].name);
    char whole[16], chained[16];
    std::snprintf(whole, sizeof(whole), "%08x\n", crc32(0, big.data(), big.size()));
    // The CRC of the first 1234 bytes goes in as the start value for the other 298766. The newline
    // matches the one Python's print leaves in z.
    std::snprintf(chained, sizeof(chained), "%08x\n", crc32(crc32(0, big.data(), 1234), big.data() + 1234, big.size() - 1234));
    EXPECT_EQ(z, whole);
    EXPECT_EQ(z, chained);
}

TEST_F(RealTools, Base64AndHexMatchTheTools) {
    int status = -1;
    for (const Sample& s : samples_) {
        const std::string& d = s.data;
        const std::string tool = RunCommand("base64 -w0 " + s.name, &status);
        ASSERT_EQ(0, status);
        std::string mine(base64_length(d.size()) + 1, '\0');
        ASSERT_EQ(static_cast<int>(tool.size()), base64_encode_s(d.data(), d.size(), mine.data(), static_cast<int>(mine.size())));
        mine.resize(tool.size());
        EXPECT_EQ(tool, mine) << "length " << d.size();

        // Our decoder on the tool's text gives the bytes back, exactly filling the buffer.
        std::string back(d.size(), '\0');
        EXPECT_EQ(static_cast<int>(d.size()), base64_decode_s(tool.data(), tool.size(), back.data(), static_cast<int>(back.size())));
        EXPECT_EQ(d, back);

        // xxd -p breaks its output into lines, so tr joins them into the single run of digits that
        // hex_toString gives.
        const std::string xxd = RunCommand("xxd -p " + s.name + " | tr -d '\\n'", &status);
        ASSERT_EQ(0, status);
        // With no buffer passed in, the text goes to storage that hex_toString provides, so this
        // way is taken only when two digits per byte and the terminator fit STRING_BUFFER_SIZE.
        if (d.size() * 2 + 1 <= STRING_BUFFER_SIZE) {
            const char* shared = hex_toString(d.data(), d.size(), nullptr, 0);
            ASSERT_NE(nullptr, shared);
            EXPECT_EQ(xxd, shared);
        }
        EXPECT_EQ(xxd, Hex(d.data(), d.size()));
        std::string parsed(d.size(), '\0');
        EXPECT_EQ(static_cast<int>(d.size()), hex_parse(xxd.data(), xxd.size(), parsed.data(), parsed.size()));
        EXPECT_EQ(d, parsed);
    }
    // The tool decodes our texts (two, one and no padding characters) to the same bytes.
    for (size_t i : {1, 7, 8}) {
        // Samples 1, 7 and 8 are 1, 56 and 57 bytes long and leave 1, 2 and 0 bytes after the
        // groups of three. New entries at the front of the length list would shift these indexes.
        const std::string& d = samples_[i].data;
        std::string text(base64_length(d.size()) + 1, '\0');
        ASSERT_GT(base64_encode_w(d.data(), d.size(), text.data()), 0);
        // c_str() ends the text at its first NUL, which keeps the spare end of the buffer out of
        // the file.
        ASSERT_TRUE(vz::test::WriteFile("b64.txt", text.c_str()));
        EXPECT_EQ(d, RunCommand("base64 -d b64.txt", &status)) << "length " << d.size();
        EXPECT_EQ(0, status);
    }
}

TEST(UrlSplitter, AgreesWithUrllibOnValidUrls) {
    const char* urls[] = {
        "https://h/a/b?x=1#f",
        "http://example.com",
        "http://example.com/",
        "https://u:p@h:8080/p",
        "https://user:pa:ss@host.example:443/a/b/c.json?k=v&k2=v2",
        "ws://relay.example.net:80/Doradoz",
        "ftp://a:b@c/d?#",
        "https://host/path#frag?notquery",
        "https://host:0/x",
        "http://10.0.0.1:65535/api/v1/prices/2024/01-31_SE3.json",
        "custom+scheme://x.y/?a=1&b",
        "https://u:p@x@h/",
    };
    vz::test::TempWorkDir dir;
    // The script brings urllib's answer into our form. The path loses its leading slash, so a
    // missing path is <null> while "/" gives an empty one; a missing port becomes 443 for https
    // and 80 for the rest. Port 0 is present, so it stays 0.
    const char* script = R"PY(
import sys
from urllib.parse import urlsplit
def show(v):
    return '<null>' if v is None else v
for u in sys.argv[1:]:
    s = urlsplit(u)
    path = s.path[1:] if s.path else None
    print('|'.join([s.scheme, show(s.username), show(s.password), s.hostname if s.hostname is not None else '<null>',
                    str(s.port if s.port is not None else (443 if s.scheme == 'https' else 80)), show(path), s.query, s.fragment]))
)PY";
    ASSERT_TRUE(vz::test::WriteFile("url.py", script));
    std::string args;
    // The URLs contain &, ? and #, which a shell would otherwise interpret.
    for (const char* u : urls) args += " " + ShellQuote(u);
    int status = -1;
    const auto lines = Lines(RunCommand("/usr/bin/python3 url.py" + args, &status));
    ASSERT_EQ(0, status);
    ASSERT_EQ(std::size(urls), lines.size());
    auto show = [](const char* v) { return std::string(v ? v : "<null>"); };
    for (size_t i = 0; i < std::size(urls); ++i) {
        yuarel u;
        ASSERT_EQ(0, yuarel_init(&u, urls[i])) << urls[i];
        // urllib has no "absent" query or fragment: both are the empty text there.
        const std::string mine = std::string(u.scheme) + "|" + show(u.username) + "|" + show(u.password) + "|" +
                                 show(u.host) + "|" + std::to_string(u.port) + "|" + show(u.path) + "|" +
                                 (u.query ? u.query : "") + "|" + (u.fragment ? u.fragment : "");
        EXPECT_EQ(lines[i], mine) << urls[i];
        yuarel_dispose(&u);
    }
}

}  // namespace
