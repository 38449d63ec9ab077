// The page block InlinePage and the program input and output blocks (BooleanInput, DecimalInput,
// StringInput, BooleanOutput, DecimalOutput, StringOutput), run in programs of a started engine:
// the page's ports, its build, failure, disabling and rebuilding, links between the input and
// output blocks of one program, and the value flow through them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualPoint.h"
#include "devices/z2ez/Z2EZ.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "logic/LogicsApp.h"
#include "logic/blocks/Logics_InlinePage.h"
#include "logic/blocks/Logics_PageIO.h"
#include "tests/logic/LogicsTestUtil.h"
#include "tests/logic/blocks/BlockTestUtil.h"

namespace {
using namespace vz::test;

constexpr uint32_t kInlinePage = 0;
constexpr uint32_t kBooleanInput = 2;
constexpr uint32_t kBooleanOutput = 3;
constexpr uint32_t kDecimalInput = 4;
constexpr uint32_t kDecimalOutput = 5;
constexpr uint32_t kStringInput = 6;
constexpr uint32_t kStringOutput = 7;
constexpr uint32_t kConstant = 708;

std::string Named(const char* name, const std::string& more = "") {
    return "\"constant\": {\"Name\": \"" + std::string(name) + "\"" + (more.empty() ? "" : ", " + more) + "}";
}
std::string Inputs(const std::vector<std::string>& wires) {
    std::string s = "\"input\": [";
    for (size_t i = 0; i < wires.size(); ++i) s += (i ? ", " : "") + wires[i];
    return s + "]";
}
std::string Join(const std::string& a, const std::string& b) { return a + ", " + b; }

class PageIO : public LogicsTest {
protected:
    // The engine runs with the shared points' device, which published blocks register with.
    void SetUp() override {
        LogicsTest::SetUp();
        {
            SilenceStdout quiet;
            ASSERT_EQ(0, Z2EZDevice_InitializePtr("Z2EZ", "Lab", nullptr, &g_Z2EZDevice));
        }
        ASSERT_EQ(0, Start());
    }
    void TearDown() override {
        {
            SilenceStdout quiet;
            Stop();
            Z2EZDevice_DisposeGlobal();
        }
        LogicsTest::TearDown();
    }
    // Loads a program of these blocks into the engine; what the load printed goes to `printed`.
    LogicsApp* LoadBlocks(const std::vector<std::string>& blocks, std::string* printed = nullptr) {
        WriteProgram(kProgA, ProgramDoc(kProgA, "Top", 4, "", "", BlockList(blocks)));
        CaptureStdout out;
        LogicsApp* program = nullptr;
        const int r = Logics_LoadApplication(engine_, ProgramPath(kProgA).c_str(), nullptr, nullptr, nullptr, &program);
        const std::string text = out.Stop();
        if (printed) *printed = text;
        EXPECT_EQ(0, r) << text;
        return program;
    }
    // One pass between pulses; answers what it printed.
    std::string Pass(LogicsApp* program) {
        CaptureStdout out;
        now_ += 0.1;
        LogicsApp_Work(program, now_, -1);
        return out.Stop();
    }
    static void* Output(LogicsApp* program, uint32_t id, const char* type, const char* name) {
        void* address = nullptr;
        EXPECT_EQ(1, LogicsBlock_GetOutput(LogicsApp_GetBlock(program, id), type, name, &address))
            << "block #" << id << " " << type << " " << name;
        return address;
    }
    static uint8_t Bool(LogicsApp* program, uint32_t id, const char* name) {
        auto* p = static_cast<uint8_t*>(Output(program, id, "BOOL", name));
        return p ? *p : 0xFF;
    }
    static double Dec(LogicsApp* program, uint32_t id, const char* name) {
        auto* p = static_cast<double*>(Output(program, id, "DEC", name));
        return p ? *p : -1.0;
    }
    static std::string Text(LogicsApp* program, uint32_t id, const char* name) {
        auto* p = static_cast<wString*>(Output(program, id, "STRING", name));
        return p && p->text ? p->text : "";
    }
    // What an input of a block is wired to (null: unwired).
    static void* Source(LogicsApp* program, uint32_t id, const char* type, const char* name) {
        void** slot = nullptr;
        if (LogicsBlock_GetInput(LogicsApp_GetBlock(program, id), type, name, &slot) != 1 || !slot) {
            ADD_FAILURE() << "block #" << id << " has no input " << type << " " << name;
            return nullptr;
        }
        return *slot;
    }
    static LogicsApp* PageOf(LogicsApp* program, uint32_t id) {
        LogicsBlock* block = LogicsApp_GetBlock(program, id);
        return block ? static_cast<Logics_InlinePage*>(block->instance)->page : nullptr;
    }

