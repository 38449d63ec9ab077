// Differential test of the second JSON reader against Debian's libjsonparser (run as a separate
// peer program, tests/peers/jsonparser): over one corpus both must accept and reject the same
// texts and build the same trees. Error texts differ by design and are not compared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "tests/support/JsonTreeDump.h"
#include "tests/support/TestSupport.h"

namespace {

// The text is a std::string because some cases hold NUL bytes. Comments default to off, so a case
// written with a text alone is parsed as plain JSON.
struct Case {
    std::string text;
    bool comments = false;
};

std::string PeerPath() { return std::string(VZ_BINARY_DIR) + "/tests/peers/jsonparser/jsonparser_peer"; }

// Answers, per case, "OK <dump>" or "ERR".
std::vector<std::string> RunPeer(const std::vector<Case>& cases) {
    // mkstemp writes the chosen name over the X characters, so path must be a writable array. The
    // same array then names the file for the shell command and for unlink.
    char path[] = "/tmp/vz-jsonpeer-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string input;
    for (const Case& c : cases) {
        input += std::to_string(c.comments ? 1 : 0) + " " + std::to_string(c.text.size()) + "\n";
        input += c.text;
    }
    EXPECT_EQ(static_cast<ssize_t>(input.size()), write(fd, input.data(), input.size()));
    close(fd);
    int status = -1;
    std::string out = vz::test::RunCommand(vz::test::ShellQuote(PeerPath()) + " < " + path, &status);
    // Removed before the status is checked, so the temporary file goes away when the peer fails
    // too.
    unlink(path);
    EXPECT_EQ(0, status);
    std::vector<std::string> lines;
    size_t at = 0;
    // Splits the output into one answer per line, in the order the cases were sent. A last line
    // without a newline still counts, and empty lines are kept so that the index of an answer
    // stays the index of its case.
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(at, nl - at);
        // Cuts a refusal down to the bare word, which is the form Ours gives, so that the two can
        // be compared as strings.
        lines.push_back(line.rfind("ERR", 0) == 0 ? "ERR" : line);
        at = nl + 1;
    }
    return lines;
}

std::string Ours(const Case& c) {
    // The settings start zeroed, and the comment flag is set just for cases that ask for it,
    // matching the flag sent to the peer.
    json_settings settings{};
    if (c.comments) settings.settings = json_enable_comments;
    char error[json_error_max];
    json_value* root = json_parse_ex(&settings, c.text.data(), c.text.size(), error);
    if (!root) return "ERR";
    bool linksOk = false;
    std::string dump = vz::test::DumpJsonTree(root, &linksOk);
    json_value_free(root);
    // A tree with wrong links gets a prefix that no peer answer has, so it shows up as a mismatch
    // even when its values are right.
    return linksOk ? "OK " + dump : "BROKEN LINKS " + dump;
}

// ---- generated documents ------------------------------------------------------------------
class Generator {
public:
    // A fixed seed makes a run repeatable, so a reported case number leads to the same text next
    // time.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // Builds one top-level value with optional white space around it, valid by construction.
    std::string Document() {
        std::string out;
        Space(out);
        Value(out, 0);
        Space(out);
        return out;
    }

