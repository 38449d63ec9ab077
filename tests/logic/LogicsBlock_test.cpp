/*
 * Checks how logic blocks are registered, loaded, wired, given constants, run in passes and
 * stored. Most tests build a program as JSON text with the small helpers below, load it through a
 * LogicHarness and then look at records, ports, printed lines or storage files. Time moves where a
 * test sets or advances it, so pulses and storage intervals can be checked to the exact moment.
 * Output capture has to start before the load or pass whose lines are examined, and is stopped
 * before the text is searched. A harness lives for one test or one loop round, so a case starts
 * with fresh blocks.
 */
#include "logic/LogicsBlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/Folder.h"
#include "core/util/jansson_extend.h"
#include "logic/LogicsBlockList.h"
#include "logic/LogicsBlockTypes.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestSupport.h"

using vz::test::BlockJson;
using vz::test::BlockUuid;
using vz::test::CaptureStdout;
using vz::test::LogicHarness;
using vz::test::WireJson;

namespace {

// Two gate types are enough for most tests. Their port names differ: the AND gate has Input1 and
// Input2, the NOT gate a single Input, so a wire must use the name that fits its target's type.
constexpr uint32_t kAND = 201;
constexpr uint32_t kNOT = 204;

// Joins the elements unchanged, so each must already be JSON text: "a" and "b" give "[a, b]", and
// an empty vector gives "[]". Nothing is checked here, which lets a test pass in a deliberately
// wrong element.
std::string List(const std::vector<std::string>& blocks) {
    std::string s = "[";
    for (size_t i = 0; i < blocks.size(); ++i) s += (i ? ", " : "") + blocks[i];
    return s + "]";
}

// Gives a bare member, not an object, for splicing into the extra members of BlockJson. Further
// members can follow after a comma, as the test of failing types does with "constant".
std::string Inputs(const std::vector<std::string>& wires) { return "\"input\": " + List(wires); }

// Puts the file members in front of the block array and adds the comma only when there are some.
// "\"pulseInterval\": 1.0" yields {"version": 4, "file": {"pulseInterval": 1.0, "block": [...]}}.
// Tests that need no file members mostly load a plain List instead.
std::string Program(const std::vector<std::string>& blocks, const std::string& fileMembers) {
    return "{\"version\": 4, \"file\": {" + fileMembers + (fileMembers.empty() ? "" : ", ") +
           "\"block\": " + List(blocks) + "}}";
}

// The line expected when the target block has no input of that type and name. It is compared
// character by character, including the closing \r\n, so a change to the printed wording must be
// made here too.
std::string GetInputLine(const char* output, uint32_t from, const char* input, uint32_t to) {
    char line[512];
    std::snprintf(line, sizeof(line),
                  "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)\r\n",
                  output, from, input, to);
    return line;
}

// The counterpart for a source block without the named output. The arguments keep the order of
// GetInputLine, source first and target last, so only the ending of the text tells the two
// failures apart.
std::string GetOutputLine(const char* output, uint32_t from, const char* input, uint32_t to) {
    char line[512];
    std::snprintf(line, sizeof(line),
                  "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)\r\n",
                  output, from, input, to);
    return line;
}

// Counts matches that don't overlap, because the search resumes behind the last match: "aa" occurs
// twice in "aaaa". The searched text must not be empty, as an empty one matches without moving on
// and the loop would not end; the wiring test therefore checks c.printed first.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A block to hang stored values on: gates keep no storage of their own, the framework's storage
// works the same for every block.
std::string StorageBlock(uint32_t id) { return BlockJson(id, kAND); }

// Makes a new jansson reference at each call. The tests hand it straight to
// LogicsBlock_SetStorageValue and don't release it themselves.
json_t* Integer(json_int_t v) { return json_integer(v); }

}  // namespace

// ---- the registry ----

TEST(LogicsBlockTypes, HoldsTheEightyOneTypeNumbersAndTheirDividers) {
    // Compared as a vector, so the order of the registry counts as well as its content. A new type
    // has to be added here at the same position, and also to the pulse-only set below if its
    // divider is not 0.
    const std::vector<uint32_t> expected = {
        0,    2,    3,    4,    5,    6,    7,    101,  102,  103,  104,  105,  106,  201,  202,  203,  204,
        301,  302,  303,  304,  305,  306,  307,  308,  309,  310,  311,  501,  502,  503,  504,  505,  506,
        601,  602,  603,  604,  606,  607,  608,  609,  610,  611,  612,  613,  614,  615,  701,  702,  703,
        704,  705,  706,  707,  708,  709,  710,  711,  712,  713,  714,  801,  1001, 1002, 1003, 1101, 1102,
        1111, 1112, 1113, 1114, 1115, 1121, 1201, 1303, 1304, 1401, 1402, 1403, 1501};
    std::vector<uint32_t> numbers;
    std::set<uint32_t> pulseOnly;
    for (const LogicsBlockType& t : LogicsBlockTypes_All()) {
        numbers.push_back(t.number);
        if (t.divider != 0) pulseOnly.insert(t.number);
        // Compares addresses, so the lookup must return the table's own entry. A number listed
        // twice would fail here too, since one lookup can't return both entries.
        EXPECT_EQ(LogicsBlockTypes_Find(t.number), &t);
        EXPECT_TRUE(t.divider == 0 || t.divider == 1) << t.number;
    }
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(pulseOnly, (std::set<uint32_t>{501, 504, 506, 608, 609, 801, 1401, 1402, 1403}));
    // Numbers around and between the groups: 1 and 605 are gaps inside them, 8 and 200 lie just
    // outside their neighbours, 1502 follows the last entry and 4294967295 is the largest
    // uint32_t.
    for (uint32_t missing : {1u, 8u, 200u, 605u, 1502u, 4294967295u}) EXPECT_EQ(LogicsBlockTypes_Find(missing), nullptr);

    // Names as the program format and the remote editor spell them.
    const std::pair<uint32_t, const char*> names[] = {
        {106, "InternalDigtalOutput"}, {309, "16Bitstate"}, {311, "Hand0Auto"}, {705, "MAX"},
        {1003, "PIDRegulatorv2"},      {1112, "wComDataLink"}, {201, "AND"}, {204, "NOT"}};
    for (const auto& [number, name] : names) {
        // Must stay a fatal check, as the next line reads the name through the returned pointer.
        ASSERT_NE(LogicsBlockTypes_Find(number), nullptr);
        EXPECT_STREQ(LogicsBlockTypes_Find(number)->name, name);
    }
    // A type without an initialize function can't be loaded, and nearly all tests below are built
    // from these gates.
    for (uint32_t gate : {201u, 202u, 203u, 204u}) EXPECT_NE(LogicsBlockTypes_Find(gate)->initialize, nullptr);
}