    double now_ = 100.0;
};

// A page of an input block of each type, each passed on to an output block (the BOOL one through
// a NOT), inside a program that feeds it from a constant and an unwired AND and reads its BOOL
// output with an AND after it (its second input inverted: the AND follows the page's "Out");
// "PageEnable" comes from a second constant the test switches.
std::vector<std::string> PageProgram(const std::string& extraPageWire = "") {
    const std::string page =
        R"("pageData": {"version": 4, "name": "Inner", "block": )" +
        BlockList({BlockJson(11, kBooleanInput, Named("In")), BlockJson(12, kDecimalInput, Named("Level")),
                   BlockJson(13, kStringInput, Named("Label")),
                   BlockJson(14, kNOT, Inputs({WireJson("BOOL", "Input", 11, "Value")})),
                   BlockJson(15, kBooleanOutput, Join(Named("Out"), Inputs({WireJson("BOOL", "Value", 14, "Output")}))),
                   BlockJson(16, kDecimalOutput, Join(Named("LevelOut"), Inputs({WireJson("DEC", "Value", 12, "Value")}))),
                   BlockJson(17, kStringOutput, Join(Named("LabelOut"), Inputs({WireJson("STRING", "Value", 13, "Value")})))}) +
        "}";
    std::vector<std::string> wires = {WireJson("BOOL", "PageEnable", 5, "Boolean"), WireJson("BOOL", "In", 2, "Output"),
                                      WireJson("DEC", "Level", 1, "Decimal"), WireJson("STRING", "Label", 1, "String")};
    if (!extraPageWire.empty()) wires.push_back(extraPageWire);
    return {BlockJson(1, kConstant, R"("constant": {"Value": "2.5"})"), BlockJson(2, kAND),
            BlockJson(5, kConstant, R"("constant": {"Value": "true"})"), BlockJson(3, kInlinePage, Join(page, Inputs(wires))),
            BlockJson(4, kAND, Join(R"("constant": {"InvertInput2": true})", Inputs({WireJson("BOOL", "Input1", 3, "Out")})))};
}

TEST_F(PageIO, APageShowsItsInputAndOutputBlocksAsPortsOnceItsProgramRuns) {
    // A DEC wire into the BOOL port "In" never connects, before or after the page comes up.
    std::string printed;
    LogicsApp* top = LoadBlocks(PageProgram(WireJson("DEC", "In", 1, "Decimal")), &printed);
    ASSERT_NE(nullptr, top);
    // At the load the page has no program: the wires to and from its ports fail.
    EXPECT_NE(std::string::npos, printed.find("Logics_InlinePage_GetInputPtr: App is NULL\r\r\n")) << printed;
    EXPECT_NE(std::string::npos,
              printed.find("Failed to connect output \"Out\" from block #3 to input \"Input1\" of block #4 "
                           "(GetOutput returned False)"))
        << printed;
    EXPECT_EQ(nullptr, PageOf(top, 3));
    EXPECT_EQ(0, Bool(top, 4, "Output"));
    EXPECT_EQ(1, Bool(top, 3, "PageEnabled"));

    // The first pass builds the page and wires the program again; the page's blocks run within
    // the page block's pass, so the NOT after it sees the page's output in the same pass.
    printed = Pass(top);
    EXPECT_EQ(0u, printed.find(">")) << printed;
    EXPECT_NE(std::string::npos, printed.find(">>>>>>>>>>>>InlinePage > LogicsApp_Initialize: 0\r\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Searching for BooleanInput In\r\n")) << printed;
    EXPECT_NE(std::string::npos,
              printed.find("Failed to connect output \"Decimal\" from block #1 to input \"In\" of block #3 "
                           "(GetInput returned False)"))
        << printed;
    LogicsApp* page = PageOf(top, 3);
    ASSERT_NE(nullptr, page);
    EXPECT_STREQ("Top/Inner", LogicsApp_GetFullName(page));
    EXPECT_EQ(top, page->parent);
    EXPECT_EQ(nullptr, page->virtualDevice);
    EXPECT_EQ(nullptr, page->task);
    EXPECT_EQ(0, Bool(top, 3, "PageError"));
    EXPECT_EQ(1, Bool(top, 3, "Out"));  // AND unwired: off; the page's NOT: on
    EXPECT_EQ(1, Bool(top, 4, "Output"));
    EXPECT_DOUBLE_EQ(2.5, Dec(top, 3, "LevelOut"));
    EXPECT_EQ("2.5", Text(top, 3, "LabelOut"));
    // The page's input blocks read the surrounding outputs themselves.
    ASSERT_NE(nullptr, LogicsApp_GetBlock(page, 12));
    EXPECT_EQ(Output(top, 1, "DEC", "Decimal"), static_cast<Logics_PageIO*>(LogicsApp_GetBlock(page, 12)->instance)->Input.source);
    auto* level = static_cast<double*>(Output(top, 1, "DEC", "Decimal"));
    auto* label = static_cast<wString*>(Output(top, 1, "STRING", "String"));
    *level = -4.25;
    ASSERT_EQ(0, wString_Set(label, "changed"));
    printed = Pass(top);
    EXPECT_EQ("", printed);  // a running page prints nothing
    EXPECT_DOUBLE_EQ(-4.25, Dec(top, 3, "LevelOut"));
    EXPECT_EQ("changed", Text(top, 3, "LabelOut"));

    // Ports of a type no page block has, and names no block of that type has, are not there.
    void* address = nullptr;
    void** slot = nullptr;
    LogicsBlock* pageBlock = LogicsApp_GetBlock(top, 3);
    {
        SilenceStdout quiet;
        EXPECT_EQ(0, LogicsBlock_GetOutput(pageBlock, "DEC", "Out", &address));
        EXPECT_EQ(0, LogicsBlock_GetOutput(pageBlock, "BOOL", "In", &address));
        EXPECT_EQ(0, LogicsBlock_GetOutput(pageBlock, "CARRIER_LINE", "Out", &address));
        EXPECT_EQ(0, LogicsBlock_GetInput(pageBlock, "STRING", "Level", &slot));
        EXPECT_EQ(0, LogicsBlock_GetInput(pageBlock, "BOOL", "Out", &slot));
        EXPECT_EQ(0, LogicsBlock_GetInput(pageBlock, "CARRIER_LINE", "In", &slot));
    }
    CaptureStdout lookUp;
    EXPECT_EQ(1, LogicsBlock_GetInput(pageBlock, "DEC", "Level", &slot));
    char expected[128];
    std::snprintf(expected, sizeof expected, "Logics_InlinePage_GetInputPtr(%p, DEC, Level)\r\n", pageBlock->instance);
    EXPECT_NE(std::string::npos, lookUp.Stop().find(expected));

    // Switched off, the page program goes and what read its outputs reads them as unwired.
    auto* enable = static_cast<uint8_t*>(Output(top, 5, "BOOL", "Boolean"));
    *enable = 0;
    printed = Pass(top);
    EXPECT_NE(std::string::npos, printed.find("LogicsApp_Dispose();\r\n")) << printed;
    EXPECT_EQ(nullptr, PageOf(top, 3));
    EXPECT_EQ(0, Bool(top, 3, "PageEnabled"));
    EXPECT_EQ(nullptr, Source(top, 4, "BOOL", "Input1"));
    EXPECT_EQ("", Pass(top));  // staying off does nothing more
    EXPECT_EQ(0, Bool(top, 4, "Output"));

    // On again, it is built anew from "pageData" and wired in again.
    *enable = 1;
    printed = Pass(top);
    EXPECT_NE(std::string::npos, printed.find(">>>>>>>>>>>>InlinePage > LogicsApp_Initialize: 0\r\n")) << printed;
    ASSERT_NE(nullptr, PageOf(top, 3));
    EXPECT_EQ(1, Bool(top, 4, "Output"));
    EXPECT_DOUBLE_EQ(-4.25, Dec(top, 3, "LevelOut"));
}

TEST_F(PageIO, APageThatCannotBeBuiltShowsPageErrorAndIsTriedOnEveryPass) {
    struct Case {
        const char* what;
        std::string members;
        uint8_t enabled;
        uint8_t error;
        const char* printed;  // what each pass prints
    };
    const std::vector<Case> cases = {
        {"no pageData", "", 1, 1, ">"},
        {"a pageData that is no program", R"("pageData": {"name": "P", "block": []})", 1, 1,
         ">>>>>>>>>>>>InlinePage > LogicsApp_Initialize: -3\r\n"},
        {"an enabled page without blocks", R"("pageData": {"version": 3, "name": "P"})", 1, 1,
         "InlinePage > LogicsApp_Initialize: -3\r\n"},
        {"switched off by its constant", R"("constant": {"Enabled": false}, "pageData": {"version": 4, "block": []})", 0,
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogicsApp* top = LoadBlocks({BlockJson(1, kInlinePage, c.members)});
        ASSERT_NE(nullptr, top);
        for (int pass = 0; pass < 2; ++pass) {
            const std::string printed = Pass(top);
            if (*c.printed) {
                EXPECT_EQ(0u, printed.find(">")) << printed;
                EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
            } else {
                EXPECT_EQ("", printed);
            }
            EXPECT_EQ(c.enabled, Bool(top, 1, "PageEnabled"));
            EXPECT_EQ(c.error, Bool(top, 1, "PageError"));
            EXPECT_EQ(nullptr, PageOf(top, 1));
        }
        SilenceStdout quiet;
        Logics_RemoveApplication(engine_, top);
        LogicsApp_Dispose(top);
    }
}

TEST_F(PageIO, APageBuiltAfterAFailureClearsPageError) {
    // The page's only block wires into the page's own input port through the surrounding program
    // once the constant that enables it has come on.
    LogicsApp* top = LoadBlocks({BlockJson(1, kConstant, R"("constant": {"Value": "false"})"),
                                 BlockJson(2, kInlinePage, Join(R"("pageData": {"version": 4, "block": []})",
                                                                Inputs({WireJson("BOOL", "PageEnable", 1, "Boolean")})))});
    ASSERT_NE(nullptr, top);
    EXPECT_EQ("", Pass(top));
    EXPECT_EQ(0, Bool(top, 2, "PageEnabled"));
    *static_cast<uint8_t*>(Output(top, 1, "BOOL", "Boolean")) = 1;
    const std::string printed = Pass(top);
    EXPECT_NE(std::string::npos, printed.find(">>>>>>>>>>>>InlinePage > LogicsApp_Initialize: 0\r\n")) << printed;
    EXPECT_EQ(1, Bool(top, 2, "PageEnabled"));
    EXPECT_EQ(0, Bool(top, 2, "PageError"));
    LogicsApp* page = PageOf(top, 2);
    ASSERT_NE(nullptr, page);
    EXPECT_STREQ("Top/NoName!", LogicsApp_GetFullName(page));
}

TEST_F(PageIO, APageTakesItsSettingsFromThePageBlocksEntry) {
    // The page block's entry in the program's settings holds the entries of the page's blocks:
    // the persistent "Name" of the page's input block comes from there and names the port.
    ASSERT_EQ(0, Folder_CreateRecursive("Logics/apps"));
    ASSERT_TRUE(WriteFile(ProgramPath(kProgA) + ".settings",
                          R"({"block": [{"uuid": ")" + BlockUuid(2) + R"(", "block": [{"uuid": ")" + BlockUuid(11) +
                              R"(", "data": {"Name": "FromSettings"}}]}]})"));
    const std::string page = R"("pageData": {"version": 4, "block": [)" +
                             BlockJson(11, kDecimalInput, R"("persistent": {"Name": "InFile"})") + "," +
                             BlockJson(12, kDecimalOutput, Join(Named("Out"), Inputs({WireJson("DEC", "Value", 11, "Value")}))) +
                             "]}";
    LogicsApp* top = LoadBlocks({BlockJson(1, kConstant, R"("constant": {"Value": "7"})"),
                                 BlockJson(2, kInlinePage, Join(page, Inputs({WireJson("DEC", "FromSettings", 1, "Decimal"),
                                                                              WireJson("DEC", "InFile", 1, "Decimal")})))});
    ASSERT_NE(nullptr, top);
    const std::string printed = Pass(top);
    EXPECT_NE(std::string::npos,
              printed.find("Failed to connect output \"Decimal\" from block #1 to input \"InFile\" of block #2 "
                           "(GetInput returned False)"))
        << printed;
    EXPECT_EQ(std::string::npos, printed.find("to input \"FromSettings\"")) << printed;
    Pass(top);
    EXPECT_DOUBLE_EQ(7.0, Dec(top, 2, "Out"));
}