    // Integers past 64 bits only when asked: the library misreads one that follows a number
    // with a fraction in the same text (see DeliberateDifferences).
    std::string Number(bool allowLong) {
        std::string s;
        if (Pick(2)) s += '-';
        // Form 7 exists only with allowLong and is the one that makes 19 to 24 digits. The other
        // forms give a lone zero or 1 to 18 digits, which fit 64 bits.
        int form = Pick(allowLong ? 8 : 7);
        if (form == 0) {
            s += '0';
        } else {
            // Up to 24 digits: past the 64-bit range too.
            int digits = form == 7 ? 19 + Pick(6) : 1 + Pick(18);
            // The first digit is 1 to 9, since JSON allows no leading zero. Zero itself comes from
            // form 0.
            s += static_cast<char>('1' + Pick(9));
            for (int i = 1; i < digits; ++i) s += static_cast<char>('0' + Pick(10));
        }
        // The library rejects a fraction after a whole part past 64 bits (see DeliberateDifferences).
        bool longWhole = s.size() - (s[0] == '-' ? 1 : 0) >= 19;
        // At this point s holds just the sign and the whole part. A minus and 19 digits have size
        // 20, the sign is taken off, and 19 counts as long, so no fraction is added.
        if (!longWhole && Pick(2)) {
            s += '.';
            // One fraction in four may have up to 26 digits, more than a double can hold, to
            // compare rounding. The rest stop at 8.
            int digits = 1 + Pick(Pick(4) == 0 ? 26 : 8);
            for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + Pick(10));
        }
        if (Pick(3) == 0) {
            s += Pick(2) ? 'e' : 'E';
            int sign = Pick(3);
            if (sign == 1) s += '+';
            if (sign == 2) s += '-';
            // At most two exponent digits keep the values well inside the range of a double: 24
            // digits with e99 stay below 1e124.
            int digits = 1 + Pick(2);
            for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + Pick(10));
        }
        return s;
    }

    // Answers 0 to n - 1, and n must not be 0. The remainder is taken directly from mt19937, whose
    // sequence the standard fixes, so a seed gives the same numbers with any library. Each call
    // advances the shared state, so a pick added or moved anywhere changes the documents generated
    // after it.
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::mt19937& Rng() { return rng_; }

private:
    void Space(std::string& out) {
        static const char kSpaces[] = " \t\r\n";
        // Three calls in four add nothing, the fourth adds up to three characters. The index stays
        // below 4, so the terminating NUL of kSpaces is not used.
        int n = Pick(4) == 0 ? Pick(4) : 0;
        for (int i = 0; i < n; ++i) out += kSpaces[Pick(4)];
    }

    void String(std::string& out) {
        // Mixes ordinary letters, known and unknown escapes, UTF-8 sequences, raw control bytes
        // and the invalid byte 0xff, so that both readers must agree on what they let through.
        static const char* kPieces[] = {
            "a", "Zz", " ", "key", "\\n", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\t", "\\q",
            "\xC3\xA9", "\xF0\x9F\x98\x80", "\x01", "\x1f", "\x7f", "\xff", "\\u00e9", "\\u0000",
            "\\u20AC", "\\uD83D\\uDE00", "\\ud800\\u0041", "/", "'",
        };
        out += '"';
        int n = Pick(6);
        for (int i = 0; i < n; ++i) {
            if (Pick(5) == 0) {
                char b[8];
                // Staying below 0xD800 keeps these escapes out of the surrogate range, so none of
                // them needs a partner. The six characters and the NUL fit in b.
                std::snprintf(b, sizeof(b), "\\u%04x", static_cast<unsigned>(Pick(0xD800)));
                out += b;
            } else if (Pick(8) == 0) {
                // A surrogate pair. The library ORs the 0x10000 in instead of adding it, so pairs
                // whose high half has bit 6 set differ (see DeliberateDifferences).
                char b[16];
                // Bit 6 of the high half, shifted up by ten, is 0x10000, the same bit as the
                // offset. Clearing it avoids the carry: a pick of 0x3C1 becomes 0x381 and gives
                // 0xDB81.
                unsigned high = 0xD800u + (static_cast<unsigned>(Pick(0x400)) & ~0x40u);
                unsigned low = 0xDC00u + static_cast<unsigned>(Pick(0x400));
                std::snprintf(b, sizeof(b), "\\u%04X\\u%04x", high, low);
                out += b;
            } else {
                out += kPieces[Pick(sizeof(kPieces) / sizeof(kPieces[0]))];
            }
        }
        out += '"';
    }

    void Value(std::string& out, int depth) {
        // Beyond depth 4 the choice is limited to kinds 0 to 5, which are scalars. That ends the
        // recursion, with at most five containers inside one another.
        int kind = Pick(depth > 4 ? 6 : 9);
        switch (kind) {
        case 0: out += "null"; break;
        case 1: out += Pick(2) ? "true" : "false"; break;
        case 2:
        case 3: out += Number(false); break;
        case 4:
        case 5: String(out); break;
        case 6:
        case 7: {
            out += '[';
            int n = Pick(5);
            // The comma goes in front of the second and later items, so no trailing comma arises,
            // which the two readers treat differently.
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                Space(out);
                Value(out, depth + 1);
                Space(out);
            }
            out += ']';
            break;
        }
        default: {
            // Two of these spellings, the plain a and its escape, decode to the same name, so
            // duplicates also appear under different source texts. One name is empty and one holds
            // a tab.
            static const char* kKeys[] = {"\"a\"", "\"b\"", "\"\"", "\"version\"", "\"\\u0061\"", "\"x\\ty\""};
            out += '{';
            int n = Pick(5);
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                Space(out);
                if (Pick(3)) out += kKeys[Pick(6)];  // repeats make duplicate members
                else String(out);
                Space(out);
                out += ':';
                Space(out);
                Value(out, depth + 1);
                Space(out);
            }
            out += '}';
            break;
        }
        }
    }

    std::mt19937 rng_;
};

