// The Updater's requests as they arrive on its App session: the one access check decides
// whether it answers, under the configuration's rights text.
#include <gtest/gtest.h>

#include <string>

#include "core/StateMachineWorker.h"
#include "network/apps/Apps.h"
#include "network/servers/Auth_Client.h"
#include "services/updater/UpdaterVAPP.h"
#include "tests/network/rozo/SecurityTestUtil.h"

using namespace vz::test;

namespace {

struct UpdaterSession : Duo, ::testing::Test {
    // The sessions are opened for devB, the receiving side, once Apps exists, and the Updater is
    // started last. TearDown goes the other way, so the Updater leaves before Apps is gone.
    void SetUp() override {
        CaptureStdout quiet;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Apps_InitializeGlobal());
        ASSERT_EQ(0, Apps_OpenSessions(devB));
        ASSERT_EQ(0, UpdaterVAPP_Initialize());
    }
    void TearDown() override {
        CaptureStdout quiet;
        UpdaterVAPP_Dispose();
        Apps_DisposeGlobal();
        Auth_Client_DisposeGlobal();
        StateMachineWorker_Dispose();
    }
    // Sends an unsigned JSON request to the Updater's session; answers what B printed.
    std::string Ask(const char* method) {
        // The request is built as if A had sent it and handed straight to B. RunFor then drives
        // both on, so that an answer can reach wireBA.
        Incoming in(8, method);
        in.From(idA).To(idB).Session(UUIDValue(UpdaterVAPP_AppUUID), V("UI8(0)"));
        in.Json("{}");
        CaptureStdout out;
        (void)b.Receive(in.header, in.body, clock.Monotonic());
        return out.Stop() + RunFor(20);
    }
    std::vector<std::string> Answers() const {
        std::vector<std::string> texts;
        for (const Sent& s : Of(wireBA, 9, nullptr)) texts.push_back(BodyText(s.body));
        return texts;
    }
};

}  // namespace

TEST_F(UpdaterSession, DiscoverIsAnsweredOnlyToWhomTheRightsGrantListing) {
    struct Case {
        const char* what;
        const char* rights;
        std::string answer;
    };
    // The expected texts end in a zero byte because the body carries its terminator and
    // std::string compares it too. A refusal is still an answer, with code -5 and no data.
    const Case cases[] = {
        {"default rights", R"({})", std::string(R"({"code":0,"data":{"version":1}})") + '\0'},
        {"nobody may list or read", R"({"rights":"00000000-0000-0000-0000-000000000000#XX---;"})",
         std::string(R"({"code":-5})") + '\0'},
        {"everyone may list", R"({"rights":"00000000-0000-0000-0000-000000000000#L----;"})",
         std::string(R"({"code":0,"data":{"version":1}})") + '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedConfig config(c.rights);
        // Drops the previous case's answer, so the count of one below belongs to this request
        // alone.
        wireBA.clear();
        (void)Ask("Discover");
        const std::vector<std::string> answers = Answers();
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(c.answer, answers[0]);
    }
    // Any other method is only printed, and never answered.
    wireBA.clear();
    // The case's configuration is gone by now, leaving the rights under which Discover was
    // answered, so the silence comes from the method and not from a refusal.
    const std::string printed = Ask("Update");
    EXPECT_NE(std::string::npos, printed.find("Method: \"Update\"\r\n")) << printed;
    EXPECT_TRUE(Answers().empty());
}