// ---- creating blocks ----

TEST(LogicsBlock, LoadLinesNameTheTypeTheIdAndTheRecord) {
    LogicHarness h;
    CaptureStdout out;
    ASSERT_EQ(h.Load(List({BlockJson(3, kAND), BlockJson(9, kNOT)})), 2);
    const std::string text = out.Stop();
    for (uint32_t id : {3u, 9u}) {
        char line[128];
        // The line contains the record's address, which is known only after loading. The expected
        // text is therefore formed from the pointer the harness returns, which also proves that
        // the printed address is that of the block in the list.
        std::snprintf(line, sizeof(line), "Loaded block type #%u as blockID #%u into %p\r\n", h.Block(id)->type, id,
                      static_cast<void*>(h.Block(id)));
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

// One block that can't be created must not stop the program: the blocks around it load, and a wire
// that came from it leaves its input unwired.
TEST(LogicsBlock, TypesThatCannotLoadArePrintedAndTheRestOfTheProgramRuns) {
    // 1 and 605 are no types, 9999 is outside the table; a type not built yet would fail alike (the
    // build refuses a registry that still lists one, so the loop below finds none today).
    std::vector<uint32_t> types = {1u, 605u, 9999u};
    for (const LogicsBlockType& t : LogicsBlockTypes_All()) {
        if (!t.initialize) {
            types.push_back(t.number);
            break;
        }
    }
    for (uint32_t type : types) {
        SCOPED_TRACE(type);
        LogicHarness h;
        CaptureStdout out;
        // #1 takes Input1 from the failing #7; #2 inverts #1.
        const int created = h.Load(List({
            BlockJson(1, kAND, Inputs({WireJson("BOOL", "Input1", 7, "Output")}) + ", \"constant\": {\"InvertInput1\": true}"),
            BlockJson(7, type),
            BlockJson(2, kNOT, Inputs({WireJson("BOOL", "Input", 1, "Output")})),
        }));
        const std::string text = out.Stop();
        // The load counts created blocks, not listed ones: #1 and #2 out of three.
        EXPECT_EQ(created, 2);
        // The failed record can't be asked for its address afterwards, since Block(7) is null, so
        // the pattern accepts any hexadecimal address.
        const std::regex failed("Failed to load block type #" + std::to_string(type) + " as blockID #7 into 0x[0-9a-f]+\r\n");
        EXPECT_TRUE(std::regex_search(text, failed)) << text;
        EXPECT_EQ(text.find("Failed to connect"), std::string::npos) << "a wire from a failed block is skipped silently";
        EXPECT_EQ(h.Block(7), nullptr);
        EXPECT_EQ(h.InputSource(1, "BOOL", "Input1"), nullptr);

        h.Pass();  // unwired Input1 inverted is on, Input2 off: AND off, NOT on
        EXPECT_EQ(h.Bool(1, "Output"), 0);
        EXPECT_EQ(h.Bool(2, "Output"), 1);
    }
}

TEST(LogicsBlock, ABlockWithoutItsRequiredMembersOrAValidUuidDoesNotLoad) {
    // A valid uuid member shared by the cases about id and type, so that the uuid can't be the
    // reason for their refusal.
    const std::string u = "\"uuid\": \"" + BlockUuid(1) + "\"";
    // Each case spoils one thing. The uuid variants start from a valid text: substr(1) drops the
    // first digit and leaves 35 characters, while a "g" in its place restores the length of 36, so
    // that only a check of the digits can refuse it. The tail "/../x" matters because the uuid
    // becomes part of the storage file's path.
    const struct {
        const char* what;
        std::string element;
    } cases[] = {
        {"no id", "{\"type\": 201, " + u + "}"},
        {"no type", "{\"id\": 1, " + u + "}"},
        {"id as a text", "{\"id\": \"1\", \"type\": 201, " + u + "}"},
        {"type as a boolean", "{\"id\": 1, \"type\": true, " + u + "}"},
        {"no uuid", "{\"id\": 1, \"type\": 201}"},
        {"uuid as a number", "{\"id\": 1, \"type\": 201, \"uuid\": 5}"},
        {"uuid not a uuid", "{\"id\": 1, \"type\": 201, \"uuid\": \"not-a-uuid\"}"},
        {"uuid with more after it", "{\"id\": 1, \"type\": 201, \"uuid\": \"" + BlockUuid(1) + "/../x\"}"},
        {"uuid one digit short", "{\"id\": 1, \"type\": 201, \"uuid\": \"" + BlockUuid(1).substr(1) + "\"}"},
        {"uuid with a non-hex digit", "{\"id\": 1, \"type\": 201, \"uuid\": \"g" + BlockUuid(1).substr(1) + "\"}"},
        {"element not an object", "201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        CaptureStdout out;
        // The spoiled element comes first and a good block follows, so a result of 1 shows that
        // reading went on after the refusal.
        EXPECT_EQ(h.Load("[" + c.element + ", " + BlockJson(2, kNOT) + "]"), 1);
        EXPECT_EQ(out.Stop().find("Loaded block type #201"), std::string::npos);
        EXPECT_NE(h.Block(2), nullptr);
    }
}

// Fractions are cut off, not rounded: 5.9 becomes id 5 and 201.0 type 201. The third block is the
// reason for a count of 2: kept to its low 32 bits, 4294967497 would turn into 201 and load as an
// AND gate.
TEST(LogicsBlock, IdAndTypeAreTakenFromIntegersAndTruncatedReals) {
    LogicHarness h;
    ASSERT_EQ(h.Load(R"([{"id": 5.9, "type": 201.0, "uuid": "00000000-0000-4000-8000-000000000005"},
                         {"id": -3, "type": 204, "uuid": "00000000-0000-4000-8000-000000000006"},
                         {"id": 7, "type": 4294967497, "uuid": "00000000-0000-4000-8000-000000000007"}])"),
              2);
    ASSERT_NE(h.Block(5), nullptr);
    EXPECT_EQ(h.Block(5)->type, 201u);
    // Out of range saturates: a negative id is 0, and 2^32 + 201 is no gate but an unknown type.
    ASSERT_NE(h.Block(0), nullptr);
    EXPECT_EQ(h.Block(0)->type, 204u);
    EXPECT_EQ(h.Block(7), nullptr);
}

TEST(LogicsBlock, AFailedCreationLeavesNothingAllocated) {
    LogicHarness h;
    json_t* element = jansson_parse(BlockJson(1, kAND, "\"constant\": {\"InvertOutput\": true}").c_str());
    ASSERT_NE(element, nullptr);
    // The record first, then the gate's own record.
    int failures = 0;
    // A fatal check inside a helper ends only the helper. This wrapper ends the test as well, so
    // the count below is not compared after a broken run.
    ASSERT_NO_FATAL_FAILURE(InitializeUnderAllocationFailures(h, element, &failures));
    // An exact count. If creating a gate comes to need one more allocation, this number has to
    // follow.
    EXPECT_EQ(failures, 2);
    // The element was parsed by the test and belongs to it, so it is released after the last
    // attempt to create a block from it.
    jansson_free(element);
}

TEST(LogicsBlock, ATemplateImportGivesEveryBlockAFreshUuidWrittenIntoItsElement) {
    LogicHarness h;
    h.SetImportingTemplate(true);
    // Block #3 has no uuid at all. An ordinary load refuses such an element, but an import
    // supplies a uuid itself, so all three blocks are created.
    ASSERT_EQ(h.Load(List({BlockJson(1, kAND), BlockJson(2, kAND), R"({"id": 3, "type": 204})"})), 3);
    std::set<std::string> seen;
    for (uint32_t id : {1u, 2u, 3u}) {
        const LogicsBlock* b = h.Block(id);
        ASSERT_NE(b, nullptr);
        // Reads the uuid back from the JSON element and not from the record. The two must agree,
        // because a later load sees only the element.
        const char* written = json_string_value(json_object_get(b->json, "uuid"));
        ASSERT_NE(written, nullptr);
        EXPECT_STREQ(written, b->uuid.text);
        EXPECT_EQ(uuid_Validate(written), 1);
        // The std::string on the right makes this a comparison of the texts, not of two pointers.
        EXPECT_NE(written, BlockUuid(id));
        seen.insert(written);
    }
    EXPECT_EQ(seen.size(), 3u);

    // The import is over: a reload keeps the uuids the import wrote.
    const std::string first = h.Block(1)->uuid.text;
    ASSERT_EQ(h.Reload(), 3);
    EXPECT_EQ(first, h.Block(1)->uuid.text);
}

// ---- wiring ----

TEST(LogicsBlock, WiresAreResolvedByPortTypeNameAndSourceId) {
    // Sources #1 and #3, target #2 (all AND gates); the case's wires go into #2.
    const std::string good1 = WireJson("BOOL", "Input1", 1, "Output");
    const std::string good3 = WireJson("BOOL", "Input1", 3, "Output");
    // The cases separate two kinds of failure. A well-formed wire between existing blocks whose
    // port can't be found prints one line, while a malformed wire or an unknown source block is
    // passed over silently. Either way Input1 ends up null. With two wires to the same input the
    // later one decides, even when it fails and so clears what the earlier one had set.
    const struct {
        const char* what;
        std::string wires;
        std::string printed;  // "" when nothing may be printed
        uint32_t source;      // 0: Input1 stays unwired
    } cases[] = {
        {"matching wire", good1, "", 1},
        {"DEC wire into a BOOL input", WireJson("DEC", "Input1", 1, "Output"), GetInputLine("Output", 1, "Input1", 2), 0},
        {"input name compared with its case", WireJson("BOOL", "input1", 1, "Output"),
         GetInputLine("Output", 1, "input1", 2), 0},
        {"missing output port clears an earlier wire", good1 + ", " + WireJson("BOOL", "Input1", 1, "Out"),
         GetOutputLine("Out", 1, "Input1", 2), 0},
        {"output name compared with its case", WireJson("BOOL", "Input1", 1, "output"),
         GetOutputLine("output", 1, "Input1", 2), 0},
        {"unknown source block", WireJson("BOOL", "Input1", 99, "Output"), "", 0},
        {"source id given as a real", R"({"type": "BOOL", "name": "Input1", "output": "Output", "block": 3.9})", "", 3},
        {"type not a text", R"({"type": 1, "name": "Input1", "output": "Output", "block": 1})", "", 0},
        {"source id as a text", R"({"type": "BOOL", "name": "Input1", "output": "Output", "block": "1"})", "", 0},
        {"no output member", R"({"type": "BOOL", "name": "Input1", "block": 1})", "", 0},
        {"wire not an object", "7", "", 0},
        {"two wires to one input: the later stays", good1 + ", " + good3, "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        CaptureStdout out;
        // The target stands between its two possible sources. A wire from #3 can be resolved only
        // once all blocks exist, so this order would expose wiring done while the blocks are still
        // being created.
        ASSERT_EQ(h.Load(List({BlockJson(1, kAND), BlockJson(2, kAND, Inputs({c.wires})), BlockJson(3, kAND)})), 3);
        const std::string text = out.Stop();
        if (c.printed.empty()) {
            EXPECT_EQ(text.find("Failed to connect"), std::string::npos) << text;
        } else {
            // The first count proves that the expected line is printed exactly once, the second
            // that no other connection failure is printed beside it.
            EXPECT_EQ(Count(text, c.printed), 1u) << text;
            EXPECT_EQ(Count(text, "Failed to connect"), 1u) << text;
        }
        // A wired input holds the address of the source's output value, so addresses are compared.
        // For source 0 the expected address is null and the harness is not asked for an output.
        const void* expected = c.source ? h.OutputAddress(c.source, "BOOL", "Output") : nullptr;
        EXPECT_EQ(h.InputSource(2, "BOOL", "Input1"), expected);
        EXPECT_EQ(h.InputSource(2, "BOOL", "Input2"), nullptr);
    }
}

TEST(LogicsBlock, AnInputArrayThatIsNoArrayWiresNothing) {
    LogicHarness h;
    CaptureStdout out;
    // The member is a single wire object without the surrounding array. The same wire connects
    // when it stands in an array, so the shape alone is what keeps the input unwired.
    ASSERT_EQ(h.Load(List({BlockJson(1, kAND), BlockJson(2, kAND, "\"input\": " + WireJson("BOOL", "Input1", 1, "Output"))})), 2);
    EXPECT_EQ(out.Stop().find("Failed to connect"), std::string::npos);
    EXPECT_EQ(h.InputSource(2, "BOOL", "Input1"), nullptr);
}

// Two blocks share id 1 and both are created, hence the count of 3. Wires to that id must go to
// the one listed first.
TEST(LogicsBlock, TheFirstBlockWithAnIdIsTheSource) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({BlockJson(1, kNOT), BlockJson(2, kNOT, Inputs({WireJson("BOOL", "Input", 1, "Output")})),
                           "{\"id\": 1, \"type\": 204, \"uuid\": \"" + BlockUuid(77) + "\"}"})),
              3);
    EXPECT_EQ(h.InputSource(2, "BOOL", "Input"), h.OutputAddress(1, "BOOL", "Output"));
    // Tells which of the two records Block(1) returns. Without this check the comparison of
    // addresses above could also hold for the second one.
    EXPECT_STREQ(h.Block(1)->uuid.text, BlockUuid(1).c_str());
}