TEST_F(PageIO, LinkedInputBlocksReadTheirOutputBlockDirectly) {
    // #1 DecimalOutput fed by constant #9; #3 reads the linked DecimalInput #2, which comes after
    // it: through the link it reads #1's "Value" itself, so it sees a change in the same pass.
    const std::string link = "\"link\": \"" + BlockUuid(1) + "\"";
    LogicsApp* top = nullptr;
    std::string printed;
    top = LoadBlocks({BlockJson(9, kConstant, R"("constant": {"Value": "1.5"})"),
                      BlockJson(1, kDecimalOutput, Inputs({WireJson("DEC", "Value", 9, "Decimal")})),
                      BlockJson(3, kDecimalOutput, Inputs({WireJson("DEC", "Value", 2, "Value")})),
                      BlockJson(2, kDecimalInput, Join(R"("constant": {"Scope": 1})", link))},
                     &printed);
    ASSERT_NE(nullptr, top);
    EXPECT_NE(std::string::npos, printed.find("Logics_DecimalInput: Connected to linked block!\r\n")) << printed;
    EXPECT_EQ(Output(top, 1, "DEC", "Value"), Source(top, 3, "DEC", "Value"));
    *static_cast<double*>(Output(top, 9, "DEC", "Decimal")) = 8.0;
    Pass(top);
    EXPECT_DOUBLE_EQ(8.0, Dec(top, 3, "Value"));
    EXPECT_DOUBLE_EQ(8.0, Dec(top, 2, "Value"));  // the input block copies it too
    EXPECT_EQ(0, Bool(top, 2, "Error"));
}

