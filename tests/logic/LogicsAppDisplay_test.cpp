// A running program's display page in the display registry: registered with the members the
// registry lists, unregistered when the program goes, never registered without page items, and a
// registration that keeps failing is tried again with growing pauses and said once, not on every
// pass.
#include <gtest/gtest.h>

#include <string>

#include "core/RoreRavaConfig.h"
#include "core/StateMachineWorker.h"
#include "devices/displays/Displays.h"
#include "logic/LogicsApp.h"
#include "tests/logic/LogicsTestUtil.h"

namespace {
using namespace vz::test;

class ProgramDisplays : public LogicsTest {
protected:
    Displays reg{};

    void SetUp() override {
        LogicsTest::SetUp();
        ASSERT_TRUE(WriteFile("config.json", "{\"version\": 1, \"name\": \"Plant\"}"));
        (void)LinkedList_Initialize(&reg.pages);
    }
    void TearDown() override {
        LogicsTest::TearDown();
        g_Displays = nullptr;
        while (reg.pages.count > 0) json_decref(static_cast<json_t*>(LinkedList_RemoveFirst(&reg.pages)));
        (void)LinkedList_Dispose(&reg.pages);
        RoreRava_DisposeConfig();
    }
    // Passes of the worker over `ms` of test time; what they printed.
    std::string Run(uint64_t ms, uint64_t step = 100) {
        CaptureStdout out;
        for (uint64_t t = 0; t < ms; t += step) {
            clock_.Advance(step);
            uint64_t now = clock_.Monotonic();
            StateMachineWorker_Work(&now);
        }
        return out.Stop();
    }
    static size_t Count(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(ProgramDisplays, APageIsRegisteredWithItsMembersAndGoesWithTheProgram) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "Heating", 4, R"("display": {"list": [{"w": 1}], "editable": true})"));
    WriteProgram(kProgB, ProgramDoc(kProgB, "Plain", 4, R"("display": {"list": []})"));
    g_Displays = &reg;
    ASSERT_EQ(0, Start());
    Run(1000);
    ASSERT_EQ(1u, reg.pages.count);
    json_t* page = Displays_GetDisplay(&reg, kProgA);
    ASSERT_NE(nullptr, page);
    EXPECT_STREQ("Plant", json_string_value(json_object_get(page, "device")));
    EXPECT_STREQ("Heating", json_string_value(json_object_get(page, "path")));
    EXPECT_TRUE(json_is_false(json_object_get(page, "editable")));
    EXPECT_TRUE(json_is_string(json_object_get(page, "network")));
    EXPECT_EQ(1u, json_array_size(json_object_get(page, "list")));
    // Registered once: later passes leave it as it is.
    Run(5000);
    EXPECT_EQ(1u, reg.pages.count);
    // The program's reload unregisters and registers again; its end unregisters.
    CaptureStdout quiet;
    (void)LogicsApp_Reload(Program(kProgA));
    EXPECT_EQ(0u, reg.pages.count);
    quiet.Stop();
    Run(2000);
    EXPECT_EQ(1u, reg.pages.count);
    Stop();
    EXPECT_EQ(0u, reg.pages.count);
}

TEST_F(ProgramDisplays, AFailingRegistrationIsSaidOnceAndTriedAgainWithGrowingPauses) {
    WriteProgram(kProgA, ProgramDoc(kProgA, "Heating", 4, R"("display": {"list": [1]})"));
    ASSERT_EQ(0, Start());
    // No registry yet: every try fails.
    const std::string said = Run(120000);
    EXPECT_EQ(1u, Count(said, "Displays_RegisterDisplay: -2")) << said;
    // Pauses of 1, 2, 4 ... up to 60 s: tries at 0, 1, 3, 7, 15, 31 and 63 s in two minutes, not
    // one per pass.
    EXPECT_EQ(7u, Program(kProgA)->displayFailures);
    // Another page holds the uuid: refused with 1, said once for this run of failures.
    json_t* other = JsonParse(std::string("{\"uuid\": \"") + kProgA + "\"}");
    ASSERT_EQ(0, Displays_RegisterDisplay(&reg, other));
    g_Displays = &reg;
    const std::string refused = Run(61000);
    EXPECT_EQ(1u, Count(refused, "Displays_RegisterDisplay: 1")) << refused;
    EXPECT_EQ(other, Displays_GetDisplay(&reg, kProgA));
    // Once the uuid is free, the next try (within the longest pause) takes it.
    Displays_UnregisterDisplay(&reg, other);
    json_decref(other);
    Run(60000 + 200);
    json_t* page = Displays_GetDisplay(&reg, kProgA);
    ASSERT_NE(nullptr, page);
    EXPECT_STREQ("Heating", json_string_value(json_object_get(page, "path")));
}