// Three ways of wiring must agree: the load itself, connecting a single block, and connecting all
// blocks when the index can't be allocated. The repeated id matters because each way has to pick
// the first block that carries it.
TEST(LogicsBlock, WiringOneBlockOrWiringWithoutMemoryForTheIndexFindsTheSameSources) {
    // #2 takes Input1 from #1 (listed twice: the first is the source) and Input2 from #3.
    const std::string program = List({BlockJson(1, kAND),
                                      BlockJson(2, kAND, Inputs({WireJson("BOOL", "Input1", 1, "Output"),
                                                                 WireJson("BOOL", "Input2", 3, "Output")})),
                                      "{\"id\": 1, \"type\": 201, \"uuid\": \"" + BlockUuid(9) + "\"}",
                                      BlockJson(3, kAND)});
    LogicHarness h;
    ASSERT_EQ(h.Load(program), 4);
    const void* first = h.OutputAddress(1, "BOOL", "Output");
    const void* third = h.OutputAddress(3, "BOOL", "Output");
    ASSERT_EQ(h.InputSource(2, "BOOL", "Input1"), first);
    ASSERT_EQ(h.InputSource(2, "BOOL", "Input2"), third);

    // Both inputs are cleared before each attempt, as a pointer left from the earlier wiring would
    // otherwise pass the checks.
    h.Unwire(2, "BOOL", "Input1");
    h.Unwire(2, "BOOL", "Input2");
    LogicsBlockList_ConnectBlock(&h.List(), h.Block(2));
    EXPECT_EQ(h.InputSource(2, "BOOL", "Input1"), first);
    EXPECT_EQ(h.InputSource(2, "BOOL", "Input2"), third);

    h.Unwire(2, "BOOL", "Input1");
    h.Unwire(2, "BOOL", "Input2");
    WAllocator_FailAfter(1);  // the id index of the whole program
    LogicsBlockList_ConnectBlocks(&h.List());
    // Ends the forced failure before the harness is used again, so that it can't reach any later
    // allocation.
    WAllocator_FailAfter(0);
    EXPECT_EQ(h.InputSource(2, "BOOL", "Input1"), first);
    EXPECT_EQ(h.InputSource(2, "BOOL", "Input2"), third);
}