TEST_F(PageIO, AFailedLinkSetsErrorAndTheInputHoldsForGood) {
    struct Case {
        const char* what;
        uint32_t type;          // the input block's type
        const char* port;       // its port type
        uint32_t targetType;    // the block "link" names (0: a uuid no block has)
        const char* scope;      // the constant "Scope" as JSON
        const char* printed;    // "" : nothing printed about a link
        uint8_t error;
    };
    const std::vector<Case> cases = {
        {"DEC linked to BOOL", kDecimalInput, "DEC", kBooleanOutput, "1", "Logics_DecimalInput: Linked block is not a DEC!", 1},
        {"STRING linked to DEC", kStringInput, "STRING", kDecimalOutput, "1", "Logics_StringInput: Linked block is not a STRING!", 1},
        {"BOOL linked to STRING", kBooleanInput, "BOOL", kStringOutput, "1", "Z2EZ: Logics_BooleanInput: Linked block is not a BOOL!", 1},
        {"BOOL linked to an input", kBooleanInput, "BOOL", kBooleanInput, "1", "Z2EZ: Logics_BooleanInput: Linked block is not a BOOL!", 1},
        {"BOOL linked to nothing", kBooleanInput, "BOOL", 0, "1", "Z2EZ: Logics_BooleanInput: Failed to find linked block!", 1},
        {"BOOL linked to BOOL", kBooleanInput, "BOOL", kBooleanOutput, "1", "Z2EZ: Logics_BooleanInput: Connected to linked block!", 0},
        {"a real Scope is truncated", kBooleanInput, "BOOL", kBooleanOutput, "1.75", "Z2EZ: Logics_BooleanInput: Connected to linked block!", 0},
        {"Scope 0 makes no link", kBooleanInput, "BOOL", kBooleanOutput, "0", "", 0},
        {"Scope 2 makes no link", kDecimalInput, "DEC", kBooleanOutput, "2", "", 0},
        {"a Scope above 5 counts as 0", kDecimalInput, "DEC", kBooleanOutput, "6", "", 0},
        {"a Scope text counts as 0", kDecimalInput, "DEC", kBooleanOutput, "\"1\"", "", 0},
        {"a negative Scope counts as 0", kDecimalInput, "DEC", kBooleanOutput, "-1", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t target = c.targetType ? 1 : 77;
        std::string printed;
        // #1 the link's target fed by a constant that is on/1/"x"; #3 reads the input block #2.
        const std::string feed = c.targetType == kBooleanOutput  ? WireJson("BOOL", "Value", 9, "Boolean")
                                 : c.targetType == kDecimalOutput ? WireJson("DEC", "Value", 9, "Decimal")
                                 : c.targetType == kStringOutput  ? WireJson("STRING", "Value", 9, "String")
                                                                  : "";
        const uint32_t readerType = c.type + 1;
        LogicsApp* top = LoadBlocks(
            {BlockJson(9, kConstant, R"("constant": {"Value": "true"})"),
             BlockJson(1, c.targetType ? c.targetType : kNOT, feed.empty() ? "" : Inputs({feed})),
             BlockJson(2, c.type, "\"constant\": {\"Scope\": " + std::string(c.scope) + "}, \"link\": \"" + BlockUuid(target) + "\""),
             BlockJson(3, readerType, Inputs({WireJson(c.port, "Value", 2, "Value")}))},
            &printed);
        ASSERT_NE(nullptr, top);
        if (*c.printed) {
            EXPECT_NE(std::string::npos, printed.find(std::string(c.printed) + "\r\n")) << printed;
        } else {
            EXPECT_EQ(std::string::npos, printed.find("linked block")) << printed;
        }
        EXPECT_EQ(c.error, Bool(top, 2, "Error"));
        const bool linked = std::strstr(c.printed, "Connected") != nullptr;
        EXPECT_EQ(linked ? Output(top, 1, c.port, "Value") : Output(top, 2, c.port, "Value"), Source(top, 3, c.port, "Value"));
        Pass(top);
        Pass(top);
        if (c.type == kBooleanInput) {
            EXPECT_EQ(linked ? 1 : 0, Bool(top, 3, "Value"));
        } else if (c.type == kDecimalInput) {
            EXPECT_DOUBLE_EQ(0.0, Dec(top, 3, "Value"));
        } else {
            EXPECT_EQ("", Text(top, 3, "Value"));
        }
        SilenceStdout quiet;
        Logics_RemoveApplication(engine_, top);
        LogicsApp_Dispose(top);
    }
}

TEST_F(PageIO, ALinkIsMadeOnlyForAWireIntoTheInputBlock) {
    std::string printed;
    LogicsApp* top = LoadBlocks({BlockJson(1, kBooleanOutput),
                                 BlockJson(2, kBooleanInput, "\"constant\": {\"Scope\": 1}, \"link\": \"" + BlockUuid(1) + "\"")},
                                &printed);
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(std::string::npos, printed.find("linked block")) << printed;
    EXPECT_EQ(0, Bool(top, 2, "Error"));
    // A wire asking for "Error" makes no link either.
    SilenceStdout quiet;
    EXPECT_EQ(0, Bool(top, 2, "Error"));
    EXPECT_EQ("", Pass(top));
}

TEST_F(PageIO, OutputBlocksCopyTheirWiredValueAndUnwiredOnesDoNothing) {
    LogicsApp* top = LoadBlocks({BlockJson(9, kConstant, R"("constant": {"Value": "3.5"})"),
                                 BlockJson(1, kBooleanOutput, Inputs({WireJson("BOOL", "Value", 9, "Boolean")})),
                                 BlockJson(2, kDecimalOutput, Inputs({WireJson("DEC", "Value", 9, "Decimal")})),
                                 BlockJson(3, kStringOutput, Inputs({WireJson("STRING", "Value", 9, "String")})),
                                 BlockJson(4, kStringOutput, R"("constant": {"Scope": 0})"), BlockJson(5, kDecimalOutput),
                                 BlockJson(6, kBooleanOutput)});
    ASSERT_NE(nullptr, top);
    auto* boolean = static_cast<uint8_t*>(Output(top, 9, "BOOL", "Boolean"));
    auto* text = static_cast<wString*>(Output(top, 9, "STRING", "String"));
    EXPECT_EQ("", Pass(top));
    EXPECT_EQ(0, Bool(top, 1, "Value"));
    EXPECT_DOUBLE_EQ(3.5, Dec(top, 2, "Value"));
    EXPECT_EQ("3.5", Text(top, 3, "Value"));
    *boolean = 1;
    ASSERT_EQ(0, wString_Set(text, "a longer text than the first one"));
    Pass(top);
    EXPECT_EQ(1, Bool(top, 1, "Value"));
    EXPECT_EQ("a longer text than the first one", Text(top, 3, "Value"));
    for (int i = 0; i < 3; ++i) Pass(top);
    EXPECT_EQ("", Text(top, 4, "Value"));
    EXPECT_DOUBLE_EQ(0.0, Dec(top, 5, "Value"));
    EXPECT_EQ(0, Bool(top, 6, "Value"));
    for (uint32_t id = 1; id <= 6; ++id) {
        EXPECT_EQ(0, Bool(top, id, "Online"));
        EXPECT_EQ(0, Bool(top, id, "Error"));
    }
}

TEST(PageIOPorts, EachTypeAnswersExactlyItsPorts) {
    LogicHarness h;
    SilenceStdout quiet;
    ASSERT_EQ(7, h.Load(BlockList({BlockJson(1, kBooleanInput), BlockJson(2, kDecimalInput), BlockJson(3, kStringInput),
                                   BlockJson(4, kBooleanOutput), BlockJson(5, kDecimalOutput), BlockJson(6, kStringOutput),
                                   BlockJson(7, kInlinePage)})));
    ExpectExactlyThesePorts(h.Block(1), {{"BOOL", "Value", false}, {"BOOL", "Error", false}});
    ExpectExactlyThesePorts(h.Block(2), {{"DEC", "Value", false}, {"BOOL", "Error", false}});
    ExpectExactlyThesePorts(h.Block(7), {{"BOOL", "PageEnable", true}, {"BOOL", "PageEnabled", false}, {"BOOL", "PageError", false}});
    void** slot = nullptr;
    void* out = nullptr;
    EXPECT_EQ(1, LogicsBlock_GetOutput(h.Block(3), "STRING", "Value", &out));
    EXPECT_EQ(0, LogicsBlock_GetOutput(h.Block(3), "DEC", "Value", &out));
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(0, LogicsBlock_GetInput(h.Block(id), "BOOL", "Value", &slot));
    // Output blocks have "Value" both ways, of their own type only, and "Online" and "Error".
    const std::vector<std::pair<uint32_t, const char*>> outputs = {{4, "BOOL"}, {5, "DEC"}, {6, "STRING"}};
    for (const auto& [id, type] : outputs) {
        SCOPED_TRACE(type);
        LogicsBlock* b = h.Block(id);
        EXPECT_EQ(1, LogicsBlock_GetInput(b, type, "Value", &slot));
        EXPECT_EQ(1, LogicsBlock_GetOutput(b, type, "Value", &out));
        const char* other = std::strcmp(type, "DEC") == 0 ? "BOOL" : "DEC";
        EXPECT_EQ(0, LogicsBlock_GetInput(b, other, "Value", &slot));
        EXPECT_EQ(0, LogicsBlock_GetOutput(b, other, "Value", &out));
        EXPECT_EQ(0, LogicsBlock_GetOutput(b, type, "value", &out));
        EXPECT_EQ(1, LogicsBlock_GetOutput(b, "BOOL", "Online", &out));
        EXPECT_EQ(1, LogicsBlock_GetOutput(b, "BOOL", "Error", &out));
        EXPECT_EQ(0, LogicsBlock_GetOutput(b, "DEC", "Error", &out));
        EXPECT_EQ(0, LogicsBlock_GetInput(b, "BOOL", "Online", &slot));
    }
}

TEST(PageIOPorts, LoadsLeaveNothingBehindWhenAllocationsFail) {
    LogicHarness h;
    SilenceStdout quiet;
    EXPECT_GE(LoadUnderAllocationFailures(h, BlockList({BlockJson(1, kStringInput), BlockJson(2, kStringOutput),
                                                        BlockJson(3, kInlinePage)}),
                                          3),
              1);
}

}  // namespace

