// The gate blocks AND, OR, XOR and NOT, run through the logic harness.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "logic/LogicsBlock.h"
#include "tests/support/LogicHarness.h"

using vz::test::BlockJson;
using vz::test::BlockUuid;
using vz::test::LogicHarness;

namespace {

// Checks gate blocks by feeding input bytes, running a pass and comparing the outputs with truth
// tables or listed results. Blocks are built as JSON, with the inversion flags added as constants,
// and several of them can share a harness because they are told apart by id. Inputs and outputs
// keep their values between passes, so a test feeds what it needs before a pass and unwires an
// input explicitly. Further tests look up ports directly and run a small program whose gates feed
// each other.
constexpr uint32_t kAND = 201;
constexpr uint32_t kOR = 202;
constexpr uint32_t kXOR = 203;
constexpr uint32_t kNOT = 204;

// What an input is fed in a case: nothing (unwired) or a byte.
constexpr int kUnwired = -1;

// Unwiring is a step of its own because an input that was fed earlier would otherwise keep its old
// byte.
void Feed(LogicHarness& h, uint32_t id, const char* input, int value) {
    if (value == kUnwired) {
        h.Unwire(id, "BOOL", input);
    } else {
        h.SetBool(id, input, static_cast<uint8_t>(value));
    }
}

// Builds the constant member of a block's JSON from three bits: 1 inverts Input1, 2 inverts Input2
// and 4 inverts the output. Flags(5) gives true, false, true. The outer braces are left to
// BlockJson, so the text is no complete JSON document by itself.
std::string Flags(unsigned mask) {
    // Takes a bool so that the masked values 2 and 4 turn into true just as 1 does.
    auto flag = [](bool on) { return on ? "true" : "false"; };
    return std::string("\"constant\": {\"InvertInput1\": ") + flag(mask & 1) + ", \"InvertInput2\": " + flag(mask & 2) +
           ", \"InvertOutput\": " + flag(mask & 4) + "}";
}

}  // namespace

TEST(Gates, TwoInputGatesFollowTheirTruthTablesUnderEveryInversion) {
    // The plain truth tables, indexed by a * 2 + b with a and b on (1) or off (0).
    const struct {
        uint32_t type;
        const char* name;
        uint8_t table[4];
    } gates[] = {{kAND, "AND", {0, 0, 0, 1}}, {kOR, "OR", {0, 1, 1, 1}}, {kXOR, "XOR", {0, 1, 1, 0}}};

    // One block per gate type and inversion mask: id = type * 10 + mask.
    std::vector<std::string> blocks;
    // The factor 10 leaves room for the eight masks, so ids do not collide: AND takes 2010 to 2017
    // and OR 2020 to 2027.
    for (const auto& g : gates)
        for (unsigned mask = 0; mask < 8; ++mask) blocks.push_back(BlockJson(g.type * 10 + mask, g.type, Flags(mask)));
    std::string list = "[";
    for (size_t i = 0; i < blocks.size(); ++i) list += (i ? "," : "") + blocks[i];
    LogicHarness h;
    // Three gate types with eight masks each make 24; a smaller number would mean that some block
    // was not loaded.
    ASSERT_EQ(h.Load(list + "]"), 24);

    // Only a byte of exactly 1 counts as on: 2 and 255 are off, like 0 and an unwired input.
    const int feeds[] = {kUnwired, 0, 1, 2, 255};
    for (int a : feeds) {
        for (int b : feeds) {
            // All 24 blocks get the same pair of inputs before the one pass below, so each pair is
            // checked on all of them at once.
            for (const auto& g : gates)
                for (unsigned mask = 0; mask < 8; ++mask) {
                    Feed(h, g.type * 10 + mask, "Input1", a);
                    Feed(h, g.type * 10 + mask, "Input2", b);
                }
            h.Pass();
            for (const auto& g : gates) {
                for (unsigned mask = 0; mask < 8; ++mask) {
                    // The inequality of two bools is an exclusive or: the mask bit flips the
                    // input. The conversion is needed for the bits above 1, since a bool compared
                    // with 2 would always be unequal. An unwired input counts as off here and is
                    // flipped to on like a 0.
                    const int ea = (a == 1) != bool(mask & 1);
                    const int eb = (b == 1) != bool(mask & 2);
                    // For AND with mask 1, Input1 0 and Input2 1, both become 1, the index is 3
                    // and the table gives 1. With mask 5 the last bit is flipped and 0 is
                    // expected.
                    const uint8_t expect = static_cast<uint8_t>(g.table[ea * 2 + eb] ^ ((mask & 4) ? 1 : 0));
                    EXPECT_EQ(h.Bool(g.type * 10 + mask, "Output"), expect)
                        << g.name << " Input1 " << a << " Input2 " << b << " InvertInput1 " << bool(mask & 1)
                        << " InvertInput2 " << bool(mask & 2) << " InvertOutput " << bool(mask & 4);
                }
            }
        }
    }
}