// Mutated texts that hit one of the deliberate differences are left to the table below.
bool HitsKnownDifference(const std::string& text) {
    // The patterns look at the raw text, so a match inside a string literal leaves the text out as
    // well. That costs a case but lets no known difference through as a mismatch.
    static const std::regex kTrailingComma(",[ \t\r\n]*[\\]}]");
    static const std::regex kBareMinus("-([^0-9]|$)");
    static const std::regex kLongWholeFraction("[0-9]{19,}\\.");
    static const std::regex kHugeExponent("[eE][+-]?[0-9]{3,}");
    if (text.find('\0') != std::string::npos) return true;
    // A surrogate escape that starts a pair and has bit 6 set (the library's lost carry).
    for (size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 1)) {
        unsigned v = 0;
        // The size check makes sure that four characters follow the escape letter. A low half is
        // tested the same way, because a mutation can leave it first in a pair: 0xDC41 has bit 6
        // set and is left out.
        if (at + 6 <= text.size() && std::sscanf(text.c_str() + at + 2, "%4x", &v) == 1 && v >= 0xD800 &&
            v <= 0xDFFF && (v & 0x40))
            return true;
    }
    return std::regex_search(text, kTrailingComma) || std::regex_search(text, kBareMinus) ||
           std::regex_search(text, kLongWholeFraction) || std::regex_search(text, kHugeExponent);
}

void Compare(const std::vector<Case>& cases, const char* what) {
    // All cases go through one run of the peer, so a corpus of thousands starts a single process.
    std::vector<std::string> theirs = RunPeer(cases);
    // The answers are matched by index below, so a peer that stopped early must end the comparison
    // here.
    ASSERT_EQ(cases.size(), theirs.size()) << what;
    int mismatches = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string ours = Ours(cases[i]);
        // The counter rises on each mismatch, but only the first ten are printed. The check after
        // the loop still reports the full number.
        if (ours != theirs[i] && ++mismatches <= 10) {
            // PrintToString escapes unprintable bytes, and the dumps are cut at 300 characters
            // because a deeply nested tree gives a very long one.
            ADD_FAILURE() << what << " case " << i << " text " << testing::PrintToString(cases[i].text)
                          << "\n ours:   " << ours.substr(0, 300) << "\n theirs: " << theirs[i].substr(0, 300);
        }
    }
    EXPECT_EQ(0, mismatches) << what;
}

}  // namespace