namespace {

// The points of a program's device as compact JSON: [{"name", "direction", "type", "value"}, ...].
std::string Points(LogicsApp* program) {
    json_t* data = VirtualDevice_GetData(program->virtualDevice);
    json_t* points = json_object_get(data, "points");
    size_t i;
    json_t* point;
    json_array_foreach(points, i, point) json_object_del(point, "connections");
    const std::string text = JsonText(points);
    jansson_free(data);
    return text;
}

VirtualPoint* PointNamed(LogicsApp* program, const char* name) {
    VirtualPoint* point = nullptr;
    return VirtualDevice_GetPoint(program->virtualDevice, name, &point) == 0 ? point : nullptr;
}

TEST_F(PageIO, PublishedBlocksArePointsOfTheProgramsVirtualDevice) {
    // Scope 3 to 5 make points of their type and direction; other scopes make none.
    LogicsApp* top = LoadBlocks({BlockJson(9, kConstant, R"("constant": {"Value": "true"})"),
                                 BlockJson(1, kBooleanOutput, Join(Named("Heat", "\"Scope\": 3"), Inputs({WireJson("BOOL", "Value", 9, "Boolean")}))),
                                 BlockJson(2, kDecimalOutput, Join(Named("Level", "\"Scope\": 4"), Inputs({WireJson("DEC", "Value", 9, "Decimal")}))),
                                 BlockJson(3, kStringOutput, Join(Named("Label", "\"Scope\": 5"), Inputs({WireJson("STRING", "Value", 9, "String")}))),
                                 BlockJson(4, kBooleanInput, Named("Demand", "\"Scope\": 3")),
                                 BlockJson(5, kDecimalInput, Named("Setpoint", "\"Scope\": 4")),
                                 BlockJson(6, kStringInput, "\"constant\": {\"Scope\": 5}"),
                                 BlockJson(7, kDecimalOutput, Named("Hidden", "\"Scope\": 2")),
                                 BlockJson(8, kDecimalInput, Named("Linked", "\"Scope\": 1"))});
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(R"x([{"name":"Heat","direction":1,"type":9,"value":"BOOL(False)"},)x"
              R"x({"name":"Level","direction":1,"type":11,"value":"DOUBLE(0.0000)"},)x"
              R"x({"name":"Label","direction":1,"type":12,"value":"STRING()"},)x"
              R"x({"name":"Demand","direction":0,"type":9,"value":"BOOL(False)"},)x"
              R"x({"name":"Setpoint","direction":0,"type":11,"value":"DOUBLE(0.0000)"},)x"
              R"x({"name":"NoName","direction":0,"type":12,"value":"STRING()"}])x",
              Points(top));
    // Output blocks set their points on every pass; the point reports a change only once.
    Pass(top);
    VirtualPoint* heat = PointNamed(top, "Heat");
    ASSERT_NE(nullptr, heat);
    EXPECT_EQ(1, heat->changed);
    heat->changed = 0;
    Pass(top);
    EXPECT_EQ(0, heat->changed);
    const std::string points = Points(top);
    EXPECT_NE(std::string::npos, points.find(R"x("name":"Heat","direction":1,"type":9,"value":"BOOL(True)")x")) << points;
    EXPECT_NE(std::string::npos, points.find(R"x("value":"STRING(true)")x")) << points;

    // What reaches an input block's point shows on its "Value" in the next pass.
    ComValue pushed;
    ComValue_Clear(&pushed);
    pushed.type = ComValue_Type_DOUBLE;
    pushed.length = 8;
    pushed.value.d = 21.5;
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(PointNamed(top, "Setpoint"), &pushed));
    EXPECT_DOUBLE_EQ(0.0, Dec(top, 5, "Value"));
    Pass(top);
    EXPECT_DOUBLE_EQ(21.5, Dec(top, 5, "Value"));
    pushed.type = ComValue_Type_BOOL;
    pushed.length = 1;
    pushed.value.ui64 = 0;
    pushed.value.boolean = 1;
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(PointNamed(top, "Demand"), &pushed));
    Pass(top);
    EXPECT_EQ(1, Bool(top, 4, "Value"));

    // Reloading the program gives the blocks new points; the device keeps one of each.
    {
        SilenceStdout quiet;
        ASSERT_EQ(0, LogicsApp_Reload(top));
    }
    EXPECT_EQ(6u, top->virtualDevice->points.count);
    EXPECT_EQ(0, Bool(top, 4, "Value"));
}