// Blocks 11 to 13 are the same gates as 1 to 3 with mask 4, the inverted output. Block 4 is the
// NOT, which is off while unwired although it inverts.
TEST(Gates, UnwiredGatesAreOffAndOnlyTheOutputInversionTurnsThemOn) {
    LogicHarness h;
    ASSERT_EQ(h.Load("[" + BlockJson(1, kAND) + "," + BlockJson(2, kOR) + "," + BlockJson(3, kXOR) + "," +
                     BlockJson(11, kAND, Flags(4)) + "," + BlockJson(12, kOR, Flags(4)) + "," +
                     BlockJson(13, kXOR, Flags(4)) + "," + BlockJson(4, kNOT) + "]"),
              7);
    h.Pass();
    for (uint32_t id : {1u, 2u, 3u, 4u}) EXPECT_EQ(h.Bool(id, "Output"), 0) << id;
    for (uint32_t id : {11u, 12u, 13u}) EXPECT_EQ(h.Bool(id, "Output"), 1) << id;
}

// The unwired Input1 counts as off and is inverted to on, so the AND depends on Input2 alone. The
// last byte 2 comes after a 1 and must switch the output off again.
TEST(Gates, AndWithItsUnwiredFirstInputInvertedPassesTheSecondOne) {
    LogicHarness h;
    ASSERT_EQ(h.Load("[" + BlockJson(1, kAND, Flags(1)) + "]"), 1);
    for (uint8_t b : {1, 0, 1, 2}) {
        h.SetBool(1, "Input2", b);
        h.Pass();
        EXPECT_EQ(h.Bool(1, "Output"), b == 1 ? 1 : 0) << int(b);
    }
}

TEST(Gates, NotInvertsAWiredInputAndIsOffWhileUnwired) {
    LogicHarness h;
    ASSERT_EQ(h.Load("[" + BlockJson(1, kNOT) + "]"), 1);
    h.Pass();
    EXPECT_EQ(h.Bool(1, "Output"), 0) << "an unwired NOT is off, not on";
    const struct {
        uint8_t in;
        uint8_t out;
    } cases[] = {{0, 1}, {1, 0}, {2, 1}, {255, 1}, {1, 0}};
    for (const auto& c : cases) {
        h.SetBool(1, "Input", c.in);
        h.Pass();
        EXPECT_EQ(h.Bool(1, "Output"), c.out) << int(c.in);
    }
    // The last case left the output at 0, which would hide whether unwiring does anything. The
    // output is first brought to 1, so that the 0 at the end shows it being cleared.
    h.SetBool(1, "Input", 0);
    h.Pass();
    ASSERT_EQ(h.Bool(1, "Output"), 1);
    h.Unwire(1, "BOOL", "Input");
    h.Pass();
    EXPECT_EQ(h.Bool(1, "Output"), 0);
}

TEST(Gates, PortsAreExactlyTheirTablesOnes) {
    LogicHarness h;
    ASSERT_EQ(h.Load("[" + BlockJson(1, kAND) + "," + BlockJson(2, kOR) + "," + BlockJson(3, kXOR) + "," +
                     BlockJson(4, kNOT) + "]"),
              4);
    // Besides the real ports, the table tries the wrong type, the wrong case, an empty name and a
    // port looked up in the other direction, such as Output as an input.
    const struct {
        const char* type;
        const char* name;
        bool input;
        bool twoInput;  // found on AND, OR, XOR
        bool notGate;   // found on NOT
    } ports[] = {
        {"BOOL", "Input1", true, true, false},   {"BOOL", "Input2", true, true, false},
        {"BOOL", "Input", true, false, true},    {"DEC", "Input1", true, false, false},
        {"BOOL", "input1", true, false, false},  {"BOOL", "Output", true, false, false},
        {"STRING", "Input", true, false, false}, {"BOOL", "Output", false, true, true},
        {"DEC", "Output", false, false, false},  {"BOOL", "output", false, false, false},
        {"BOOL", "Input1", false, false, false}, {"BOOL", "", false, false, false},
    };
    for (uint32_t id : {1u, 2u, 3u, 4u}) {
        for (const auto& p : ports) {
            SCOPED_TRACE(testing::Message() << "block " << id << (p.input ? " input " : " output ") << p.type << " "
                                            << p.name);
            // Block 4 is the NOT with its single Input; the other three share the two input
            // layout.
            const bool expect = id == 4 ? p.notGate : p.twoInput;
            int found = 0;
            if (p.input) {
                // An input lookup yields the place that holds the pointer to the value, whereas an
                // output lookup yields the value's own address.
                void** slot = nullptr;
                found = LogicsBlock_GetInput(h.Block(id), p.type, p.name, &slot);
                // The pointer is checked only after a hit; a miss is judged by the return value
                // alone.
                if (found) {
                    EXPECT_NE(slot, nullptr);
                }
            } else {
                void* out = nullptr;
                found = LogicsBlock_GetOutput(h.Block(id), p.type, p.name, &out);
                if (found) {
                    EXPECT_NE(out, nullptr);
                }
            }
            EXPECT_EQ(found, expect ? 1 : 0);
        }
    }
}