TEST(json_peer, HandWrittenCorpus) {
    // Texts with a NUL inside are built with an explicit length, since a plain literal would end
    // at the NUL and test something shorter.
    const std::vector<Case> cases = {
        {"null"}, {"true"}, {"false"}, {"0"}, {"-0"}, {"-0.0"}, {"[]"}, {"{}"}, {" [ 1 , 2 ] "},
        {"9223372036854775807"}, {"9223372036854775808"}, {"-9223372036854775807"}, {"-9223372036854775808"},
        {"18446744073709551616"}, {"99999999999999999999"}, {"1234567890123456789012345678901234567890"},
        {"0.12345678901234567890123"}, {"3.14159265358979323846"}, {"1e400"}, {"-1e400"}, {"1e-400"},
        {"1.7976931348623157e308"}, {"2.2250738585072014e-308"}, {"5e-324"}, {"1E+2"}, {"1.5E-1"}, {"-0.5"},
        {"1e2"}, {"01"}, {"-01"}, {"00"}, {"1."}, {"1.e5"}, {"1e"}, {"1e+"}, {"1ee5"}, {".5"}, {"-.5"},
        {"+1"}, {"--1"}, {"0x10"}, {"1.5.5"}, {"1e5.5"}, {"tru"}, {"truex"}, {"nul"}, {"NULL"}, {"True"},
        {"\"\\ud83d\\ude00\""}, {"\"\\ud83f\\udfff\""}, {"\"\\u00e9\""}, {"\"\\u0000\""}, {"\"\\uDB80\\uDC00\""},
        {"\"\\ud800\\ud800\""}, {"\"\\ud800\\u0041\""}, {"\"\\udc00\\ud800\""}, {"\"\\udc00\""}, {"\"\\udfff\""},
        {"\"\\ud800\""}, {"\"\\ud800x\""}, {"\"\\ud800\\n\""}, {"\"\\u12\""}, {"\"\\uzzzz\""}, {"\"\\u12345\""},
        {"\"\\q\\/\\\"\\\\\""}, {"\"abc"}, {"\"\\"}, {"\"\\\""}, {std::string("\"a\0b\"", 5)},
        {std::string("{\"a\0\":1}", 8)}, {"\"\x01\x1f\xff\""}, {"\"a\nb\""},
        {"{\"a\":1,\"a\":2,\"a\":3}"}, {"{\"\":1}"}, {"{\"\\u0061\":[{\"b\":{}}]}"},
        {"\xEF\xBB\xBF{}"}, {"\xEF\xBB\xBF"}, {"\xEF\xBB"}, {" \xEF\xBB\xBF{}"}, {"{} x"}, {"[]]"}, {"]"},
        {"["}, {"{"}, {"{\"a\""}, {"{\"a\":"}, {"{\"a\":1"}, {"[1 2]"}, {"{\"a\" 1}"}, {"{\"a\":1 \"b\":2}"},
        {"{1:2}"}, {"{,}"}, {"[,]"}, {"{\"a\"]"}, {"{]"}, {"[}"}, {"{\"a\":1}}"}, {"\t1"}, {"\f1"},
        {"\n\n[1,\n2]"}, {""}, {"   "},
        // Comments, on and off.
        {"[1]/**/", true}, {"[1]/**/"}, {"[1/**/]", true}, {"/**/[1]", true}, {"[1,/*c*/2]", true},
        {"{\"a\"/**/:1}", true}, {"// c\n[1]", true}, {"[1]//", true}, {"/", true}, {"/x", true}, {"/*", true},
        {"[1 /* x */ ]", true}, {"{/*x*/\"a\":1}", true}, {"\"a\"/**/", true}, {"true/**/", true},
        {"[1//x\n]", true}, {"-/**/1", true}, {"/* a */ /* b */ {} // c", true},
    };
    Compare(cases, "hand-written");
}

TEST(json_peer, GeneratedDocumentsAndNumbers) {
    Generator gen(20240101);
    std::vector<Case> cases;
    for (int i = 0; i < 3000; ++i) cases.push_back({gen.Document()});
    // Long integers are allowed here because each number stands alone in its array, so none can
    // follow a fraction in the same text.
    for (int i = 0; i < 20000; ++i) cases.push_back({"[" + gen.Number(true) + "]"});
    Compare(cases, "generated");
}