TEST_F(PageIO, BlocksOfAPageProgramHaveNoVirtualPoints) {
    const std::string page = R"("pageData": {"version": 4, "name": "Inner", "block": [)" +
                             BlockJson(11, kBooleanInput, Named("A", "\"Scope\": 3")) + "," +
                             BlockJson(12, kDecimalInput, Named("B", "\"Scope\": 3")) + "," +
                             BlockJson(13, kBooleanOutput, Named("C", "\"Scope\": 3")) + "]}";
    LogicsApp* top = LoadBlocks({BlockJson(1, kInlinePage, page)});
    ASSERT_NE(nullptr, top);
    const std::string printed = Pass(top);
    ASSERT_NE(nullptr, PageOf(top, 1));
    // Only the BooleanInput says so.
    const size_t first = printed.find("VirtualDevice not initialized!\r\n");
    EXPECT_NE(std::string::npos, first) << printed;
    EXPECT_EQ(std::string::npos, printed.find("VirtualDevice not initialized!", first + 1)) << printed;
    EXPECT_EQ("[]", Points(top));
}

}  // namespace

namespace {

// The published point of a block, found on the device by the block's uuid.
Z2EZ* PublishedPoint(uint32_t id) {
    ComValue uuid;
    ComValue_Clear(&uuid);
    EXPECT_GT(ComValue_Parse(("UUID(" + BlockUuid(id) + ")").c_str(), &uuid), 0);
    Z2EZ* point = nullptr;
    return Z2EZDevice_Get(g_Z2EZDevice, &uuid, &point) == 0 ? point : nullptr;
}

std::string PointFile(uint32_t id) { return ReadFile("Z2EZ/UUID(" + BlockUuid(id) + ").json"); }

ComValue BoolValue(bool on) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BOOL;
    v.length = 1;
    v.value.boolean = on ? 1 : 0;
    return v;
}

