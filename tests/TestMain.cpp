// The main of every test program. Besides running the tests it checks, after each test, that the
// test left none of the system's global services behind (an authentication client, a bus
// handler, an app registry, tasks in the worker ...) and nothing in its working folder. ctest
// runs each case in a process of its own, where such a leftover goes unseen; run as one
// process, shuffled or not, it would reach into the next test (keys held over, a task of a freed
// object run or deleted again, a file that is found). A test that leaves one is reported by name
// with what it left, the program fails, and the leftovers are disposed so that the tests after it
// still start from a clean state.
//
// The program runs in a folder of its own in /tmp, made empty at the start and removed at the
// end: what a test leaves in its working folder neither reaches the build tree nor is mistaken
// for the leftover of another test program that ctest runs at the same time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/Args.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "devices/displays/Displays.h"
#include "devices/displays/DisplaysVAPP.h"
#include "devices/hardware/Hardware.h"
#include "devices/hardware/HardwareVAPP.h"
#include "devices/ruzazodu/RuzazOduVAPP.h"
#include "devices/virtual/VirtualManager.h"
#include "devices/z2ez/Z2EZDevice.h"
#include "logic/LogicsVAPP.h"
#include "network/apps/Apps.h"
#include "network/names/NTPClient.h"
#include "network/names/Vore_DNSClient.h"
#include "network/rozo/wBusHandler.h"
#include "network/servers/Auth_Client.h"
#include "network/servers/CloudClient.h"
#include "network/servers/CloudClientNetwork.h"
#include "network/servers/fishClient.h"
#include "services/alarms/wAlarms.h"
#include "services/alarms/wAlarmsVAPP.h"
#include "services/spotprice/Spotprice.h"
#include "services/updater/UpdaterVAPP.h"
#include "tests/support/TestSupport.h"

namespace {

// Tasks not yet deleted (a deleted one waits for the worker's next pass to be freed, and is never
// run again).
size_t LiveTasks(const LinkedList& list) {
    size_t n = 0;
    for (const LinkedListNode* node = list.first; node; node = node->next)
        n += static_cast<const StateMachineWorker*>(node->item)->deleteFlag ? 0 : 1;
    return n;
}

// One global service: whether it is there, and how it goes away. In the order of disposal: what
// uses another goes before it.
struct Global {
    const char* name;
    bool (*there)();
    void (*dispose)();
};

const Global kGlobals[] = {
    {"g_LogicsVAPP", [] { return g_LogicsVAPP != nullptr; }, LogicsVAPP_Dispose},
    {"g_UpdaterVAPP", [] { return g_UpdaterVAPP != nullptr; }, UpdaterVAPP_Dispose},
    {"g_wAlarmsVAPP", [] { return g_wAlarmsVAPP != nullptr; }, wAlarmsVAPP_Dispose},
    {"g_DisplaysVAPP", [] { return g_DisplaysVAPP != nullptr; }, DisplaysVAPP_Dispose},
    {"g_RuzazOduVAPP", [] { return g_RuzazOduVAPP != nullptr; }, RuzazOduVAPP_Dispose},
    {"g_HardwareVAPP", [] { return g_HardwareVAPP != nullptr; }, HardwareVAPP_Dispose},
    {"g_G2IOVAPP", [] { return g_G2IOVAPP != nullptr; }, G2IOVAPP_Dispose},
    {"g_Apps", [] { return g_Apps != nullptr; }, Apps_DisposeGlobal},
    {"g_Scheduler", [] { return g_Scheduler != nullptr; }, Scheduler_Dispose},
    {"g_Spotprice", [] { return g_Spotprice != nullptr; }, [] { Spotprice_DisposeGlobal(nullptr); }},
    {"g_Alarms", [] { return g_Alarms != nullptr; }, wAlarms_DisposeGlobal},
    {"g_Displays", [] { return g_Displays != nullptr; }, Displays_DisposeGlobal},
    {"g_VirtualManager", [] { return g_VirtualManager != nullptr; }, VirtualManager_DisposeGlobal},
    {"g_Hardware", [] { return g_Hardware != nullptr; }, Hardware_DisposeGlobal},
    {"g_AuthClient", [] { return g_AuthClient != nullptr; }, Auth_Client_DisposeGlobal},
    {"g_FishClient", [] { return g_FishClient != nullptr; }, fishClient_Dispose},
    {"g_NTPClient", [] { return g_NTPClient != nullptr; }, NTPClient_DisposeGlobal},
    {"g_Vore_DNSClient", [] { return g_Vore_DNSClient != nullptr; }, Vore_DNSClient_Dispose},
    {"g_CloudClient", [] { return g_CloudClient != nullptr; }, CloudClient_DisposeGlobal},
    {"g_CloudNetwork", [] { return g_CloudNetwork != nullptr; }, CloudClientNetwork_DisposeGlobal},
    {"g_BusHandler", [] { return g_BusHandler != nullptr; }, [] { (void)wBusHandler_Dispose(); }},
    {"tasks in the worker", [] { return LiveTasks(g_StateMachineWorker.tasks) + LiveTasks(g_StateMachineWorker.prioTasks) != 0; },
     StateMachineWorker_Dispose},
    {"settings (g_Args)", [] { return g_Args.count != 0; }, Args_Dispose},
};

class LeftBehind : public ::testing::EmptyTestEventListener {
public:
    explicit LeftBehind(std::string folder) : folder_(std::move(folder)) {}

    void OnTestEnd(const ::testing::TestInfo& test) override {
        std::string left;
        const auto add = [&left](const std::string& what) {
            left += left.empty() ? "" : ", ";
            left += what;
        };
        for (const Global& g : kGlobals)
            if (g.there()) add(g.name);
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd) || folder_ != cwd) {
            add("the working folder changed");
            if (chdir(folder_.c_str()) != 0) std::fprintf(stderr, "cannot go back to %s\n", folder_.c_str());
        }
        for (const std::string& name : vz::test::FolderEntries(folder_)) {
            add("\"" + name + "\" in the working folder");
            vz::test::RemoveScratchFolder(folder_ + "/" + name);
        }
        if (left.empty()) return;
        std::fflush(stdout);
        std::fprintf(stderr, "LEFT BEHIND by %s.%s: %s\n", test.test_suite_name(), test.name(), left.c_str());
        offenders_.push_back(std::string(test.test_suite_name()) + "." + test.name() + ": " + left);
        for (const Global& g : kGlobals)
            if (g.there()) g.dispose();
        std::fflush(stdout);
    }
    const std::vector<std::string>& Offenders() const { return offenders_; }

private:
    std::string folder_;
    std::vector<std::string> offenders_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char start[4096];
    if (!getcwd(start, sizeof start)) start[0] = 0;
    const std::string folder = vz::test::MakeScratchFolder("vz-run");
    if (chdir(folder.c_str()) != 0) return 2;
    auto* leftBehind = new LeftBehind(folder);  // owned by gtest's listener list
    ::testing::UnitTest::GetInstance()->listeners().Append(leftBehind);
    int rc = RUN_ALL_TESTS();
    if (start[0] && chdir(start) != 0) rc = rc ? rc : 2;
    vz::test::RemoveScratchFolder(folder);
    if (!leftBehind->Offenders().empty()) {
        std::fprintf(stderr, "%zu test(s) left global services behind:\n", leftBehind->Offenders().size());
        for (const std::string& o : leftBehind->Offenders()) std::fprintf(stderr, "  %s\n", o.c_str());
        rc = 1;
    }
    return rc;
}
