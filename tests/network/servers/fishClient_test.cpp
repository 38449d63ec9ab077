// The file-transfer client's records without a server: one record per path with its handles,
// the limits on how many records and how large a file, the idle time-out, what sending again
// does in each state, the answers of the server as the request's callback receives them, and the
// URLs handed to readers. Its network needs the central-server client, which these tests do not
// start: no request can leave, so everything here stays on this side.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "core/util/Buffer.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/fishClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// SetUp starts only the worker; the first fishClient_OpenFile has to bring up g_FishClient, which
// the tests read directly afterwards. Nothing moves by itself: states change through direct calls
// or through Pass, so a test decides exactly how much time a record has seen.
class FishFiles : public ::testing::Test {
protected:
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    // Handles are the callers' records: they outlive the client here, which clears them.
    fishFile hs[16]{};

    void SetUp() override { ASSERT_EQ(0, StateMachineWorker_Initialize()); }
    // The client goes before the worker, the reverse of the order in which they came up, and both
    // go while hs still exists, because the records refer to the handles in it. Some tests have
    // already stopped out, so Stop has to bear a second call.
    void TearDown() override {
        fishClient_Dispose();
        StateMachineWorker_Dispose();
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    // One call is one run of the worker, however large ms is: Pass(1000) gives the records a
    // single look at the clock, ten times Pass(100) gives them ten. State changes that need one
    // run each therefore need one Pass each.
    void Pass(uint64_t ms = 100) {
        clock.Advance(ms);
        uint64_t now = clock.Monotonic();
        StateMachineWorker_Work(&now);
    }
    // Looks a path up without attaching a handle, so asking does not keep a record alive. Any
    // non-zero result of the lookup becomes null.
    static fishClientFile* Record(const char* path) {
        fishClientFile* f = nullptr;
        return fishClient_GetFile(path, &f) == 0 ? f : nullptr;
    }
};

// An answer as the request's callback receives it.
struct Answer {
    ComMessage m{};
    // The size asked for is one more than the body, so an empty body still asks for 1 and not 0.
    // The checks are EXPECT because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    explicit Answer(const std::vector<uint8_t>& body) {
        EXPECT_EQ(0, ComMessage_Initialize(&m, 9, static_cast<int>(body.size()) + 1));
        if (!body.empty()) {
            EXPECT_EQ(0, Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size())));
        }
    }
    ~Answer() { ComMessage_Dispose(&m); }
};

// Lays out an answer as version, result code, URL, a closing zero and 16 bytes per key. The code
// is a signed byte, so -4 travels as 0xFC. Key 0 runs from A0 to AF and key 1 from 10 to 1F, which
// lets a mix-up show in the URLs. With the 30-character URL used below and two keys the body is 2
// + 30 + 1 + 32 = 65 bytes.
std::vector<uint8_t> Body(uint8_t version, int8_t code, const std::string& url, int keys, bool nul = true) {
    std::vector<uint8_t> b{version, static_cast<uint8_t>(code)};
    b.insert(b.end(), url.begin(), url.end());
    if (nul) b.push_back(0);
    for (int k = 0; k < keys; ++k)
        for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(k == 0 ? 0xA0 + i : 0x10 + i));
    return b;
}

}  // namespace

TEST_F(FishFiles, OnePathIsOneRecordWithEveryHandleAndTheTwelfthPathIsRefused) {
    ASSERT_TRUE(WriteFile("a.json", "{}"));
    fishFile& h1 = hs[0];
    fishFile& h2 = hs[1];
    ASSERT_EQ(0, fishClient_OpenFile("a.json", &h1));
    ASSERT_EQ(0, fishClient_OpenFile("a.json", &h2));
    ASSERT_NE(nullptr, h1.file);
    EXPECT_EQ(h1.file, h2.file);
    EXPECT_EQ(1u, g_FishClient->m_Files.count);
    // The record counts its handles separately from the list of files: two openings of one path
    // give one file with two handles.
    EXPECT_EQ(2u, h1.file->m_Handles.count);
    // Present at opening, so it is to be sent at once.
    EXPECT_EQ(fishClientFile_State_Send, h1.file->m_State);
    EXPECT_EQ(2, h1.file->m_Size);

    // The ten paths f0 to f9 take hs[2] to hs[11] and, with a.json, bring the list to 11 records.
    // hs[12] and hs[13] stay free for the refused path and the repeated one.
    fishFile* more = hs + 2;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, fishClient_OpenFile(("f" + std::to_string(i)).c_str(), &more[i]));
    EXPECT_EQ(11u, g_FishClient->m_Files.count);
    fishFile& twelfth = hs[12];
    // The fixture's capture ends here so that the next one holds only what the refused opening
    // prints.
    out.Stop();
    CaptureStdout refused;
    EXPECT_EQ(-1, fishClient_OpenFile("f10", &twelfth));
    const std::string said = refused.Stop();
    // The refusal passes outwards through two layers, each printing its own code: -1 from the
    // inner one, -2 from the one that allocates the record.
    EXPECT_NE(std::string::npos, said.find("fishClientFile_Initialize: -1")) << said;
    EXPECT_NE(std::string::npos, said.find("fishClientFile_InitializePtr: -2")) << said;
    EXPECT_EQ(nullptr, twelfth.file);
    EXPECT_EQ(11u, g_FishClient->m_Files.count);
    // A path that is already listed still opens.
    fishFile& again = hs[13];
    EXPECT_EQ(0, fishClient_OpenFile("f3", &again));
    EXPECT_EQ(more[3].file, again.file);
}