constexpr uint8_t kWriter[16] = {0x5e, 0xa1, 0xed};

TEST_F(PageIO, PublishedBlocksArePointsOnTheNetworkNamedByTheirProgram) {
    LogicsApp* top = LoadBlocks(
        {BlockJson(9, kConstant, R"("constant": {"Value": "3.5"})"),
         BlockJson(1, kDecimalOutput,
                   Join(R"("constant": {"Scope": 4, "Name": "Level", "Description": "Tank level", "Unit": "m"})",
                        Inputs({WireJson("DEC", "Value", 9, "Decimal")}))),
         BlockJson(2, kStringInput, R"("constant": {"Scope": 5, "Name": "Label", "Value": "start"})"),
         BlockJson(3, kBooleanOutput, R"("constant": {"Scope": 3})"),
         BlockJson(4, kStringOutput, R"("constant": {"Scope": 0, "Name": "Quiet"})"),
         BlockJson(5, kDecimalInput, R"("constant": {"Scope": 2, "Name": "Local"})")});
    ASSERT_NE(nullptr, top);
    Z2EZ* level = PublishedPoint(1);
    Z2EZ* label = PublishedPoint(2);
    Z2EZ* unnamed = PublishedPoint(3);
    ASSERT_NE(nullptr, level);
    ASSERT_NE(nullptr, label);
    ASSERT_NE(nullptr, unnamed);
    EXPECT_EQ(nullptr, PublishedPoint(4));
    EXPECT_EQ(nullptr, PublishedPoint(5));
    EXPECT_FALSE(FileExists("Z2EZ/UUID(" + BlockUuid(4) + ").json"));
    EXPECT_EQ(Z2EZ_Direction_Output, level->m_Direction);
    EXPECT_EQ(Z2EZ_Direction_Input, label->m_Direction);
    EXPECT_EQ(4u, level->m_Scope);
    EXPECT_EQ(5u, label->m_Scope);
    EXPECT_EQ(ComValue_Type_DOUBLE, level->m_Value.type);
    EXPECT_EQ(ComValue_Type_STRING, label->m_Value.type);
    EXPECT_EQ(ComValue_Type_BOOL, unnamed->m_Value.type);
    EXPECT_STREQ("Top/Level", Z2EZ_GetData_String(level, "path", "?"));
    EXPECT_STREQ("Tank level", Z2EZ_GetData_String(level, "description", "?"));
    EXPECT_STREQ("m", Z2EZ_GetData_String(level, "unit", "?"));
    EXPECT_STREQ("Top/NoName", Z2EZ_GetData_String(unnamed, "path", "?"));
    EXPECT_STREQ("", Z2EZ_GetData_String(unnamed, "description", "?"));
    // The metadata reached the point's file.
    EXPECT_NE(std::string::npos, PointFile(1).find("\"path\": \"Top/Level\"")) << PointFile(1);

    // An output block publishes its value on every pass; an unwired one does nothing.
    Pass(top);
    EXPECT_STREQ("DOUBLE(3.5000)", ComValue_ToString(&level->m_Value));
    EXPECT_STREQ("BOOL(False)", ComValue_ToString(&unnamed->m_Value));
    // An input block nothing drives takes what the network writes, in the next pass.
    ComValue text;
    ComValue_Clear(&text);
    ASSERT_EQ(0, ComValue_SetString(&text, "from the network", 0));
    EXPECT_EQ(1, Z2EZ_GetWritable(label));
    ASSERT_EQ(0, Z2EZ_WriteValue(label, &text, kWriter, 0));
    EXPECT_EQ("", Text(top, 2, "Value"));
    Pass(top);
    EXPECT_EQ("from the network", Text(top, 2, "Value"));
    EXPECT_EQ(1, Z2EZ_GetWritable(label));
    // The program's device shows it too, as the block's point took it.
    const std::string points = Points(top);
    EXPECT_NE(std::string::npos, points.find(R"x("name":"Level","direction":1,"type":11,"value":"DOUBLE(3.5000)")x"))
        << points;

    // Disposing the program takes its points off the network.
    {
        SilenceStdout quiet;
        Logics_RemoveApplication(engine_, top);
        LogicsApp_Dispose(top);
    }
    EXPECT_EQ(nullptr, PublishedPoint(1));
    EXPECT_EQ(nullptr, PublishedPoint(2));
}