TEST(LogicsBlock, BlocksAreFoundByIdAndByUuidText) {
    LogicHarness h;
    ASSERT_EQ(h.Load(R"([{"id": 4, "type": 201, "uuid": "abcdef01-2345-4789-8abc-def012345678"},
                         {"id": 5, "type": 204, "uuid": "00000000-0000-4000-8000-000000000005"}])"),
              2);
    EXPECT_EQ(LogicsBlockList_GetBlock(&h.List(), 5)->type, 204u);
    EXPECT_EQ(LogicsBlockList_GetBlock(&h.List(), 6), nullptr);
    EXPECT_EQ(LogicsBlockList_GetBlockByUUID(&h.List(), "abcdef01-2345-4789-8abc-def012345678"), h.Block(4));
    // The lookup ignores the case of the hex digits. The next two texts have 35 and 37 characters,
    // so neither a shortened uuid nor one with a digit too many may match.
    EXPECT_EQ(LogicsBlockList_GetBlockByUUID(&h.List(), "ABCDEF01-2345-4789-8ABC-DEF012345678"), h.Block(4));
    EXPECT_EQ(LogicsBlockList_GetBlockByUUID(&h.List(), "abcdef01-2345-4789-8abc-def01234567"), nullptr);
    EXPECT_EQ(LogicsBlockList_GetBlockByUUID(&h.List(), "abcdef01-2345-4789-8abc-def0123456789"), nullptr);
    EXPECT_EQ(LogicsBlockList_GetBlockByUUID(&h.List(), nullptr), nullptr);
    EXPECT_EQ(LogicsBlockList_ReadBlocks(&h.List(), json_object_get(h.Document(), "block")), -1) << "not an array";
}

// Blocks run in the order of the list and read their sources' outputs through the wired addresses.
// A new value is therefore seen in the same pass by blocks further down, and one pass later by
// those further up.
TEST(LogicsBlock, AValueReachesLaterBlocksInTheSamePassAndEarlierOnesInTheNext) {
    // #1 -> #2 -> #3, NOT gates; #10 drives #1. Forward: listed in wiring order. Backward: reversed.
    const std::string b1 = BlockJson(1, kNOT, Inputs({WireJson("BOOL", "Input", 10, "Output")}));
    const std::string b2 = BlockJson(2, kNOT, Inputs({WireJson("BOOL", "Input", 1, "Output")}));
    const std::string b3 = BlockJson(3, kNOT, Inputs({WireJson("BOOL", "Input", 2, "Output")}));
    // Neither input of the driver is wired, so both are off. Inverted they are on, which makes the
    // output on from the driver's first run, without any help from the test.
    const std::string driver = BlockJson(10, kAND, "\"constant\": {\"InvertInput1\": true, \"InvertInput2\": true}");

    LogicHarness forward;
    ASSERT_EQ(forward.Load(List({driver, b1, b2, b3})), 4);
    forward.Pass();  // driver on, #1 off, #2 on, #3 off in one pass
    EXPECT_EQ(forward.Bool(3, "Output"), 0);
    EXPECT_EQ(forward.Bool(2, "Output"), 1);

    LogicHarness backward;
    ASSERT_EQ(backward.Load(List({b3, b2, b1, driver})), 4);
    // Pass 1: #3, #2 read unchanged outputs (off) -> on; #1 reads the driver's old off -> on; driver on.
    backward.Pass();
    EXPECT_EQ(backward.Bool(1, "Output"), 1);
    EXPECT_EQ(backward.Bool(2, "Output"), 1);
    EXPECT_EQ(backward.Bool(3, "Output"), 1);
    // Pass 2: #3 reads #2's on -> off; #2 reads #1's on -> off; #1 reads the driver's on -> off.
    backward.Pass();
    EXPECT_EQ(backward.Bool(1, "Output"), 0);
    EXPECT_EQ(backward.Bool(2, "Output"), 0);
    EXPECT_EQ(backward.Bool(3, "Output"), 0);
    // Pass 3: #3 -> on, #2 -> on, #1 stays off. Pass 4: #3 -> off, #2 stays on: settled as forward.
    backward.Pass();
    backward.Pass();
    EXPECT_EQ(backward.Bool(1, "Output"), 0);
    EXPECT_EQ(backward.Bool(2, "Output"), 1);
    EXPECT_EQ(backward.Bool(3, "Output"), 0);
}

