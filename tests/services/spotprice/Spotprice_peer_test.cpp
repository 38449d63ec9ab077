// The spot-price service against a stand-in of its web service (tests/peers/spotpeer) over HTTPS
// with a CA made in the test: the walk an area write starts, the prices an answer stores, and the
// answers that must store nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <poll.h>
#include <string>

#include "core/Args.h"
#include "network/http/CurlGlobal.h"
#include "tests/network/http/HttpPeer.h"
#include "tests/network/NetworkPeers.h"
#include "tests/services/spotprice/SpotpriceTestUtil.h"

using namespace vz::test;

namespace {

// A day's answer in local time (CET): hour h costs h öre, written as SEK per kWh.
std::string DayAnswer(const char* date) {
    std::string s = "[";
    // Hour h costs h / 100 SEK, so hour 7 is written as 0.07 and is stored as 7 öre. Hour 13
    // breaks the pattern with 1.2345 SEK, which shows that fractions of an öre survive as 123.45.
    for (int h = 0; h < 24; ++h) {
        char e[160];
        // The longest element takes about 132 characters and fits the buffer; snprintf would
        // silently cut a longer one and spoil the JSON. In the last element time_end wraps to hour
        // 00 of the same date.
        std::snprintf(e, sizeof(e),
                      "%s{\"SEK_per_kWh\":%g,\"EUR_per_kWh\":0.1,\"EXR\":11.2,\"time_start\":\"%sT%02d:00:00+01:00\","
                      "\"time_end\":\"%sT%02d:00:00+01:00\"}",
                      h ? "," : "", h == 13 ? 1.2345 : h / 100.0, date, h, date, (h + 1) % 24);
        s += e;
    }
    return s + "]";
}

class SpotpricePeer : public SpotpriceFixture {
  protected:
    // The steps depend on each other: the certificates and www must exist before the peer process
    // is given them, and the port must be chosen before both the command line and SetArgs use it.
    void SetUp() override {
        SpotpriceFixture::SetUp();
        Args_Dispose();
        ASSERT_TRUE(MakeHttpPeerCertificates());
        // The echo runs only if mkdir succeeded, so comparing the output also checks the folder.
        ASSERT_EQ(RunCommand("mkdir -p www && echo ok"), "ok\n");
        ASSERT_EQ(CurlGlobal_Initialize(), 0);
        port = FreePort();
        // exec replaces the shell with Python, so no shell is left between BackgroundProcess and
        // the peer. Both output streams go to peer.out, which the next check prints if the port
        // never opens.
        const std::string cmd = "exec /usr/bin/python3 " +
                                ShellQuote(std::string(SourceDir()) + "/tests/peers/spotpeer/spot_peer.py") +
                                " --port " + std::to_string(port) +
                                " --root www --log requests.log --cert server.crt --key server.key >peer.out 2>&1";
        peer = std::make_unique<BackgroundProcess>(cmd);
        ASSERT_TRUE(WaitForTcpPort(port, 10000)) << ReadFile("peer.out");
        SetArgs("ca.crt");
    }
    // The service goes first, because its clients may still hold curl handles when
    // CurlGlobal_Dispose runs. The base TearDown then calls Spotprice_DisposePtr on the same
    // pointer again, so that function must accept a pointer it has already disposed.
    void TearDown() override {
        {
            CaptureStdout quiet;
            Spotprice_DisposePtr(&service);
        }
        CurlGlobal_Dispose();
        peer.reset();
        Args_Dispose();
        SpotpriceFixture::TearDown();
    }
    // Clearing all arguments first lets a test call this again to swap the CA file without leaving
    // the earlier entry behind. It reads port, so it is of use only after SetUp has picked one.
    void SetArgs(const char* ca) {
        Args_Dispose();
        ASSERT_EQ(Args_Add("ca_bundle", (dir.Path() + "/" + ca).c_str()), 0);
        ASSERT_EQ(Args_Add("spotprice_host", ("localhost:" + std::to_string(port)).c_str()), 0);
    }
    // Sets the area without the reaction that Z2EZ_WriteValue sets off, so the test itself decides
    // when the store is replaced and when a request goes out.
    void SetArea(uint8_t area) {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetUInt8(&v, area);
        (void)Z2EZ_SetValueNoEvent(&service->m_Area, &v);
    }
    // Counts by Price's -1000 marker, so a real price of exactly -1000 would count as missing.
    int StoredHours(uint64_t from, int hours) {
        int n = 0;
        for (int h = 0; h < hours; ++h) n += Price(from + h * kHour) != -1000;
        return n;
    }
    // Drives the worker with the fake clock close to real time: the client's silence time-out
    // runs on the same clock, and a loaded machine must not make the peer look silent.
    bool Drive(const std::function<bool()>& done, int passes = 15000) {
        // Each pass sleeps 1 ms of real time, moves the fake clock by 1 ms and runs the worker
        // once, so the default limit is at least 15 seconds on both clocks.
        for (int i = 0; i < passes; ++i) {
            if (done()) return true;
            poll(nullptr, 0, 1);
            clock.Advance(1);
            uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);
        }
        // The last pass may have met the condition, so it is tested once more before giving up.
        return done();
    }