// The limit is inclusive. truncate gives the files their length without writing ten mebibytes,
// which is enough because the opening is judged by size alone here.
TEST_F(FishFiles, TenMebibytesAreTakenOneByteMoreIsRefusedAndNotListed) {
    ASSERT_TRUE(WriteFile("limit", ""));
    ASSERT_EQ(0, truncate("limit", fishClient_MaxFileSize));
    ASSERT_TRUE(WriteFile("over", ""));
    ASSERT_EQ(0, truncate("over", fishClient_MaxFileSize + 1));
    fishFile& a = hs[0];
    fishFile& b = hs[1];
    EXPECT_EQ(0, fishClient_OpenFile("limit", &a));
    ASSERT_NE(nullptr, a.file);
    EXPECT_EQ(fishClient_MaxFileSize, a.file->m_Size);
    EXPECT_EQ(-1, fishClient_OpenFile("over", &b));
    EXPECT_EQ(nullptr, b.file);
    // The handle being null is not enough: a refused record left in the list would use up one of
    // the 11 places and be found by the next opening of that path.
    EXPECT_EQ(nullptr, Record("over"));
    EXPECT_EQ(1u, g_FishClient->m_Files.count);
}

TEST_F(FishFiles, AMissingFileWaitsAndIsSentOnceItAppears) {
    fishFile& h = hs[0];
    ASSERT_EQ(0, fishClient_OpenFile("later.json", &h));
    EXPECT_EQ(fishClientFile_State_NoLocalFile, h.file->m_State);
    // Sending cannot force a missing file: it answers -2 and leaves the state, so only the
    // worker's look at the disk moves the record on.
    EXPECT_EQ(-2, fishClientFile_Send(h.file));
    Pass();
    EXPECT_EQ(fishClientFile_State_NoLocalFile, h.file->m_State);
    ASSERT_TRUE(WriteFile("later.json", "[1]"));
    Pass();
    EXPECT_EQ(fishClientFile_State_Send, h.file->m_State);
    // Without a server session it stays there; nothing is asked.
    for (int i = 0; i < 20; ++i) Pass();
    EXPECT_EQ(fishClientFile_State_Send, h.file->m_State);
}

TEST_F(FishFiles, AReadOnlyFileIsTakenWithItsSize) {
    ASSERT_TRUE(WriteFile("ro.json", "[1,2,3]"));
    ReadOnlyFile ro("ro.json");
    if (!ro.Ok()) GTEST_SKIP() << "no way to make a file read-only here";
    fishFile& h = hs[0];
    ASSERT_EQ(0, fishClient_OpenFile("ro.json", &h));
    // "[1,2,3]" is 7 bytes. Reading the size and content must not depend on being allowed to write
    // the file.
    EXPECT_EQ(7, h.file->m_Size);
    EXPECT_NE(fishClientFile_State_Error, h.file->m_State);
    fishClient_CloseFile(&h);
}