// ---- constants ----

TEST(LogicsBlock, ConstantsComeFromSettingsDataThenPersistentThenConstant) {
    // The cases pin down a rule that is narrower than a plain order of three places. A name listed
    // in "persistent" takes its value from the settings entry's data object if there is one, and a
    // name lacking there counts as not found: C gives neither 30 nor 3. A name not listed in
    // "persistent" comes from "constant", so B stays 2 even though the data says 200.
    const std::string block = BlockJson(1, kAND,
                                        R"("constant": {"A": 1, "B": 2, "C": 3}, "persistent": {"A": 10, "C": 30})");
    const std::string entry = "\"uuid\": \"" + BlockUuid(1) + "\"";
    // The source field is the expected return value: 3 for the settings data, 2 for "persistent",
    // 1 for "constant" and 0 for not found.
    const struct {
        const char* what;
        std::string settings;
        const char* name;
        int source;
        double value;
    } cases[] = {
        {"no settings: persistent", "{}", "A", 2, 10},
        {"no settings: constant", "{}", "B", 1, 2},
        {"no settings: persistent wins over constant", "{}", "C", 2, 30},
        {"no settings: nowhere", "{}", "D", 0, 0},
        {"entry with data: data", "{\"block\": [{" + entry + ", \"data\": {\"A\": 100}}]}", "A", 3, 100},
        {"entry with data: constant", "{\"block\": [{" + entry + ", \"data\": {\"A\": 100}}]}", "B", 1, 2},
        {"entry with data lacking the name: missing", "{\"block\": [{" + entry + ", \"data\": {\"A\": 100}}]}", "C", 0, 0},
        {"data does not override a constant", "{\"block\": [{" + entry + ", \"data\": {\"B\": 200}}]}", "B", 1, 2},
        {"entry without data: persistent", "{\"block\": [{" + entry + "}]}", "A", 2, 10},
        {"data not an object: persistent", "{\"block\": [{" + entry + ", \"data\": 5}]}", "A", 2, 10},
        {"entry of another block", "{\"block\": [{\"uuid\": \"" + BlockUuid(2) + "\", \"data\": {\"A\": 100}}]}", "A", 2, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogicHarness h;
        ASSERT_TRUE(h.SetSettings(c.settings));
        ASSERT_EQ(h.Load("[" + block + "]"), 1);
        // Starts as null, so the check for source 0 also shows that no value is handed out when
        // nothing is found.
        json_t* value = nullptr;
        EXPECT_EQ(LogicsBlock_GetConstant(h.Block(1), c.name, &value), c.source);
        if (c.source) {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(json_number_value(value), c.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
    }
}

TEST(LogicsBlock, TheSettingsEntryIsFoundWhateverTheCaseOfItsUuid) {
    LogicHarness h;
    ASSERT_TRUE(h.SetSettings(R"({"block": [{"uuid": "0000000A-0000-4000-8000-00000000ABCD", "data": {"A": 100}}]})"));
    ASSERT_EQ(h.Load(R"([{"id": 1, "type": 201, "uuid": "0000000a-0000-4000-8000-00000000abcd",
                          "persistent": {"A": 10}}])"),
              1);
    double a = 0;
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(h.Block(1), "A", &a), 3);
    EXPECT_EQ(a, 100.0);
}

// All values stand in "constant", so a successful read returns 1. On a refused type or an unknown
// name the reader returns 0 and must leave the caller's variable as it was, which lets callers
// preset a default.
TEST(LogicsBlock, TypedConstantReadersAcceptOnlyTheirJsonTypes) {
    LogicHarness h;
    ASSERT_EQ(h.Load("[" + BlockJson(1, kAND, R"("constant": {
        "int": 12, "real": 12.5, "text": "12.5", "textNeg": "-3e2", "lead": " 7", "trail": "12.5x", "space": "12.5 ",
        "empty": "", "nan": "nan", "inf": "inf", "huge": "1e999", "hex": "0x10", "true": true, "false": false,
        "null": null, "two": 2, "zero": 0, "minus": -1, "half": 0.5, "zeroReal": 0.0, "word": "true",
        "realEnum": 3.9, "negReal": -2.5, "bigReal": 1e12, "bigInt": 5000000000, "obj": {}})") + "]"),
              1);
    LogicsBlock* b = h.Block(1);
    // A value that none of the constants has, so a variable still holding it was not written to.
    constexpr double kUnset = -99.0;
    const struct {
        const char* name;
        int found;
        double value;
    } numbers[] = {
        {"int", 1, 12},          {"real", 1, 12.5},   {"text", 1, 12.5}, {"textNeg", 1, -300}, {"lead", 1, 7},
        {"trail", 0, kUnset},    {"space", 0, kUnset}, {"empty", 0, kUnset}, {"nan", 0, kUnset}, {"inf", 0, kUnset},
        {"huge", 0, kUnset},     {"hex", 0, kUnset},  {"true", 0, kUnset}, {"null", 0, kUnset}, {"obj", 0, kUnset},
        {"missing", 0, kUnset},
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.name);
        double v = kUnset;
        EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, c.name, &v), c.found);
        EXPECT_EQ(v, c.value);
    }
    const struct {
        const char* name;
        int found;
        uint8_t value;
    } bools[] = {
        {"true", 1, 1},  {"false", 1, 0},    {"two", 1, 1},     {"zero", 1, 0},  {"minus", 1, 0},
        {"half", 1, 1},  {"zeroReal", 1, 0}, {"word", 0, 0xAA}, {"null", 0, 0xAA}, {"missing", 0, 0xAA},
    };
    for (const auto& c : bools) {
        SCOPED_TRACE(c.name);
        uint8_t v = 0xAA;
        EXPECT_EQ(LogicsBlock_GetConstant_BOOL(b, c.name, &v), c.found);
        EXPECT_EQ(v, c.value);
    }
    const struct {
        const char* name;
        int found;
        uint32_t value;
    } enums[] = {
        {"int", 1, 12},          {"realEnum", 1, 3}, {"negReal", 1, 0}, {"minus", 1, 0},     {"bigReal", 1, UINT32_MAX},
        {"bigInt", 1, UINT32_MAX}, {"text", 0, 77},  {"true", 0, 77},   {"missing", 0, 77},
    };
    for (const auto& c : enums) {
        SCOPED_TRACE(c.name);
        uint32_t v = 77;
        EXPECT_EQ(LogicsBlock_GetConstant_ENUM(b, c.name, &v), c.found);
        EXPECT_EQ(v, c.value);
    }
    const char* s = "unset";
    EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, "trail", &s), 1);
    EXPECT_STREQ(s, "12.5x");
    s = "unset";
    EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, "int", &s), 0);
    EXPECT_STREQ(s, "unset");
}