    std::unique_ptr<BackgroundProcess> peer;
    int port = 0;
};

}  // namespace

TEST_F(SpotpricePeer, AreaWriteReplacesTheStoreAndWalksTodayAndTomorrow) {
    // The request path has a slash after the year, while the peer's file has an underscore there.
    // The SE2 file is a decoy: a request for the wrong area would be answered, and the log check
    // below would reveal it.
    WriteFile("www/2024_01-01_SE3.json", DayAnswer("2024-01-01"));
    WriteFile("www/2024_01-01_SE2.json", DayAnswer("2024-01-01"));
    CaptureStdoutShowOnFailure out;
    Start();
    // A price from before the area change; the answer for SE3 has 5 at this hour, so 99 can't be
    // mistaken for new data.
    Put(kLocalMidnight + 5 * kHour, 99);
    // Area 0 (never written): the first walk asks for nothing.
    ASSERT_TRUE(Drive([&] { return out.Text().find("Spotprice: Finished") != std::string::npos; }));
    EXPECT_FALSE(FileExists("requests.log"));
    EXPECT_NE(out.Text().find("Spotprice: Invalid area (0)\r\n"), std::string::npos);

    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetUInt8(&v, 3);
    const uint8_t writer[16] = {1};
    // Price is read before the worker runs again, so the write itself must have replaced the
    // store.
    ASSERT_EQ(Z2EZ_WriteValue(&service->m_Area, &v, writer, 0), 0);
    EXPECT_EQ(Price(kLocalMidnight + 5 * kHour), -1000);  // the old area's store is gone
    // Waiting for the 24 prices alone would stop too early: the walk must also have ended and the
    // request for tomorrow must have closed its client.
    ASSERT_TRUE(Drive([&] { return StoredHours(kLocalMidnight, 24) == 24 && !service->m_Started && service->m_Clients.count == 0; }));
    EXPECT_NEAR(Price(kLocalMidnight + 13 * kHour), 123.45f, 1e-3);  // 13:00 local, zone suffix ignored
    EXPECT_FLOAT_EQ(Price(kLocalMidnight + 7 * kHour), 7);
    EXPECT_EQ(StoredHours(kLocalMidnight + 24 * kHour, 24), 0);  // tomorrow is not published
    const std::string log = ReadFile("requests.log");
    EXPECT_NE(log.find("/api/v1/prices/2024/01-01_SE3.json\n"), std::string::npos);
    EXPECT_NE(log.find("/api/v1/prices/2024/01-02_SE3.json\n"), std::string::npos);
    EXPECT_EQ(log.find("SE2"), std::string::npos);
    EXPECT_NE(out.Text().find("No remote data for 2024-01-02\r\n"), std::string::npos);

    // The next hour's walk (after the :10 mark) asks for tomorrow again and publishes the price.
    const size_t before = log.size();
    // 02:11 local on the same day. Hour 2 costs 0.02 SEK, so m_Now has to become 2.
    clock.SetWall(kLocalMidnight + 2 * kHour + 11 * 60000);
    ASSERT_TRUE(Drive([&] { return service->m_Now.m_Value.value.f == 2.0f && service->m_Clients.count == 0; }));
    EXPECT_NE(ReadFile("requests.log").substr(before).find("/api/v1/prices/2024/01-02_SE3.json\n"), std::string::npos);
    // Today is already complete in the store, so the second walk adds no request for it.
    EXPECT_EQ(ReadFile("requests.log").substr(before).find("01-01"), std::string::npos);
}