// The result tells the caller what happened: 0 restarted, 1 already on its way, -2 nothing to
// send. Restarting a record in one of the three active states would disturb a request or upload
// that is still running.
TEST_F(FishFiles, SendingAgainRestartsOnlyARecordThatIsNotUnderWay) {
    ASSERT_TRUE(WriteFile("s.json", "{}"));
    fishFile& h = hs[0];
    ASSERT_EQ(0, fishClient_OpenFile("s.json", &h));
    struct Case {
        int state;
        int result;
        int after;
    };
    const Case cases[] = {
        {fishClientFile_State_Send, 1, fishClientFile_State_Send},
        {fishClientFile_State_SendRequested, 1, fishClientFile_State_SendRequested},
        {fishClientFile_State_Sending, 1, fishClientFile_State_Sending},
        {fishClientFile_State_NoLocalFile, -2, fishClientFile_State_NoLocalFile},
        {fishClientFile_State_Done, 0, fishClientFile_State_Send},
        {fishClientFile_State_Error, 0, fishClientFile_State_Send},
        {fishClientFile_State_Failed, 0, fishClientFile_State_Send},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fishClientFile_State_PRI[c.state]);
        // The state is set by hand and no Pass runs between the cases, so the change seen is the
        // work of fishClientFile_Send alone.
        h.file->m_State = c.state;
        EXPECT_EQ(c.result, fishClientFile_Send(h.file));
        EXPECT_EQ(c.after, h.file->m_State);
    }
}

TEST_F(FishFiles, ARecordWithoutHandlesIsDisposedTenSecondsLaterUnlessATransferRuns) {
    ASSERT_TRUE(WriteFile("i.json", "{}"));
    ASSERT_TRUE(WriteFile("j.json", "{}"));
    fishFile& h = hs[0];
    fishFile& k = hs[1];
    ASSERT_EQ(0, fishClient_OpenFile("i.json", &h));
    ASSERT_EQ(0, fishClient_OpenFile("j.json", &k));
    // Kept aside because closing clears the handle's pointer, while the record itself lives on
    // until its time-out.
    fishClientFile* busy = k.file;
    Pass();
    fishClient_CloseFile(&h);
    fishClient_CloseFile(&k);
    EXPECT_EQ(nullptr, h.file);
    // No upload runs; the state alone makes the record count as busy.
    busy->m_State = fishClientFile_State_Sending;
    // 98 steps of 100 ms reach 9.8 s after closing, just short of the 10 s limit. The next four
    // reach 10.2 s, and the record must be gone by then.
    for (int t = 0; t < 9800; t += 100) Pass();
    EXPECT_NE(nullptr, Record("i.json"));
    for (int t = 0; t < 400; t += 100) Pass();
    EXPECT_EQ(nullptr, Record("i.json"));
    // The running upload pushes its record's deadline on instead.
    EXPECT_EQ(busy, Record("j.json"));
    EXPECT_NE(std::string::npos, out.Stop().find("Pushed fishFile timeout 10 seconds forward!"));
    // Attached again, even a finished record stays.
    fishFile& again = hs[13];
    ASSERT_EQ(0, fishClient_OpenFile("j.json", &again));
    busy->m_State = fishClientFile_State_Done;
    // 30 s is three times the time-out, so a record with a handle would have been dropped by now
    // if handles did not hold it.
    for (int t = 0; t < 30000; t += 1000) Pass(1000);
    EXPECT_EQ(busy, Record("j.json"));
    EXPECT_EQ(fishClientFile_State_Done, busy->m_State);
}