// An AND without wired inputs gives 0, so its output equals the InvertOutput flag as the block
// read it. Numbers above 0 count as true and a text does not. The settings entry replaces a
// persistent value but leaves a constant as it is.
TEST(Gates, InversionFlagsAreReadAsBooleanConstantsWithTheirPrecedence) {
    // The entry is matched to the block by uuid, so it must use the uuid that belongs to block 1.
    const std::string entry = "{\"block\": [{\"uuid\": \"" + BlockUuid(1) + "\", \"data\": {\"InvertOutput\": true}}]}";
    const struct {
        const char* what;
        std::string members;
        std::string settings;
        uint8_t output;  // of an unwired AND: on exactly when InvertOutput is on
    } cases[] = {
        {"true", R"("constant": {"InvertOutput": true})", "{}", 1},
        {"integer above 0", R"("constant": {"InvertOutput": 3})", "{}", 1},
        {"real above 0", R"("constant": {"InvertOutput": 0.5})", "{}", 1},
        {"integer 0", R"("constant": {"InvertOutput": 0})", "{}", 0},
        {"a text is no boolean", R"("constant": {"InvertOutput": "true"})", "{}", 0},
        {"persistent false without settings", R"("persistent": {"InvertOutput": false})", "{}", 0},
        {"settings data over persistent", R"("persistent": {"InvertOutput": false})", entry, 1},
        {"settings data do not reach a constant", R"("constant": {"InvertOutput": false})", entry, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        // The settings are in place before the block is loaded, which is the order in which the
        // expected values were set.
        ASSERT_TRUE(h.SetSettings(c.settings));
        ASSERT_EQ(h.Load("[" + BlockJson(1, kAND, c.members) + "]"), 1);
        h.Pass();
        EXPECT_EQ(h.Bool(1, "Output"), c.output);
    }
}

// The program uses ids and type numbers directly in its JSON. Each block stands after the blocks
// it reads: 4 reads 1 and 2, 5 reads 3, and 6 reads 4 and 5. One pass per input pattern must carry
// a change through to block 6.
TEST(Gates, AProgramOfWiredGatesComputesInOnePass) {
    // (A AND B) XOR (NOT C), with the inputs on the first three blocks' Input1 as OR gates.
    const std::string program = R"({"version": 4, "file": {"block": [
        {"id": 1, "type": 202, "uuid": ")" + BlockUuid(1) + R"("},
        {"id": 2, "type": 202, "uuid": ")" + BlockUuid(2) + R"("},
        {"id": 3, "type": 202, "uuid": ")" + BlockUuid(3) + R"("},
        {"id": 4, "type": 201, "uuid": ")" + BlockUuid(4) + R"(", "input": [
            {"type": "BOOL", "name": "Input1", "output": "Output", "block": 1},
            {"type": "BOOL", "name": "Input2", "output": "Output", "block": 2}]},
        {"id": 5, "type": 204, "uuid": ")" + BlockUuid(5) + R"(", "input": [
            {"type": "BOOL", "name": "Input", "output": "Output", "block": 3}]},
        {"id": 6, "type": 203, "uuid": ")" + BlockUuid(6) + R"(", "input": [
            {"type": "BOOL", "name": "Input1", "output": "Output", "block": 4},
            {"type": "BOOL", "name": "Input2", "output": "Output", "block": 5}]}]}})";
    LogicHarness h;
    ASSERT_EQ(h.Load(program), 6);
    for (int bits = 0; bits < 8; ++bits) {
        // Storing the masked bits as bool turns 2 and 4 into 1. This matters because the gates
        // take only a byte of exactly 1 as on.
        const bool a = bits & 1, b = bits & 2, c = bits & 4;
        h.SetBool(1, "Input1", a);
        h.SetBool(2, "Input1", b);
        h.SetBool(3, "Input1", c);
        h.Pass();
        // The inequality is the exclusive or of block 6. For bits 3, A and B are on and C is off,
        // so both sides are true and 0 is expected; for bits 7 the NOT gives 0 and the output is
        // 1.
        EXPECT_EQ(h.Bool(6, "Output"), ((a && b) != !c) ? 1 : 0) << a << b << c;
    }
}