TEST(json_peer, MutatedDocuments) {
    Generator gen(77);
    // Mostly characters with a meaning in JSON, so that an edit is likely to damage or change the
    // structure.
    static const char kAlphabet[] = "{}[],:\" \n\\-0123456789.eE+tfnulrsa/xu";
    std::vector<Case> cases;
    int skipped = 0;
    // Runs until 8000 texts are kept, so skipped ones do not shrink the corpus.
    while (cases.size() < 8000) {
        std::string text = gen.Document();
        int edits = 1 + gen.Pick(3);
        // Erasing can empty the text. The loop must stop then, as Pick would divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = static_cast<size_t>(gen.Pick(static_cast<int>(text.size())));
            char c = kAlphabet[gen.Pick(sizeof(kAlphabet) - 1)];
            // Overwrites the character at the position, inserts one before it, or erases it.
            switch (gen.Pick(3)) {
            case 0: text[at] = c; break;
            case 1: text.insert(text.begin() + static_cast<long>(at), c); break;
            default: text.erase(at, 1); break;
            }
        }
        if (HitsKnownDifference(text)) {
            ++skipped;
            continue;
        }
        cases.push_back({text, gen.Pick(4) == 0});
    }
    // Guards the filter itself: with 8000 kept, fewer than 4000 skipped means that under a third
    // of the mutated texts went uncompared.
    EXPECT_LT(skipped, 4000);
    Compare(cases, "mutated");
}

TEST(json_peer, DeepNesting) {
    const std::string open(100000, '[');
    std::string objects;
    // Each round opens an object and an array, so 20000 rounds nest 40000 levels of alternating
    // kinds.
    for (int i = 0; i < 20000; ++i) objects += "{\"k\":[";
    objects += "1";
    for (int i = 0; i < 20000; ++i) objects += "]}";
    // Covers both outcomes at depth: arrays left open, arrays closed, objects closed, and objects
    // with one bracket too many.
    Compare({{open}, {open + std::string(100000, ']')}, {objects}, {objects + "]"}}, "deep");
}

// Where the two readers differ on purpose: the library is lenient or builds a wrong value; we
// follow the grammar and keep values right. Both sides are pinned so that a change shows.
TEST(json_peer, DeliberateDifferences) {
    struct Difference {
        Case c;
        const char* theirs;
        const char* ours;
    };
    // In the dumps i is an integer, d the bits of a double in hex, s a byte count and the bytes,
    // and a and o a count and the contents. So o1{1:61=i1} is an object with one member whose
    // one-byte name is 61, the letter a, with value 1. Members of an array stand in order between
    // brackets.
    const Difference table[] = {
        {{"[1,]"}, "OK a1[i1]", "ERR"},                     // trailing comma in an array
        {{"{\"a\":1,}"}, "OK o1{1:61=i1}", "ERR"},          // and in an object
        {{"-"}, "OK i0", "ERR"},                            // a minus without digits
        {{"[-]"}, "OK a1[i0]", "ERR"},
        {{std::string("{}\0", 3)}, "OK o0{}", "ERR"},       // NUL after the value
        {{std::string("1\0", 2)}, "OK i1", "ERR"},
        {{"123456789012345678901234.5"}, "ERR", "OK d44ba249b1f10a06c"},  // long whole part + fraction
        {{"0e400"}, "OK dfff8000000000000", "OK d0000000000000000"},     // 0 * inf is NaN there
        // A long integer after a number with a fraction loses its last digit there.
        {{"[1.5,12345678901234567890]"}, "OK a2[d3ff8000000000000,d43b12210f47de981]",
         "OK a2[d3ff8000000000000,d43e56a95319d63e1]"},
        // Surrogate pairs above U+1FFFF whose 0x10000 carry the library loses.
        {{"\"\\ud840\\udc00\""}, "OK s4:f0908080", "OK s4:f0a08080"},  // U+20000
        {{"\"\\uDBFF\\uDFFF\""}, "OK s4:f3bfbfbf", "OK s4:f48fbfbf"},  // U+10FFFF
    };
    std::vector<Case> cases;
    for (const Difference& d : table) cases.push_back(d.c);
    std::vector<std::string> theirs = RunPeer(cases);
    ASSERT_EQ(cases.size(), theirs.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The peer's answer is checked as well as ours, so a library that changes its behaviour
        // fails here and the filter for mutated texts can be brought into line.
        EXPECT_EQ(table[i].theirs, theirs[i]) << testing::PrintToString(cases[i].text);
        EXPECT_EQ(table[i].ours, Ours(cases[i])) << testing::PrintToString(cases[i].text);
    }
}
