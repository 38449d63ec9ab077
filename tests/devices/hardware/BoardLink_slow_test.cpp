// The real program against the board simulator (tests/peers/board_sim) on a pseudo-terminal, in
// real time: what the board sees on its line, and what the program keeps in its board store.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using vz::test::BackgroundProcess;
using vz::test::FileExists;
using vz::test::ReadFile;
using vz::test::RunCommand;
using vz::test::ShellQuote;
using vz::test::TempWorkDir;

namespace {


std::string Simulator() { return std::string(VZ_BINARY_DIR) + "/tests/peers/board_sim/board_sim"; }

// The program with an "eth0" in a network namespace of its own (or this machine's, when it has one).
std::string Program(const std::string& args, std::string* why) {
    // The probe makes the same bridge or veth link in a throwaway namespace with its output
    // dropped, so only the exit status matters. It is zero only where user and network namespaces
    // are allowed and at least one of the two link types can be created.
    const std::string program = ShellQuote(vz::test::ProgramPath());
    int status = -1;
    RunCommand("unshare -rn sh -c 'ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1' "
               ">/dev/null 2>&1",
               &status);
    // Words after the script of sh -c become $0, $1 and so on, so $0 is the quoted program path
    // and $@ holds its arguments. Each exec replaces the process before it, so no shell is left
    // standing between the test and the program.
    if (status == 0)
        return "exec unshare -rn sh -c '(ip link add eth0 type bridge || ip link add eth0 type veth peer name eth1) "
               ">/dev/null 2>&1 && ip link set eth0 address 02:11:22:33:44:55 && exec \"$0\" \"$@\"' " +
               program + " " + args;
    // Without a namespace the program shares the machine's own network, which will do if either
    // interface name exists there.
    RunCommand("ip link show eth0 >/dev/null 2>&1 || ip link show enp3s0 >/dev/null 2>&1", &status);
    if (status == 0) return "exec " + program + " " + args;
    *why = "no network namespace and no eth0/enp3s0 on this machine";
    // An empty command is the signal to skip; callers print the reason left in why.
    return "";
}

// One line of the simulator's log. Index and mode start at -1 because 0 is a real value for both,
// so -1 marks a line without that field.
struct Event {
    uint64_t ms = 0;
    std::string kind, method, value;
    int index = -1, code = 0, bytes = 0, mode = -1;
    std::string body;
};

// Reads the whole log again on each call, so a polling caller gets every event since the start, in
// the order written.
std::vector<Event> Events(const std::string& path) {
    std::vector<Event> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        json_t* j = json_loads(line.c_str(), 0, nullptr);
        // A line that does not parse is passed over. The simulator may still be writing the last
        // line while the test polls, and the next poll then finds it whole.
        if (!j) continue;
        Event e;
        e.ms = static_cast<uint64_t>(json_integer_value(json_object_get(j, "ms")));
        // json_string_value gives NULL for a missing key or a value that is not a string, and a
        // std::string must not be built from NULL, so both cases become "".
        auto text = [&](const char* key) {
            const char* t = json_string_value(json_object_get(j, key));
            return std::string(t ? t : "");
        };
        e.kind = text("kind");
        e.method = text("method");
        e.value = text("value");
        e.body = text("body");
        // json_integer_value gives 0 for a missing key, which would pass for point 0. The type
        // check leaves -1 in place instead.
        if (json_is_integer(json_object_get(j, "index"))) e.index = static_cast<int>(json_integer_value(json_object_get(j, "index")));
        e.code = static_cast<int>(json_integer_value(json_object_get(j, "code")));
        e.bytes = static_cast<int>(json_integer_value(json_object_get(j, "bytes")));
        if (json_is_integer(json_object_get(j, "mode"))) e.mode = static_cast<int>(json_integer_value(json_object_get(j, "mode")));
        out.push_back(e);
        // The texts were copied into the event, so the tree that owned them can go.
        json_decref(j);
    }
    return out;
}

// Polls every 50 ms on the steady clock, so a change of the wall clock neither shortens nor
// stretches the limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look catches a condition that came true during the final sleep.
    return done();
}

// The stream closes on return, which pushes the text out to the file at once. The other process
// can then read it while it keeps running.
void Append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
}

}  // namespace