TEST_F(FishFiles, TheServersAnswerSetsTheStateKeysAndURL) {
    ASSERT_TRUE(WriteFile("p.json", "{}"));
    fishFile& h = hs[0];
    ASSERT_EQ(0, fishClient_OpenFile("p.json", &h));
    fishClientFile* f = h.file;
    const std::string url = "https://files.example:8443/d/p";
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        int state;
        const char* said;
    };
    // The number of keys depends on the code: 0 asks for an upload and needs both, 1 needs only
    // the read key. The short write key is 15 bytes instead of 16. A null in the last field means
    // that only the state is checked.
    const Case cases[] = {
        {"upload wanted", Body(1, 0, url, 2), fishClientFile_State_SendAccepted, "URL: \"https://files.example:8443/d/p\""},
        {"not needed", Body(1, 1, url, 1), fishClientFile_State_SendNotNeeded, "fishTransfer not neccessary!"},
        {"refused", Body(1, -4, url, 2), fishClientFile_State_Failed,
         "Failed to request a fishTransfer! Server returned errorcode: -4"},
        {"other version", Body(2, 0, url, 2), fishClientFile_State_Failed, nullptr},
        {"empty", {}, fishClientFile_State_Failed, nullptr},
        {"URL without its end", Body(1, 0, url, 0, false), fishClientFile_State_Failed,
         "Failed to read url from fishServer response!"},
        {"no read key", Body(1, 1, url, 0), fishClientFile_State_Failed,
         "Failed to read readKey from fishServer response!"},
        {"short write key", [&] { auto b = Body(1, 0, url, 2); b.pop_back(); return b; }(), fishClientFile_State_Failed,
         "Failed to read writeKey from fishServer response!"},
        {"URL that would split the request line", Body(1, 0, "http://h/a b\r\nX: y", 2), fishClientFile_State_Failed,
         "Failed to read url from fishServer response!"},
        {"URL longer than any request", Body(1, 0, "http://h/" + std::string(2000, 'a'), 2),
         fishClientFile_State_Failed, "Failed to read url from fishServer response!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One record serves all cases, so it is put back to waiting each time; otherwise a Failed
        // left by the case before could pass for this one's result.
        f->m_State = fishClientFile_State_SendRequested;
        Answer a(c.body);
        CaptureStdout said;
        // The callback answers 0 even for a refused or malformed answer. The outcome is in the
        // record's state, not in the return value.
        EXPECT_EQ(0, fishClientFile_req_callback(f, wComTransport_Event_Answer, nullptr, &a.m, 0));
        const std::string text = said.Stop();
        EXPECT_EQ(c.state, f->m_State);
        if (c.said) {
            EXPECT_NE(std::string::npos, text.find(c.said)) << text;
        }
    }
    // The last good answer wanted the content: its keys are the readers' and the writer's.
    Answer good(Body(1, 0, url, 2));
    (void)fishClientFile_req_callback(f, wComTransport_Event_Answer, nullptr, &good.m, 0);
    // The second argument picks the key: 0 gives the read key, 1 the write key, each as 32
    // lower-case hex digits. The record was still Failed from the last case, and the good answer
    // replaces what it held.
    EXPECT_EQ(url + "?key=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", std::string(fishClientFile_GetURL(f, 0)));
    EXPECT_EQ(url + "?key=101112131415161718191a1b1c1d1e1f", std::string(fishClientFile_GetURL(f, 1)));

    // A request that timed out is asked again at once; one that was cancelled waits.
    (void)fishClientFile_req_callback(f, wComTransport_Event_Timeout, nullptr, nullptr, 0);
    EXPECT_EQ(fishClientFile_State_SendTimeout, f->m_State);
    Pass();
    EXPECT_EQ(fishClientFile_State_Send, f->m_State);
    (void)fishClientFile_req_callback(f, wComTransport_Event_Cancelled, nullptr, nullptr, 0);
    // Error is not left by the passing of time, here 1 s in ten runs. It takes a call of
    // fishClientFile_Send, as the table of states above shows.
    EXPECT_EQ(fishClientFile_State_Error, f->m_State);
    for (int i = 0; i < 10; ++i) Pass();
    EXPECT_EQ(fishClientFile_State_Error, f->m_State);
}

// The completion callback is called directly with 0 for success or 1 for failure, so the way from
// Failed through Restart to Send can be timed without any connection.
TEST_F(FishFiles, AFailedTransferIsAskedAgainFiveSecondsLater) {
    ASSERT_TRUE(WriteFile("r.json", "{}"));
    fishFile& h = hs[0];
    ASSERT_EQ(0, fishClient_OpenFile("r.json", &h));
    fishClientFile_UPLOAD_Callback(h.file, 1);
    EXPECT_EQ(fishClientFile_State_Failed, h.file->m_State);
    Pass();
    EXPECT_EQ(fishClientFile_State_Restart, h.file->m_State);
    // The wait begins with the run that set Restart. 48 steps give 4.8 s, still too early; 200 ms
    // more reach 5 s, and the last Pass leaves room for the run that acts on it.
    for (int t = 0; t < 4800; t += 100) Pass();
    EXPECT_EQ(fishClientFile_State_Restart, h.file->m_State);
    Pass(200);
    Pass();
    EXPECT_EQ(fishClientFile_State_Send, h.file->m_State);
    // A completion that is neither success nor failure changes nothing.
    fishClientFile_UPLOAD_Callback(h.file, 7);
    EXPECT_EQ(fishClientFile_State_Send, h.file->m_State);
    fishClientFile_UPLOAD_Callback(h.file, 0);
    // The callback only notes that the bytes went out; the step from Sent to Done belongs to the
    // worker's next run.
    EXPECT_EQ(fishClientFile_State_Sent, h.file->m_State);
    EXPECT_FLOAT_EQ(100.0f, h.file->m_Progress);
    Pass();
    EXPECT_EQ(fishClientFile_State_Done, h.file->m_State);
}