TEST(LogicsBlock, TypedReadersReportTheSourceOfTheConstant) {
    LogicHarness h;
    // P is given as a text on purpose: the type rules also apply to values from the settings, so
    // "2.5" is read as 2.5 and reported with source 3.
    ASSERT_TRUE(h.SetSettings("{\"block\": [{\"uuid\": \"" + BlockUuid(1) + "\", \"data\": {\"P\": \"2.5\"}}]}"));
    ASSERT_EQ(h.Load("[" + BlockJson(1, kAND, R"("constant": {"C": 1.5}, "persistent": {"P": 9, "Q": 4})") + "]"), 1);
    double v = 0;
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(h.Block(1), "C", &v), 1);
    EXPECT_EQ(v, 1.5);
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(h.Block(1), "P", &v), 3);
    EXPECT_EQ(v, 2.5);
    v = -1;
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(h.Block(1), "Q", &v), 0) << "data lacks Q: missing, not the persistent 4";
    EXPECT_EQ(v, -1);
}

// ---- the pulse divider ----

TEST(LogicsBlock, ADividerLetsABlockWorkOnlyOnPulsesThatAreItsMultiples) {
    // A pulse of -1 stands for a pass without a pulse. Dividers of 0 and below work on every pass.
    // Above 0 the pulse must be a positive multiple: 9 suits divider 3, while 3 leaves a remainder
    // of 1 with divider 2. The pair 1 and -1 needs its own case, because -1 % 1 is 0 in C++ and a
    // plain remainder test would let the block work.
    const struct {
        int32_t divider;
        int32_t pulse;
        bool works;
    } cases[] = {
        {0, -1, true}, {0, 1, true},  {0, 7, true},  {-1, -1, true}, {1, -1, false}, {1, 1, true},
        {1, 2, true},  {2, -1, false}, {2, 1, false}, {2, 2, true},   {2, 3, false},  {3, 9, true},
    };
    LogicHarness h;
    ASSERT_EQ(h.Load("[" + BlockJson(1, kNOT) + "]"), 1);
    uint8_t input = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "divider " << c.divider << " pulse " << c.pulse);
        // Divider 0 makes the first pass run in any case, so the output matches the input whatever
        // the previous case left behind.
        h.Block(1)->divider = 0;
        h.SetBool(1, "Input", input);
        h.PassAt(100.0, -1);
        const uint8_t before = h.Bool(1, "Output");
        // With the input flipped, a NOT gate that works must change its output, so an unchanged
        // output proves that it did not run.
        input ^= 1;
        h.SetBool(1, "Input", input);
        h.Block(1)->divider = c.divider;
        h.PassAt(100.0, c.pulse);
        EXPECT_EQ(h.Bool(1, "Output") != before, c.works);
    }
}

TEST(LogicsBlock, APulseOnlyBlockFollowsItsInputAtTheNextPulse) {
    LogicHarness h;
    ASSERT_EQ(h.Load(Program({BlockJson(1, kNOT)}, "\"pulseInterval\": 1.0")), 1);
    // Set on the record by hand, since the registry gives the NOT gate no divider. This way the
    // timing can be tested with a gate whose result is obvious.
    h.Block(1)->divider = 1;
    h.SetEngineTime(500.0);
    h.SetBool(1, "Input", 0);
    // A pass returns the number of its pulse, or -1 between pulses. With an interval of 1.0 the
    // first pulse falls on the first pass at 500.0 and the second on 501.0; the nine steps of 100
    // ms in the loop end at 500.9.
    EXPECT_EQ(h.Pass(), 1);
    EXPECT_EQ(h.Bool(1, "Output"), 1);
    h.SetBool(1, "Input", 1);
    for (int i = 0; i < 9; ++i) {
        h.AdvanceMS(100);
        EXPECT_EQ(h.Pass(), -1);
        EXPECT_EQ(h.Bool(1, "Output"), 1) << "no work between pulses";
    }
    h.AdvanceMS(100);  // 501.0
    EXPECT_EQ(h.Pass(), 2);
    EXPECT_EQ(h.Bool(1, "Output"), 0);
}