TEST_F(SpotpricePeer, AnswersThatAreCutMalformedOrUnverifiedStoreNothingWrong) {
    const std::string good = "{\"SEK_per_kWh\":0.5,\"time_start\":\"2024-01-01T04:00:00+01:00\"}";
    // A body with cut set is saved under a .cut name for the peer to break off; ca names the file
    // the client is told to trust.
    struct Case {
        const char* name;
        std::string body;
        bool cut;
        const char* ca;
        int stored;         // hours of the day stored afterwards
        const char* printed;
    } cases[] = {
        {"cut off", DayAnswer("2024-01-01"), true, "ca.crt", 0, "HTTPClient response-code: 0\r\n"},
        {"not JSON", "[{\"SEK_per_kWh\":0.5,\"time_start\":\"2024-01-01T04", false, "ca.crt", 0,
         "Spotprice: answer is not a JSON array\r\n"},
        {"an object", good, false, "ca.crt", 0, "Spotprice: answer is not a JSON array\r\n"},
        {"bad elements skipped", "[1,{\"SEK_per_kWh\":\"0.7\",\"time_start\":\"2024-01-01T05:00:00\"}," + good +
                                     ",{\"SEK_per_kWh\":0.9,\"time_start\":\"01.01.2024 06:00\"}"
                                     ",{\"SEK_per_kWh\":1e300,\"time_start\":\"2024-01-01T07:00:00\"}]",
         false, "ca.crt", 1, "Failed to parse time \"01.01.2024 06:00\"\r\n"},
        {"far ahead", "[{\"SEK_per_kWh\":0.5,\"time_start\":\"2999-01-01T04:00:00\"}]", false, "ca.crt", 0,
         "too far ahead"},
        {"unknown CA", DayAnswer("2024-01-01"), false, "otherca.crt", 0, "HTTPClient response-code: 0\r\n"},
    };
    Start();
    SetArea(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Every case starts from an empty store. Otherwise the one price stored by "bad
            // elements skipped" would still be there when "far ahead" expects none.
            CaptureStdout quiet;
            (void)DovivoVE_Delete(service->m_Store);
            DovivoVE_DisposePtr(&service->m_Store);
            ASSERT_EQ(Spotprice_CreateDatabase(service), 0);
        }
        (void)std::remove("www/2024_01-01_SE3.json");
        (void)std::remove("www/2024_01-01_SE3.json.cut");
        // Both names were removed first, so a body left by the previous case can't be served in
        // place of this one.
        WriteFile(c.cut ? "www/2024_01-01_SE3.json.cut" : "www/2024_01-01_SE3.json", c.body);
        SetArgs(c.ca);
        (void)DateTimeMS_SetEpoch(&service->m_Cursor, kLocalMidnight);
        CaptureStdout out;
        // Requests the cursor's day directly, without a walk, so the text and the stored hours
        // come from this single answer.
        ASSERT_EQ(SpotpriceServer_PollCurrent(service), 0);
        ASSERT_TRUE(Drive([&] { return service->m_Clients.count == 0; }));
        const std::string text = out.Stop();
        EXPECT_EQ(StoredHours(kLocalMidnight, 24), c.stored);
        EXPECT_NE(text.find(c.printed), std::string::npos) << text;
        if (c.stored) {
            // 0.5 SEK at 04:00 is 50 öre. Its neighbours in the array fail on type, time format or
            // float range without taking it down with them.
            EXPECT_FLOAT_EQ(Price(kLocalMidnight + 4 * kHour), 50);
        }
    }
}