TEST_F(PageIO, AnInputBlockDrivenFromInsideTheProgramIsReadOnlyOnTheNetwork) {
    // A BooleanInput of Scope 4 inside a page, wired from the surrounding program: the point
    // follows the block one pass late and refuses network writes.
    const std::string page = R"("pageData": {"version": 4, "name": "Inner", "block": [)" +
                             BlockJson(11, kBooleanInput, Named("In", "\"Scope\": 4")) + "]}";
    LogicsApp* top = LoadBlocks({BlockJson(1, kConstant, R"("constant": {"Value": "true"})"),
                                 BlockJson(2, kInlinePage, Join(page, Inputs({WireJson("BOOL", "In", 1, "Boolean")})))});
    ASSERT_NE(nullptr, top);
    const std::string printed = Pass(top);
    EXPECT_NE(std::string::npos, printed.find("VirtualDevice not initialized!")) << printed;
    LogicsApp* inner = PageOf(top, 2);
    ASSERT_NE(nullptr, inner);
    Z2EZ* point = PublishedPoint(11);
    ASSERT_NE(nullptr, point);
    EXPECT_STREQ("Top/Inner/In", Z2EZ_GetData_String(point, "path", "?"));
    // The page's block ran in the pass that built it: it holds the wired value, the point the
    // value before it.
    EXPECT_EQ(1, Bool(inner, 11, "Value"));
    EXPECT_STREQ("BOOL(False)", ComValue_ToString(&point->m_Value));
    EXPECT_EQ(0, Z2EZ_GetWritable(point));
    const ComValue off = BoolValue(false);
    EXPECT_EQ(-1, Z2EZ_WriteValue(point, &off, kWriter, 0));
    Pass(top);
    EXPECT_STREQ("BOOL(True)", ComValue_ToString(&point->m_Value));
    EXPECT_EQ(1, Bool(inner, 11, "Value"));

    // The page's point goes with the page program (here with a reload of the whole program).
    SilenceStdout quiet;
    ASSERT_EQ(0, LogicsApp_Reload(top));
    EXPECT_EQ(nullptr, PublishedPoint(11));
}

TEST_F(PageIO, AnInputWhoseVirtualPointIsWiredFollowsItAndRefusesNetworkWrites) {
    LogicsApp* top = LoadBlocks({BlockJson(1, kBooleanInput, Named("Demand", "\"Scope\": 4"))});
    ASSERT_NE(nullptr, top);
    Z2EZ* point = PublishedPoint(1);
    ASSERT_NE(nullptr, point);
    Pass(top);
    EXPECT_EQ(1, Z2EZ_GetWritable(point));
    VirtualPoint* demand = PointNamed(top, "Demand");
    ASSERT_NE(nullptr, demand);
    {
        SilenceStdout quiet;
        ASSERT_EQ(0, VirtualPoint_Connect(demand, "0a1b2c3d-0000-4000-8000-00000000a001.Heat"));
    }
    // What the wire pulls in shows on the block and its published point.
    demand->received = BoolValue(true);
    Pass(top);
    EXPECT_EQ(1, Bool(top, 1, "Value"));
    EXPECT_STREQ("BOOL(True)", ComValue_ToString(&point->m_Value));
    EXPECT_EQ(0, Z2EZ_GetWritable(point));
    const ComValue off = BoolValue(false);
    EXPECT_EQ(-1, Z2EZ_WriteValue(point, &off, kWriter, 0));
    // Unwired again, the network may write it once more.
    {
        SilenceStdout quiet;
        ASSERT_EQ(0, VirtualPoint_Disconnect(demand, "0a1b2c3d-0000-4000-8000-00000000a001.Heat"));
    }
    Pass(top);
    EXPECT_EQ(1, Z2EZ_GetWritable(point));
    EXPECT_EQ(0, Z2EZ_WriteValue(point, &off, kWriter, 0));
    Pass(top);
    EXPECT_EQ(0, Bool(top, 1, "Value"));
}

TEST_F(PageIO, ABlockWhosePointCannotBePublishedIsLeftOut) {
    {
        SilenceStdout quiet;
        Z2EZDevice_DisposeGlobal();
    }
    std::string printed;
    LogicsApp* top = LoadBlocks({BlockJson(1, kDecimalOutput, Named("Level", "\"Scope\": 3")),
                                 BlockJson(2, kDecimalOutput, Named("Local", "\"Scope\": 2"))},
                                &printed);
    ASSERT_NE(nullptr, top);
    EXPECT_NE(std::string::npos, printed.find("Z2EZ_Initialize(" + BlockUuid(1) + "): -4\r\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Failed to load block type #5 as blockID #1")) << printed;
    EXPECT_EQ(nullptr, LogicsApp_GetBlock(top, 1));
    EXPECT_NE(nullptr, LogicsApp_GetBlock(top, 2));
    // Nor does it leave a point on the program's device.
    EXPECT_EQ("[]", Points(top));
}

}  // namespace