// Simulator and program run as two processes joined by the terminal at board.tty. The test steers
// them through control.txt and keys.txt and judges them afterwards from sim.log and hardware.dat.
TEST(BoardLinkProgram, TheBoardSeesDeviceThenPeripheralsThenValuesEveryTenSeconds) {
    TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile(
        "board.json",
        "{\"settings\": {\"saveTime\": 1700000000000, \"release\": \"develop\"}, \"records\": ["
        "{\"saveTime\": 1700000000000, \"type\": 2, \"channel\": 0, \"direction\": 1, \"name\": \"DI0\","
        " \"data\": \"0100" + std::string(64, '0') + "\"},"
        "{\"saveTime\": 1700000000000, \"type\": 3, \"channel\": 0, \"direction\": 2, \"name\": \"DO0\","
        " \"data\": \"0100" + std::string(64, '0') + "\"},"
        "{\"saveTime\": 1700000000000, \"type\": 5, \"channel\": 0, \"direction\": 1, \"name\": \"AIN0\","
        " \"data\": \"0101000000010000000200000003\"}]}"));
    // Both files must exist before the processes start: the shell could not redirect the program's
    // input from a missing keys.txt, and later lines are appended to them.
    ASSERT_TRUE(vz::test::WriteFile("control.txt", ""));
    ASSERT_TRUE(vz::test::WriteFile("keys.txt", ""));
    const std::string link = dir.Path() + "/board.tty";
    BackgroundProcess sim("exec " + ShellQuote(Simulator()) + " " + ShellQuote(link) +
                          " board.json sim.log control.txt 90 > sim.out 2>&1");
    // The link appears once the simulator has its terminal ready. The program is started after
    // that, so it has a port to open.
    ASSERT_TRUE(WaitFor([&] { return FileExists(link); }, 5000ms)) << ReadFile("sim.out");

    std::string why;
    const std::string command = Program("board_serial=" + ShellQuote(link) + " ntp_server=", &why);
    if (command.empty()) GTEST_SKIP() << why;
    BackgroundProcess program(command + " < keys.txt > program.out 2>&1");

    // Synchronised: every record asked for once.
    ASSERT_TRUE(WaitFor(
        [] {
            int asked = 0;
            for (const Event& e : Events("sim.log")) asked += e.method == "Peripheral" ? 1 : 0;
            return asked >= 3;
        },
        30000ms))
        << ReadFile("program.out");
    // An input value from the board comes back in the controller's rotation.
    Append("control.txt", "value 0 BOOL(True)\n");
    // Three rotations of every value, and the input back among them.
    ASSERT_TRUE(WaitFor(
        [] {
            // Looking up an index not seen yet adds it with count 0, so the test below is false
            // until all three points have been sent.
            std::map<int, int> sent;
            bool echoed = false;
            for (const Event& e : Events("sim.log")) {
                if (e.kind != "value") continue;
                ++sent[e.index];
                echoed = echoed || (e.index == 0 && e.value == "BOOL(True)");
            }
            // Four sendings have three gaps between them, one more than the two regular gaps asked
            // for further down.
            return echoed && sent[0] >= 4 && sent[1] >= 4 && sent[2] >= 4;
        },
        120000ms))
        << ReadFile("program.out");
    // The program's standard input is this file, so the added q reaches it as a key press. The
    // store is read only after the program has ended, when nothing writes to it any more.
    Append("keys.txt", "q");
    ASSERT_TRUE(WaitFor([&] { return !program.Running(); }, 20000ms)) << ReadFile("program.out");

    const std::vector<Event> events = Events("sim.log");
    std::vector<Event> requests;
    std::map<int, std::vector<Event>> values;
    for (const Event& e : events) {
        if (e.kind == "request") requests.push_back(e);
        if (e.kind == "value") values[e.index].push_back(e);
    }
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ("Device", requests[0].method) << "first the settings record";
    EXPECT_EQ(32, requests[0].bytes);
    EXPECT_EQ("04", requests[0].body.substr(0, 2)) << "version 4";
    EXPECT_EQ(3, requests[0].code) << "the board's count differs from a new controller's";
    // The first four hex digits of a request body are the record's index: "0002" gives 2.
    std::vector<int> asked;
    for (const Event& r : requests)
        if (r.method == "Peripheral") asked.push_back(std::stoi(r.body.substr(0, 4), nullptr, 16));
    // The order of the requests is left open. Comparing the sorted list with the exact one still
    // catches an index that is missing, repeated or unknown.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), asked) << "one request per record";

    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        // A point that was never sent yields an empty list here, which the size check turns into a
        // failure.
        const auto& v = values[index];
        ASSERT_GE(v.size(), 3u);
        int regular = 0;
        // Each gap falls into one of three classes. 10020 ms counts as regular; 3000 ms is allowed
        // but not counted, since a value may also go out between rotations; 13000 ms is above the
        // window and fails.
        for (size_t k = 1; k < v.size(); ++k) {
            const uint64_t gap = v[k].ms - v[k - 1].ms;
            // The program's own clock keeps 10 s; what a busy machine adds is its delay in running
            // the program, which comes on top of it and is never taken back.
            if (gap >= 9500 && gap <= 12500) ++regular;
            else EXPECT_LT(gap, 9500u) << "a value is sent again within a rotation, never late";
        }
        EXPECT_GE(regular, 2) << "every 10 s, not sooner than 9.5 s";
    }
    bool echoed = false;
    for (const Event& e : values[0]) echoed = echoed || e.value == "BOOL(True)";
    EXPECT_TRUE(echoed) << "the input the board sent comes back";

    // The program's store holds the board's records.
    int status = -1;
    const std::string script = std::string(vz::test::SourceDir()) + "/tests/peers/hwfs_decode/hwfs_decode.py";
    const std::string image = RunCommand("/usr/bin/python3 " + ShellQuote(script) + " decode hardware.dat", &status);
    ASSERT_EQ(0, status) << image;
    json_t* j = json_loads(image.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, j);
    // The record's position in board.json names its file, so AIN0, third in the list, is 2.pio.
    const char* ain = json_string_value(json_object_get(json_object_get(j, "files"), "/PIO/2.pio"));
    ASSERT_NE(nullptr, ain) << image;
    // After the leading 02 come the save time 1700000000000 as eight bytes, high byte first
    // (0000018bcfe56800), then type 05, channel 00 and direction 01. The name follows with its
    // closing zero byte, then the data as given in board.json.
    EXPECT_EQ("020000018bcfe5680005000100" + std::string("41494e3000") + "0101000000010000000200000003", ain);
    // ain points into this tree, so the tree is released only after the comparison.
    json_decref(j);
}