TEST(LogicsBlock, PassesAllocateNothing) {
    std::vector<std::string> blocks = {BlockJson(1, kNOT)};
    for (uint32_t id = 2; id <= 200; ++id) {
        // Cycles through the four gates: id 2 gives 203, id 3 gives 204, id 4 gives 201 and id 5
        // gives 202. Each block takes its input from the one before, which makes a single chain of
        // 200 blocks.
        const uint32_t type = 201 + id % 4;
        const char* input = type == kNOT ? "Input" : "Input1";
        blocks.push_back(BlockJson(id, type, Inputs({WireJson("BOOL", input, id - 1, "Output")})));
    }
    LogicHarness h;
    ASSERT_EQ(h.Load(Program(blocks, "")), 200);
    h.SetBool(1, "Input", 0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(h.Block(5), "kept", json_true(), 0), 0);
    h.Pass();  // writes that value once; later passes have nothing to write
    // Taken after the first pass, so neither loading nor the single storage write counts. In the
    // loop the input toggles on each pass, so the chain starts from a changing value instead of
    // idling.
    const WAllocator_Stats before = WAllocator_GetStats();
    for (int i = 0; i < 100; ++i) {
        h.SetBool(1, "Input", static_cast<uint8_t>(i & 1));
        h.AdvanceMS(10);
        h.Pass();
    }
    EXPECT_EQ(WAllocator_GetStats().allocations, before.allocations);
}

// ---- storage ----

TEST(LogicsBlock, TheFirstStoredChangeIsWrittenOnTheNextPassAndLaterOnesOncePerInterval) {
    LogicHarness h;
    ASSERT_EQ(h.Load(Program({StorageBlock(1)}, "\"storageInterval\": 10")), 1);
    LogicsBlock* b = h.Block(1);
    const std::string path = std::string("Logics/storage/") + BlockUuid(1) + ".json";
    EXPECT_EQ(h.StoragePath(1), path);

    CaptureStdout out;
    h.SetEngineTime(100.0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(b, "a", Integer(1), 0), 0);
    EXPECT_EQ(b->dirty, 1);
    EXPECT_FALSE(vz::test::FileExists(path)) << "nothing is written outside a pass";
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "a"), "1");
    EXPECT_EQ(b->dirty, 0);

    // The first write took place at 100.0, so the next is due at 110.0. The changes at 101.0 and
    // 105.0 are held back, and 109.9 is still 0.1 too early.
    h.SetEngineTime(101.0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(b, "a", Integer(2), 0), 0);
    h.Pass();
    h.SetEngineTime(105.0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(b, "b", json_string("x"), 0), 0);
    h.SetEngineTime(109.9);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "a"), "1") << "within storageInterval of the last write";
    h.SetEngineTime(110.0);
    h.Pass();
    // Both held changes arrive in one write, with the latest value of each name. The file is
    // indented with tabs.
    EXPECT_EQ(h.StorageText(1), "{\n\t\"a\": 2,\n\t\"b\": \"x\"\n}");
    h.SetEngineTime(200.0);
    h.Pass();  // nothing changed: nothing written
    // Two writes, at 100.0 and 110.0; the pass at 200.0 finds nothing changed and prints no line.
    EXPECT_EQ(Count(out.Stop(), "LogicsApp_SetBlockStorage(" + path + ")\r\n"), 2u);
}

TEST(LogicsBlock, SaveNowWritesOnTheNextPassAndIsNotUndoneByALaterChange) {
    LogicHarness h;
    ASSERT_EQ(h.Load(Program({StorageBlock(1)}, "\"storageInterval\": 60")), 1);
    LogicsBlock* b = h.Block(1);
    // The very first change is written on the next pass anyway. It has to be out of the way before
    // an early write can be credited to the save-now argument.
    h.SetEngineTime(100.0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(b, "a", Integer(1), 0), 0);
    h.Pass();  // the first write
    h.SetEngineTime(101.0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(b, "nextTime", json_real(1234.5), 1), 0);
    // Passes 0 for the last argument, which must not take back the request made one line above.
    // Both values then go out in the same early write.
    ASSERT_EQ(LogicsBlock_SetStorageValue(b, "currentOutput", json_true(), 0), 0);
    EXPECT_EQ(b->saveNow, 1);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "nextTime"), "1234.5");
    EXPECT_EQ(h.StoredValue(1, "currentOutput"), "true");
    EXPECT_EQ(b->saveNow, 0);
    EXPECT_EQ(b->dirty, 0);
}

TEST(LogicsBlock, AStorageIntervalAtOrBelowZeroStillSpacesTheWrites) {
    for (const char* interval : {"0", "-5", "0.001"}) {
        SCOPED_TRACE(interval);
        LogicHarness h;
        ASSERT_EQ(h.Load(Program({StorageBlock(1)}, std::string("\"storageInterval\": ") + interval)), 1);
        LogicsBlock* b = h.Block(1);
        h.SetEngineTime(100.0);
        ASSERT_EQ(LogicsBlock_SetStorageValue(b, "n", Integer(1), 0), 0);
        h.Pass();
        EXPECT_EQ(h.StoredValue(1, "n"), "1");
        // Nine changes 10 ms apart, up to 100.09. If the given interval were used as it is, 0, -5
        // and 0.001 would each let every one of these passes write.
        for (int i = 2; i <= 10; ++i) {
            ASSERT_EQ(LogicsBlock_SetStorageValue(b, "n", Integer(i), 0), 0);
            h.AdvanceMS(10);
            h.Pass();
        }
        EXPECT_EQ(h.StoredValue(1, "n"), "1") << "not written on every pass";
        // The smallest spacing that applies whatever the program asks for, counted from the write
        // at 100.0. The last value, 10, is then written.
        h.SetEngineTime(100.0 + LogicsBlock_MinStorageInterval);
        h.Pass();
        EXPECT_EQ(h.StoredValue(1, "n"), "10");
    }
}

TEST(LogicsBlock, StoredValuesSurviveAReloadAndReadBackWithTheirCodes) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({StorageBlock(1), StorageBlock(2)})), 2);
    json_t* v = nullptr;
    // Codes of the storage reader as used here: 0 for found, -1 when there is no usable storage
    // file, -2 when the storage is there but lacks the name.
    EXPECT_EQ(LogicsBlock_GetStorageValue(h.Block(1), "value", &v), -1) << "no storage file yet";
    ASSERT_EQ(LogicsBlock_SetStorageValue(h.Block(1), "value", json_real(21.5), 0), 0);
    h.Pass();
    ASSERT_EQ(h.Reload(), 2);
    ASSERT_EQ(LogicsBlock_GetStorageValue(h.Block(1), "value", &v), 0);
    EXPECT_EQ(json_real_value(v), 21.5);
    EXPECT_EQ(LogicsBlock_GetStorageValue(h.Block(1), "other", &v), -2);

    // A file that appears later is found by the next call.
    EXPECT_EQ(LogicsBlock_GetStorageValue(h.Block(2), "value", &v), -1);
    ASSERT_TRUE(vz::test::WriteFile(h.StoragePath(2), "{\"value\": 3}"));
    ASSERT_EQ(LogicsBlock_GetStorageValue(h.Block(2), "value", &v), 0);
    EXPECT_EQ(json_integer_value(v), 3);
}

TEST(LogicsBlock, DisposingABlockWritesItsPendingChanges) {
    LogicHarness h;
    ASSERT_EQ(h.Load(Program({StorageBlock(1)}, "\"storageInterval\": 60")), 1);
    h.SetEngineTime(100.0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(h.Block(1), "count", Integer(1), 0), 0);
    h.Pass();
    h.SetEngineTime(110.0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(h.Block(1), "count", Integer(2), 0), 0);
    // Ten seconds after the first write, with an interval of 60, this pass must leave the change
    // waiting. Otherwise the reload below would have nothing left to write.
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "count"), "1");
    ASSERT_EQ(h.Reload(), 1);  // an edit or a reload disposes the blocks
    EXPECT_EQ(h.StoredValue(1, "count"), "2");
    json_t* v = nullptr;
    ASSERT_EQ(LogicsBlock_GetStorageValue(h.Block(1), "count", &v), 0);
    EXPECT_EQ(json_integer_value(v), 2);
}

TEST(LogicsBlock, AFailedStorageWriteIsPrintedKeptAndTriedAgain) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({StorageBlock(1)})), 1);
    LogicsBlock* b = h.Block(1);
    // rmdir removes only an empty folder, so this must come before anything is stored. Without the
    // folder the file can't be created and the write fails.
    ASSERT_EQ(rmdir(LogicHarness::kStorageFolder), 0);
    const std::string path = h.StoragePath(1);
    CaptureStdout out;
    ASSERT_EQ(LogicsBlock_SetStorageValue(b, "v", Integer(5), 1), 0);
    h.Pass();
    h.AdvanceMS(10);
    h.Pass();
    const std::string text = out.Stop();
    // Two passes only 10 ms apart both try, so a failed write is not held back by the storage
    // interval. Both marks stay set, and the pass after the folder's return writes the value
    // without a new change.
    EXPECT_EQ(Count(text, "LogicsApp_SetBlockStorage(" + path + ")\r\n"), 2u) << text;
    EXPECT_EQ(Count(text, "jansson_dump_file(" + path + "): -1\r\n"), 2u) << text;
    EXPECT_EQ(b->dirty, 1);
    EXPECT_EQ(b->saveNow, 1);

    ASSERT_EQ(Folder_Create(LogicHarness::kStorageFolder), 0);
    h.AdvanceMS(10);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "v"), "5");
    EXPECT_EQ(b->dirty, 0);
    EXPECT_EQ(b->saveNow, 0);
}

TEST(LogicsBlock, NumbersAreStoredOnlyWhenTheyChangeAndNeverAsNaNOrInfinity) {
    LogicHarness h;
    ASSERT_EQ(h.Load(List({StorageBlock(1)})), 1);
    LogicsBlock* b = h.Block(1);
    // The return value tells the outcomes apart: 0 for stored, 1 for the same number as before, -1
    // for a refused one. Even with save-now set, the last two must not mark the block as changed.
    EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "t", 1.5, 1), 0);
    h.Pass();
    EXPECT_EQ(b->dirty, 0);
    EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "t", 1.5, 1), 1);
    EXPECT_EQ(b->dirty, 0) << "an unchanged number asks for no write";
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "t", bad, 1), -1);
        EXPECT_EQ(b->dirty, 0);
    }
    EXPECT_EQ(LogicsBlock_SetStorageValue(b, "t", json_real(std::nan("")), 1), -1) << "jansson makes no NaN real";
    h.AdvanceMS(10);
    h.Pass();
    EXPECT_EQ(h.StoredValue(1, "t"), "1.5");
    EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "t", 2.0, 0), 0);
    EXPECT_EQ(b->dirty, 1);
    EXPECT_EQ(b->saveNow, 0);
}

TEST(LogicsBlock, AStorageFileThatIsNoJsonObjectIsKeptAsideNotOverwritten) {
    for (const char* content : {"{\"half\": ", "[1, 2]", "12"}) {
        SCOPED_TRACE(content);
        LogicHarness h;
        ASSERT_EQ(h.Load(List({StorageBlock(1)})), 1);
        const std::string path = h.StoragePath(1);
        // Written after the load but before the first access, because the storage file is read
        // when a value is first asked for and not when the block is created.
        ASSERT_TRUE(vz::test::WriteFile(path, content));
        CaptureStdout out;
        json_t* v = nullptr;
        // The same code as for a file that doesn't exist, so a caller goes on as with empty
        // storage; only the printed warning and the .bad copy show the difference.
        EXPECT_EQ(LogicsBlock_GetStorageValue(h.Block(1), "x", &v), -1);
        const std::string text = out.Stop();
        EXPECT_NE(text.find("Loading JSON file: " + path + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Warning! Storage file \"" + path + "\""), std::string::npos) << text;
        EXPECT_EQ(vz::test::ReadFile(path + ".bad"), content);

        ASSERT_EQ(LogicsBlock_SetStorageValue(h.Block(1), "x", Integer(1), 1), 0);
        h.Pass();
        EXPECT_EQ(h.StoredValue(1, "x"), "1");
        // Checked again after the new file has been written: starting afresh must not touch the
        // content that was put aside.
        EXPECT_EQ(vz::test::ReadFile(path + ".bad"), content);
    }
}

TEST(LogicsBlock, StorageFilesAreNamedByTheCanonicalUuidText) {
    LogicHarness h;
    ASSERT_EQ(h.Load(R"([{"id": 1, "type": 201, "uuid": "ABCDEF01-2345-4789-8ABC-DEF012345678"}])"), 1);
    ASSERT_EQ(LogicsBlock_SetStorageValue(h.Block(1), "x", Integer(1), 1), 0);
    h.Pass();
    EXPECT_TRUE(vz::test::FileExists("Logics/storage/abcdef01-2345-4789-8abc-def012345678.json"));
    // Holds only on a file system that distinguishes upper and lower case; elsewhere both names
    // would lead to the same file.
    EXPECT_FALSE(vz::test::FileExists("Logics/storage/ABCDEF01-2345-4789-8ABC-DEF012345678.json"));
}