// Checks the path from a board input through a logic program to a board output. Points are
// numbered by their place in board.json: DI0 is 0, DO0 is 1, AIN0 is 2 and AO1 is 3.
TEST(BoardLinkProgram, AProgramCopiesAnInputToAnOutputAndShowsThePt1000Temperature) {
    TempWorkDir dir;
    const std::string zeros32 = std::string(64, '0');
    ASSERT_TRUE(vz::test::WriteFile(
        "board.json",
        "{\"settings\": {\"saveTime\": 1700000000000}, \"records\": ["
        "{\"saveTime\": 1700000000000, \"type\": 2, \"channel\": 0, \"direction\": 1, \"name\": \"DI0\", \"data\": \"0100" +
            zeros32 + "\"},"
            "{\"saveTime\": 1700000000000, \"type\": 3, \"channel\": 0, \"direction\": 2, \"name\": \"DO0\", \"data\": \"0100" +
            zeros32 + "\"},"
            "{\"saveTime\": 1700000000000, \"type\": 5, \"channel\": 0, \"direction\": 1, \"name\": \"AIN0\","
            " \"data\": \"0100000000000000000000000000\"},"
            "{\"saveTime\": 1700000000000, \"type\": 6, \"channel\": 1, \"direction\": 2, \"name\": \"AO1\","
            " \"data\": \"01000000000000000000000000\"}]}"));
    // The program: DigitalInput 0 into DigitalOutput 0; AnalogInput 0 (Pt1000) into AnalogOutput 1,
    // through which the board sees the temperature.
    constexpr char kUuid[] = "0a1b2c3d-0000-4000-8000-0000000b0a2d";
    // mkdir makes one level at a time, so the parent comes first. The logic file is in place
    // before the program starts.
    ASSERT_EQ(0, mkdir("Logics", 0777));
    ASSERT_EQ(0, mkdir("Logics/apps", 0777));
    ASSERT_TRUE(vz::test::WriteFile(
        std::string("Logics/apps/") + kUuid + ".wlogic",
        std::string(R"({"version": 4, "hash": {"t": 0, "h": "", "s": true}, "file": {"uuid": ")") + kUuid +
            R"(", "name": "Board", "block": [)"
            R"({"id": 1, "type": 101, "uuid": "00000000-0000-4000-8000-000000000001", "constant": {"Channel": 0}},)"
            R"({"id": 2, "type": 103, "uuid": "00000000-0000-4000-8000-000000000002", "constant": {"Channel": 0},)"
            R"( "input": [{"type": "BOOL", "name": "Input", "output": "Output", "block": 1}]},)"
            R"({"id": 3, "type": 102, "uuid": "00000000-0000-4000-8000-000000000003",)"
            R"( "constant": {"Channel": 0, "SensorType": 3}},)"
            R"({"id": 4, "type": 104, "uuid": "00000000-0000-4000-8000-000000000004", "constant": {"Channel": 1},)"
            R"( "input": [{"type": "DEC", "name": "Input", "output": "Output", "block": 3}]}]}})"));
    ASSERT_TRUE(vz::test::WriteFile("control.txt", ""));
    ASSERT_TRUE(vz::test::WriteFile("keys.txt", ""));
    const std::string link = dir.Path() + "/board.tty";
    BackgroundProcess sim("exec " + ShellQuote(Simulator()) + " " + ShellQuote(link) +
                          " board.json sim.log control.txt 90 > sim.out 2>&1");
    ASSERT_TRUE(WaitFor([&] { return FileExists(link); }, 5000ms)) << ReadFile("sim.out");
    std::string why;
    const std::string command = Program("board_serial=" + ShellQuote(link) + " ntp_server=", &why);
    if (command.empty()) GTEST_SKIP() << why;
    BackgroundProcess program(command + " < keys.txt > program.out 2>&1");

    // The last value the board received for a point, and whether it is `want`.
    auto last = [](int index) {
        // Later matches overwrite earlier ones, so the newest value wins; "" means that nothing
        // has been sent for the point yet.
        std::string value;
        for (const Event& e : Events("sim.log"))
            if (e.kind == "value" && e.index == index) value = e.value;
        return value;
    };
    auto number = [](const std::string& text) {
        // atof stops at the closing bracket, so "FLOAT(50.0)" gives 50. Text without a bracket
        // gives NAN, which fails every comparison; a point not yet sent therefore cannot pass for
        // the expected 0.0.
        const size_t open = text.find('(');
        return open == std::string::npos ? NAN : std::atof(text.c_str() + open + 1);
    };
    // The analog input's block tells the board its measurement mode (1 for a Pt1000).
    ASSERT_TRUE(WaitFor(
        [] {
            for (const Event& e : Events("sim.log"))
                if (e.kind == "record" && e.index == 2 && e.mode == 1) return true;
            return false;
        },
        30000ms))
        << ReadFile("program.out").substr(0, 20000);

    // Steps for the same output expect different values in turn, so a value left from the step
    // before cannot satisfy the next. A Pt1000 has 1000 ohms at 0 degrees and about 1194 at 50. At
    // -50 it still has about 803, so the -50.0 expected for 700 is a lower limit, not a converted
    // temperature.
    const struct {
        const char* send;  // control line
        int index;         // the output the board watches
        double value;      // what it must see there
    } steps[] = {
        {"value 0 BOOL(True)\n", 1, 1.0},
        {"value 2 FLOAT(1194.0)\n", 3, 50.0},
        {"value 0 BOOL(False)\n", 1, 0.0},
        {"value 2 FLOAT(700.0)\n", 3, -50.0},
        {"value 2 FLOAT(1000.0)\n", 3, 0.0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.send);
        Append("control.txt", s.send);
        // Five seconds is less than the ten-second rotation, so an output sent only when its turn
        // comes could miss the limit.
        const bool seen = WaitFor(
            [&] {
                const std::string v = last(s.index);
                // A digital output is compared as text, an analog one as a number within 0.01,
                // because the conversion does not land exactly on 50.
                if (s.index == 1) return v == (s.value == 1.0 ? "BOOL(True)" : "BOOL(False)");
                return std::fabs(number(v) - s.value) < 0.01;
            },
            5000ms);
        EXPECT_TRUE(seen) << last(s.index) << "\n" << ReadFile("sim.log").substr(0, 4000);
    }
    Append("keys.txt", "q");
    EXPECT_TRUE(WaitFor([&] { return !program.Running(); }, 20000ms)) << ReadFile("program.out");
}
