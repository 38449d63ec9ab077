// The RuzazOdu device network against a simulated device on a pseudo-terminal pair: binding,
// the device files, heartbeats, peripheral values both ways and their rates, a device that goes
// silent, start from the stored files, and the damaged files kept aside.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/types/uuid.h"
#include "core/util/Folder.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualPoint.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSession.h"
#include "tests/devices/ruzazodu/RuzazOduTestUtil.h"

using namespace vz::test;

namespace {

// The file and virtual device of a device are named by the uuid of its address text.
std::string NameOf(const ComValue& address) {
    // The hash runs over the text form of the address, such as MAC(02525a000001), so one address
    // gives the same name on every run and a test can work out a path that the network chose by
    // itself.
    uuid id;
    uuid_GenerateHash(&id, TextOf(address).c_str());
    return id.text;
}

std::string FileOf(const ComValue& address) { return std::string("RuzazOdu/") + NameOf(address) + ".json"; }

std::vector<uint8_t> BindAnswer(int8_t code) {
    // The expected answer is 19 bytes long: a leading 1, the result code, the UUID type tag and
    // the 16 raw bytes of the controller's network.
    std::vector<uint8_t> o{1, static_cast<uint8_t>(code), ComValue_Type_UUID};
    const ComValue net = UUIDValue(kNetworkText);
    o.insert(o.end(), net.value.uuid, net.value.uuid + 16);
    return o;
}

// Writes the value into the peripheral's input point as a wire from another point would. The
// point starts as BOOL(False) whatever the peripheral holds, so a false is only news after a true.
void WritePoint(RuzazOduLine& line, RuzazOduPeripheral* p, bool on) {
    if (on == false) {
        // The pass between the two writes gives the network a turn to see the true before the
        // false replaces it in the point. An ASSERT in here leaves only this helper, so the
        // calling test goes on after a failure.
        const ComValue first = BoolOf(true);
        ASSERT_EQ(0, VirtualPoint_ReceivedValue(p->m_Point, &first));
        line.Pass();
    }
    const ComValue v = BoolOf(on);
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(p->m_Point, &v));
}

// The gaps between the controller's sends of one peripheral.
std::vector<uint64_t> Gaps(const std::vector<SimReceived>& sends) {
    std::vector<uint64_t> gaps;
    // Starting at 1 pairs each send with the one before it: sends at 1000, 2000 and 3500 give 1000
    // and 1500, and fewer than two sends give an empty list.
    for (size_t i = 1; i < sends.size(); ++i) gaps.push_back(sends[i].at - sends[i - 1].at);
    return gaps;
}

// Lists the regular files at every depth below the folder, whatever their ending. The paths begin
// with "./" and come sorted, so a comparison does not depend on the order in which the file system
// returns them.
std::vector<std::string> JsonFiles(const std::string& folder) {
    std::vector<std::string> out;
    const std::string list = RunCommand("cd " + ShellQuote(folder) + " && find . -type f | sort");
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find('\n', at);
        // A last line without a newline makes end npos, and substr then cuts at the end of the
        // text. With the usual closing newline, at reaches the size and the loop stops without
        // adding an empty entry.
        out.push_back(list.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

}  // namespace

// The first bind is checked in four places that have to agree: the answer on the wire, the
// device's settings, its file and its virtual device. The second bind then has to leave all the
// counts and the file text alone.
TEST(RuzazOdu, ABindMakesTheDeviceWithItsFileAndVirtualDeviceAndASecondBindMakesNothing) {
    RuzazOduLine line;
    ASSERT_TRUE(line.pty.Ok());
    ASSERT_EQ(0, line.Start());
    ASSERT_TRUE(line.Bind());
    const SimAnswer& first = *line.sim.answers.back();
    EXPECT_EQ(BindAnswer(0), first.body) << HexBytes(first.body);
    ASSERT_EQ(1u, line.net->m_Devices.count);
    RuzazOduDevice* d = line.Device();
    EXPECT_EQ(RuzazOduDevice_Type_Master, d->m_Settings.type);
    EXPECT_EQ("MAC(02525a000001)", TextOf(d->m_Settings.remote));
    EXPECT_EQ("STRING(Lamp)", TextOf(d->m_Settings.function));
    EXPECT_EQ("UI8(3)", TextOf(d->m_Settings.channel));
    // The device now talks to the controller by its ID and on its network.
    ComValue own;
    // A result above zero is the success of this call, where the calls around it report success
    // with 0.
    ASSERT_GT(ComID_ToComValue(&g_RoreRava.deviceID, &own), 0);
    EXPECT_EQ(TextOf(own), TextOf(line.sim.controller));
    EXPECT_EQ(TextOf(UUIDValue(kNetworkText)), TextOf(line.sim.network));

    const std::string file = FileOf(line.sim.address);
    EXPECT_EQ(file, d->m_Path.text);
    // The whole text is compared, so tabs, key order and the missing final newline are part of the
    // file format. The peripherals list is empty because the device has not named one yet.
    EXPECT_EQ(
        "{\n\t\"version\": 1,\n\t\"function\": \"STRING(Lamp)\",\n\t\"channel\": \"UI8(3)\",\n\t\"power\": 0,\n"
        "\t\"remote\": \"MAC(02525a000001)\",\n\t\"peripherals\": []\n}",
        ReadFile(file));

    VirtualDevice* vd = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByID(g_VirtualManager, NameOf(line.sim.address).c_str(), &vd));
    // Pointers are compared: the manager and the device must hold the very same object, found
    // under the uuid that also names the file.
    EXPECT_EQ(d->m_VirtualDevice, vd);
    EXPECT_STREQ("device", json_string_value(json_object_get(vd->record, "type")));
    EXPECT_STREQ("STRING(Lamp)", json_string_value(json_object_get(vd->record, "model")));
    EXPECT_STREQ("MAC(02525a000001)", json_string_value(json_object_get(vd->record, "name")));

    // Bound already: answered with code 1, nothing new is made and the file stays as it was.
    const std::string before = ReadFile(file);
    ASSERT_TRUE(line.Bind());
    EXPECT_EQ(BindAnswer(1), line.sim.answers.back()->body);
    EXPECT_EQ(1u, line.net->m_Devices.count);
    // Counted over the whole manager, so a second virtual device made under some other name would
    // show up as well.
    EXPECT_EQ(1u, g_VirtualManager->devices.count);
    EXPECT_EQ(before, ReadFile(file));
}

TEST(RuzazOdu, ABindThatCannotBeReadIsNotAnsweredAndMakesNothing) {
    // A readable body is a 1 followed by the function and the channel, each as a type byte with
    // its value. The cases break off or go wrong at successive points of that sequence.
    const std::vector<std::vector<uint8_t>> bodies = {
        {},
        {1},
        {1, ComValue_Type_STRING, 'L', 'a'},            // a text without its end
        std::vector<uint8_t>{1, ComValue_Type_UI8, 3},  // no channel
        {1, 0x7F},                                      // no such value type
    };
    RuzazOduLine line;
    ASSERT_EQ(0, line.Start());
    for (const auto& body : bodies) {
        SimAnswer* a = line.sim.Bind(&body);
        ASSERT_NE(nullptr, a);
        // The exchange has to be finished before its answered flag is read, since a false just
        // after sending would prove nothing.
        ASSERT_TRUE(line.RunUntil([a] { return a->finished; }, 5000)) << HexBytes(body);
        EXPECT_FALSE(a->answered) << HexBytes(body);
    }
    EXPECT_EQ(0u, line.net->m_Devices.count);
    EXPECT_EQ(std::vector<std::string>{}, JsonFiles("RuzazOdu"));
    // A readable one still binds afterwards.
    ASSERT_TRUE(line.Bind());
    EXPECT_EQ(1u, line.net->m_Devices.count);
}

TEST(RuzazOdu, HeartbeatsAreNotedAndARequestIsAnswered) {
    struct Case {
        uint32_t type;
        bool answered;
    };
    // Type 8 expects an answer and type 5 does not. Each case builds its own line and device,
    // because m_LastHeartbeat is 0 only until the first heartbeat is heard.
    for (const Case c : {Case{8, true}, Case{5, false}}) {
        RuzazOduLine line;
        ASSERT_EQ(0, line.Start());
        ASSERT_TRUE(line.Bind());
        RuzazOduDevice* d = line.Device();
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(0u, d->m_LastHeartbeat);
        line.Run(500);
        const uint64_t sentAt = line.clock.Monotonic();
        SimAnswer* a = line.sim.Heartbeat(c.type);
        ASSERT_NE(nullptr, a);
        ASSERT_TRUE(line.RunUntil([d] { return d->m_LastHeartbeat != 0; }, 2000)) << c.type;
        EXPECT_GE(d->m_LastHeartbeat, sentAt);
        // The stamp is the controller's clock in milliseconds at the time of hearing. With a
        // heartbeat sent at 700, any stamp from 700 to 800 passes.
        EXPECT_LE(d->m_LastHeartbeat, sentAt + 100);
        if (c.answered) {
            ASSERT_TRUE(line.RunUntil([a] { return a->answered; }, 2000));
            EXPECT_EQ(std::vector<uint8_t>{1}, a->body);
        } else {
            // An answer that must not come can only be shown by waiting; the line runs on for 1.5
            // s before the flag is read.
            line.Run(1500);
            EXPECT_FALSE(a->answered);
        }
    }
}

// One switch is followed through its whole life: named by the device, stored, confirmed, changed
// from the controller's side, agreed and quiet. Every stage builds on the state left by the one
// before, so the order of the blocks matters.
TEST(RuzazOdu, PeripheralValuesTravelBothWaysAndANewOneIsWrittenAtOnce) {
    RuzazOduLine line;
    ASSERT_EQ(0, line.Start());
    ASSERT_TRUE(line.Bind());
    SimPeripheral& sw = line.sim.peripherals[kSwitch];
    uuid id;
    ASSERT_EQ(0, uuid_Parse(&id, kSwitch));
    // The message carries the id as 16 raw bytes, while the tests look peripherals up by its text,
    // so both forms are needed.
    std::memcpy(sw.id, id.data, 16);
    sw.local = BoolOf(true);
    // A cleared remote means that the device has not heard the controller's value yet. With
    // follows set, the simulated device takes over the value it is sent and reports it back.
    ComValue_Clear(&sw.remote);
    sw.follows = true;

    // The device names a peripheral the controller does not know: it is made, takes the
    // device's value as its own and the file is written at once.
    ASSERT_TRUE(line.sim.SendPeripheral(kSwitch));
    ASSERT_TRUE(line.RunUntil([&] { return line.Peripheral(kSwitch) != nullptr; }, 2000));
    RuzazOduPeripheral* p = line.Peripheral(kSwitch);
    // The peripheral can be found as soon as it is made; a few more passes let its values and the
    // file settle before they are checked.
    line.Run(50);
    EXPECT_EQ("BOOL(True)", TextOf(p->m_Local));
    EXPECT_EQ("BOOL(True)", TextOf(p->m_Remote));
    json_t* doc = LoadDocument(FileOf(line.sim.address));
    ASSERT_NE(nullptr, doc);
    // The jansson getters only lend their result and hand a NULL on, so a missing array ends as a
    // failed comparison. The entry is valid only until doc is released.
    json_t* entry = json_array_get(json_object_get(doc, "peripherals"), 0);
    EXPECT_STREQ(kSwitch, json_string_value(json_object_get(entry, "id")));
    EXPECT_STREQ("BOOL(True)", json_string_value(json_object_get(entry, "local")));
    json_decref(doc);

    // The controller answers with its pair: the device learns that its value arrived.
    ASSERT_TRUE(line.RunUntil([&] { return !line.sim.ReceivedFor(kSwitch).empty(); }, 2000));
    SimReceived back = line.sim.ReceivedFor(kSwitch).back();
    EXPECT_EQ(5u, back.type);
    // In a message, local is the sender's own value and remote is what it last heard from the
    // other side. Both being true here tells the device that its value got through.
    EXPECT_EQ("BOOL(True)", TextOf(back.local));
    EXPECT_EQ("BOOL(True)", TextOf(back.remote));

    // A writable peripheral has the device's input point: what is written there goes to the device.
    ASSERT_NE(nullptr, p->m_Point);
    // The direction is seen from the virtual device: the point takes values in, although it
    // carries the name Output.
    EXPECT_EQ(VirtualPoint_Input, p->m_Point->direction);
    EXPECT_EQ(ComValue_Type_BOOL, p->m_Point->value.type);
    EXPECT_STREQ("Output", p->m_Point->name.text);
    WritePoint(line, p, false);
    // Counted after WritePoint, whose own pass may already have brought a message, so that only a
    // later one ends the wait.
    const size_t heard = line.sim.ReceivedFor(kSwitch).size();
    ASSERT_TRUE(line.RunUntil([&] { return line.sim.ReceivedFor(kSwitch).size() > heard; }, 1500));
    back = line.sim.ReceivedFor(kSwitch).back();
    EXPECT_EQ("BOOL(False)", TextOf(back.local));
    // The device follows and reports it back: both sides hold the new value.
    ASSERT_TRUE(line.RunUntil([&] { return TextOf(p->m_Remote) == "BOOL(False)"; }, 2000));
    EXPECT_EQ("BOOL(False)", TextOf(line.sim.peripherals[kSwitch].local));
    EXPECT_EQ("BOOL(False)", TextOf(p->m_Local));
    // Agreed: after the confirmation still under way, the line goes quiet.
    line.Run(1500);
    EXPECT_EQ(0, p->m_Changed);
    const size_t agreed = line.sim.ReceivedFor(kSwitch).size();
    // The 30 s stay below the minute after which agreed values are repeated, so not even a single
    // message is allowed in this window.
    line.Run(30000, 50);
    EXPECT_EQ(agreed, line.sim.ReceivedFor(kSwitch).size());

    // A second peripheral of the device: made as well, without a point of its own.
    ASSERT_TRUE(line.sim.SetLocal(kLamp, BoolOf(true)));
    ASSERT_TRUE(line.RunUntil([&] { return line.Peripheral(kLamp) != nullptr; }, 2000));
    EXPECT_EQ(nullptr, line.Peripheral(kLamp)->m_Point);
    // The count stays at one, the switch's point, which shows that the lamp was made without
    // adding any to the virtual device.
    EXPECT_EQ(1u, line.Device()->m_VirtualDevice->points.count);
    EXPECT_EQ(line.Peripheral(kLamp), RuzazOdu_GetPeripheral(line.net, kLamp));
    doc = LoadDocument(FileOf(line.sim.address));
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(2u, json_array_size(json_object_get(doc, "peripherals")));
    json_decref(doc);
}

TEST(RuzazOdu, AMessageOfTheWrongFormMakesNoPeripheral) {
    uuid id;
    ASSERT_EQ(0, uuid_Parse(&id, kSwitch));
    const ComValue on = BoolOf(true);
    // Each bad body is a copy of this good one with a single fault: another byte 0, a zero in byte
    // 17 (just past the leading byte and the 16 of the id), the last byte cut off, or a broken
    // text as value.
    std::vector<uint8_t> good = SimPeripheralBody(id.data, on, on);
    std::vector<uint8_t> version2 = good;
    version2[0] = 2;
    std::vector<uint8_t> flags = good;
    flags[17] = 0;
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    // The byte C3 opens a two-byte UTF-8 sequence whose second byte never comes.
    std::vector<uint8_t> text = SimPeripheralBody(id.data, StringValue("\xC3"), on);  // not a UTF-8 text
    RuzazOduLine line;
    ASSERT_EQ(0, line.Start());
    ASSERT_TRUE(line.Bind());
    for (const auto& body : {version2, flags, cut, text, std::vector<uint8_t>(good.begin(), good.begin() + 10)})
        ASSERT_TRUE(line.sim.SendRaw("Peripheral", 5, body));
    // A second of passes lets all five messages be handled before the count is read, otherwise a
    // zero could just mean that nothing had arrived yet.
    line.Run(1000);
    EXPECT_EQ(0u, line.Device()->m_Peripherals.count);
    // The counter-check: the unchanged body does make the peripheral, so the five before it were
    // turned down for their form and not because the line was down.
    ASSERT_TRUE(line.sim.SendRaw("Peripheral", 5, good));
    ASSERT_TRUE(line.RunUntil([&] { return line.Peripheral(kSwitch) != nullptr; }, 1000));
}

TEST(RuzazOdu, AgreedValuesAreSentOnceAMinuteAndDifferingOnesEverySecond) {
    struct Case {
        const char* local;
        const char* remote;
        uint64_t gap;
    };
    // A remote of NONE() counts as differing, because the controller cannot know that the device
    // holds its value. It is therefore offered at the fast rate, just like a remote that is
    // plainly different.
    for (const Case c : {Case{"BOOL(True)", "BOOL(True)", 60000}, Case{"BOOL(True)", "BOOL(False)", 1000},
                         Case{"BOOL(True)", "NONE()", 1000}}) {
        RuzazOduLine line;
        // The folder and the file have to exist before Start, which reads the stored devices. The
        // name known.json shows that a stored file need not be named by the hash of its address.
        ASSERT_EQ(0, Folder_Create("RuzazOdu"));
        // The device is bound already; it does not know the peripheral, so it never answers.
        ASSERT_TRUE(WriteFile("RuzazOdu/known.json",
                              DeviceFile(TextOf(line.sim.address), PeripheralEntry(kSwitch, c.local, c.remote))));
        ASSERT_EQ(0, line.Start());
        ASSERT_EQ(1u, line.net->m_Devices.count);
        // Over 150 s the integer division allows 2 to 3 sends at a gap of 60000 and 150 to 151 at
        // a gap of 1000. The extra one covers a send right at the start.
        constexpr uint64_t kWindow = 150000;
        line.Run(kWindow, 20);
        const std::vector<SimReceived> sends = line.sim.ReceivedFor(kSwitch);
        // Measured where the device hears them: a frame may wait a few passes for the line.
        EXPECT_GE(sends.size(), kWindow / c.gap) << c.remote;
        EXPECT_LE(sends.size(), kWindow / c.gap + 1) << c.remote;
        for (uint64_t gap : Gaps(sends)) {
            // The tolerance is 150 ms each way, so a gap of 1000 may be heard as 850 to 1150. It
            // is added on both sides because the values are unsigned and a subtraction could wrap.
            EXPECT_GE(gap + 150, c.gap) << c.remote;
            EXPECT_LE(gap, c.gap + 150) << c.remote;
        }
    }
}

TEST(RuzazOdu, ADeviceThatGoesSilentIsOfferedItsValueOnAndCatchesUpWhenBack) {
    RuzazOduLine line;
    ASSERT_EQ(0, line.Start());
    ASSERT_TRUE(line.Bind());
    SimPeripheral& sw = line.sim.peripherals[kSwitch];
    uuid id;
    ASSERT_EQ(0, uuid_Parse(&id, kSwitch));
    std::memcpy(sw.id, id.data, 16);
    sw.local = BoolOf(true);
    ComValue_Clear(&sw.remote);
    sw.follows = true;
    ASSERT_TRUE(line.sim.SendPeripheral(kSwitch));
    ASSERT_TRUE(line.RunUntil([&] { return line.Peripheral(kSwitch) != nullptr; }, 2000));
    RuzazOduPeripheral* p = line.Peripheral(kSwitch);
    ASSERT_TRUE(line.sim.Heartbeat(5));
    ASSERT_TRUE(line.RunUntil([&] { return line.Device()->m_LastHeartbeat != 0; }, 2000));
    const uint64_t heartbeat = line.Device()->m_LastHeartbeat;

    // The device falls silent while the controller's value changes.
    line.silent = true;
    WritePoint(line, p, false);
    uint32_t most = 0;
    uint64_t lastSend = p->m_LastSend;
    int sends = 0;
    // Each pass moves the time on by 10 ms, so 2000 of them make up the 20 s.
    for (int i = 0; i < 2000; ++i) {  // 20 s
        line.Pass();
        most = std::max(most, line.net->m_Transport.m_Queue.count);
        // Sends are counted on the controller's side by watching m_LastSend change, since the
        // silent device hears none of them. Looking after every pass is needed to miss none of
        // them.
        if (p->m_LastSend != lastSend) {
            lastSend = p->m_LastSend;
            ++sends;
        }
    }
    EXPECT_EQ("BOOL(False)", TextOf(p->m_Local));
    EXPECT_EQ("BOOL(True)", TextOf(p->m_Remote)) << "nothing heard meanwhile";
    // One offer a second over 20 s makes 20; one more or less depends on where the first falls
    // within its second.
    EXPECT_GE(sends, 19) << "offered every second";
    EXPECT_LE(sends, 21);
    // The peak is taken after every pass and not just at the end, so a queue that grew and drained
    // again would be noticed too.
    EXPECT_LE(most, 4u) << "what goes unanswered does not pile up";
    EXPECT_EQ(heartbeat, line.Device()->m_LastHeartbeat);

    // Back on the line: the device takes the value and says so.
    line.silent = false;
    ASSERT_TRUE(line.RunUntil([&] { return TextOf(p->m_Remote) == "BOOL(False)"; }, 15000));
    EXPECT_EQ("BOOL(False)", TextOf(line.sim.peripherals[kSwitch].local));
    ASSERT_TRUE(line.sim.Heartbeat(5));
    // The test is for a value other than the remembered one, as the stamp is no longer 0 from the
    // first heartbeat on.
    ASSERT_TRUE(line.RunUntil([&] { return line.Device()->m_LastHeartbeat != heartbeat; }, 2000));
}

TEST(RuzazOdu, StartMakesADeviceOfEveryGoodFileAndKeepsDamagedOnesAsBad) {
    RuzazOduLine line;
    ASSERT_EQ(0, Folder_CreateRecursive("RuzazOdu/sub/deeper"));
    // Four entries of which two count: the third has no id, and the last repeats the switch with a
    // local of False. The switch must still hold True after loading, which shows that the first
    // entry wins.
    const std::string good = DeviceFile(
        "MAC(02525a000001)", PeripheralEntry(kSwitch, "BOOL(True)", "BOOL(False)") + ", " +
                                 PeripheralEntry(kLamp, "BOOL(False)", "NONE()") + ", {\"local\": \"BOOL(True)\"}, " +
                                 PeripheralEntry(kSwitch, "BOOL(False)", "BOOL(False)"));
    ASSERT_TRUE(WriteFile("RuzazOdu/a.json", good));
    // Placed two folders down, so it is found only if the load goes through subfolders at every
    // depth.
    ASSERT_TRUE(WriteFile("RuzazOdu/sub/deeper/b.json", DeviceFile("MAC(02525a000002)", "", "STRING(Fan)", "UI8(1)")));
    struct Damaged {
        const char* file;
        std::string content;
    };
    // The damage lies at different depths: text that is not JSON, JSON that is no object, values
    // that cannot be parsed, and well-formed objects that lack a required key.
    const std::vector<Damaged> damaged = {
        {"RuzazOdu/broken.json", "{\"version\": 1, \"remote\": "},
        {"RuzazOdu/array.json", "[1, 2]"},
        {"RuzazOdu/remote.json", DeviceFile("MAC(zz)", "")},
        {"RuzazOdu/function.json", DeviceFile("MAC(02525a000003)", "", "WHAT(1)")},
        {"RuzazOdu/sub/no-remote.json", "{\"version\": 1, \"peripherals\": []}"},
        {"RuzazOdu/sub/no-peripherals.json",
         "{\"version\": 1, \"function\": \"STRING(X)\", \"channel\": \"UI8(1)\", \"remote\": \"MAC(02525a000004)\"}"},
    };
    for (const auto& f : damaged) ASSERT_TRUE(WriteFile(f.file, f.content));
    ASSERT_TRUE(WriteFile("RuzazOdu/notes.txt", "not a device"));

    CaptureStdout out;
    // The network is started by a direct call here so that its output falls between the capture
    // and its Stop, which hands back the text checked below.
    ASSERT_EQ(0, RuzazOdu_InitializePtr(RuzazOdu_Folder, line.LinePath().c_str(), &line.net));
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("RuzazOdu_Load: \"RuzazOdu\"\r\n"));
    EXPECT_NE(std::string::npos, printed.find("RuzazOdu: \"RuzazOdu/a.json\"\r\n"));
    EXPECT_NE(std::string::npos, printed.find("No id found!\r\n"));
    EXPECT_NE(std::string::npos, printed.find("RuzazOduDevice_LoadPeripherals failed: -1\r\n"));
    EXPECT_NE(std::string::npos,
              printed.find("----------------New RuzazOduDevice Loaded----------------\r\ntype: Master\r\n"
                           "function: STRING(Lamp)\r\nchannel: UI8(3)\r\n"
                           "remote: MAC(02525a000001)\r\npower: Unknown\r\n"))
        << printed;

    // Of the eight .json files only a.json and b.json become devices.
    ASSERT_EQ(2u, line.net->m_Devices.count);
    RuzazOduDevice* a = line.Device(0);
    EXPECT_STREQ("RuzazOdu/a.json", a->m_Path.text);
    ASSERT_EQ(2u, a->m_Peripherals.count) << "the entry without an id and the repeated one are skipped";
    EXPECT_EQ("BOOL(True)", TextOf(line.Peripheral(kSwitch)->m_Local));
    EXPECT_EQ("BOOL(False)", TextOf(line.Peripheral(kSwitch)->m_Remote));
    EXPECT_EQ("NONE()", TextOf(line.Peripheral(kLamp)->m_Remote));
    EXPECT_EQ("STRING(Fan)", TextOf(line.Device(1)->m_Settings.function));
    EXPECT_EQ("MAC(02525a000002)", TextOf(line.Device(1)->m_Session->m_RemoteID));
    EXPECT_EQ(line.Device(1), RuzazOdu_GetDevice(line.net, &line.Device(1)->m_Settings.remote));

    for (const auto& f : damaged) {
        EXPECT_FALSE(FileExists(f.file)) << f.file << " is not written over";
        // The damaged file is found again under its old name with .bad added and its content
        // unchanged, so whoever looks after the system can still repair it by hand.
        EXPECT_EQ(f.content, ReadFile(std::string(f.file) + ".bad")) << f.file;
    }
    EXPECT_EQ(good, ReadFile("RuzazOdu/a.json")) << "a good file is only read";
    EXPECT_EQ("not a device", ReadFile("RuzazOdu/notes.txt"));

    // Peripherals are found through the device address in their IDs.
    EXPECT_EQ(line.Peripheral(kLamp), RuzazOdu_GetPeripheral(line.net, kLamp));
    // Four ways to find nothing: a loaded device that has no peripherals, an address whose file
    // was damaged and so made no device, a loaded device without this peripheral, and a text that
    // is no uuid.
    EXPECT_EQ(nullptr, RuzazOdu_GetPeripheral(line.net, "4b1d0001-0001-0109-0001-02525a000002"));
    EXPECT_EQ(nullptr, RuzazOdu_GetPeripheral(line.net, "4b1d0001-0001-0109-0001-02525a000004"));
    EXPECT_EQ(nullptr, RuzazOdu_GetPeripheral(line.net, "4b1d0001-0001-0109-0080-02525a000001"));
    EXPECT_EQ(nullptr, RuzazOdu_GetPeripheral(line.net, "not-a-uuid"));
}

TEST(RuzazOdu, TheFileIsWrittenAtMostOnceAMinuteAndAPendingChangeAtStop) {
    RuzazOduLine line;
    ASSERT_EQ(0, line.Start());
    ASSERT_TRUE(line.Bind());
    SimPeripheral& sw = line.sim.peripherals[kSwitch];
    uuid id;
    ASSERT_EQ(0, uuid_Parse(&id, kSwitch));
    std::memcpy(sw.id, id.data, 16);
    sw.local = BoolOf(true);
    ComValue_Clear(&sw.remote);
    sw.follows = true;
    ASSERT_TRUE(line.sim.SendPeripheral(kSwitch));
    ASSERT_TRUE(line.RunUntil([&] { return line.Peripheral(kSwitch) != nullptr; }, 2000));
    line.Run(2000);
    const std::string file = FileOf(line.sim.address);
    auto stored = [&](const char* key) {
        json_t* doc = LoadDocument(file);
        // The file is read afresh on every call. A missing document, entry or key comes through
        // the getters as NULL and ends as an empty text; the string is copied before the document
        // that owns it is released.
        json_t* entry = json_array_get(json_object_get(doc, "peripherals"), 0);
        const char* text = json_string_value(json_object_get(entry, key));
        std::string out = text ? text : "";
        json_decref(doc);
        return out;
    };
    ASSERT_EQ("BOOL(True)", stored("local"));
    RuzazOduPeripheral* p = line.Peripheral(kSwitch);

    // The value changes within the minute: written when the minute is up, not before.
    WritePoint(line, p, false);
    line.Run(1000);
    ASSERT_EQ("BOOL(False)", TextOf(p->m_Local));
    // The value in memory is already new while the file is still old. The difference is held in
    // m_SavePending, which is what the later write and the stop act on.
    EXPECT_EQ("BOOL(True)", stored("local"));
    EXPECT_EQ(1, line.Device()->m_SavePending);
    // The minute runs from the write made when the peripheral appeared, a few seconds ago, so the
    // rest of it fits into the 60 s waited here.
    ASSERT_TRUE(line.RunUntil([&] { return stored("local") == "BOOL(False)"; }, 60000, 100));
    EXPECT_EQ(0, line.Device()->m_SavePending);

    // Changed again and stopped within the minute: the stop writes it.
    WritePoint(line, p, true);
    line.Run(500);
    // The write just before began a new minute, so half a second later this change is still
    // pending and only the stop can bring it into the file.
    EXPECT_EQ("BOOL(False)", stored("local"));
    line.Stop();
    EXPECT_EQ("BOOL(True)", stored("local"));
    EXPECT_EQ(0u, g_VirtualManager->devices.count) << "the device gives its virtual device back";
}

TEST(RuzazOdu, ASlaveBindsToItsMasterAndSendsHeartbeats) {
    RuzazOduLine line;
    ASSERT_EQ(0, line.Start());
    RuzazOduDevice_Settings s;
    // Clearing comes first so that any field the test does not set has a defined value.
    RuzazOduDevice_ClearSettings(&s);
    s.type = RuzazOduDevice_Type_Slave;
    s.power = RuzazOduDevice_Power_Constant;
    s.network = UUIDValue("0badf00d-0000-4000-8000-000000000002");
    s.function = StringValue("Lamp");
    s.channel = UI8Of(3);
    s.remote = line.sim.address;
    RuzazOduDevice* slave = nullptr;
    {
        // Lives only inside these braces, so the output is back before the checks that follow.
        SilenceStdout quiet;
        slave = RuzazOdu_CreateDevice(line.net, "RuzazOdu/slave.json", &s);
    }
    ASSERT_NE(nullptr, slave);
    EXPECT_EQ(TextOf(s.network), TextOf(line.net->m_Device->m_NetworkID)) << "a slave runs on its master's network";
    json_t* doc = LoadDocument("RuzazOdu/slave.json");
    ASSERT_NE(nullptr, doc);
    EXPECT_STREQ(TextOf(s.network).c_str(), json_string_value(json_object_get(doc, "network")));
    // A slave's file holds the network it was given but not its function, unlike the file of a
    // master device, which stores function and channel.
    EXPECT_EQ(nullptr, json_object_get(doc, "function"));
    json_decref(doc);

    // Heartbeats every 10 s.
    line.Run(35000, 50);
    const std::vector<SimReceived> beats = line.sim.Received("Heartbeat");
    // Over 35 s, beats 10 s apart give at least three, and so at least two gaps to measure. Each
    // gap may be off by 150 ms.
    ASSERT_GE(beats.size(), 3u);
    for (uint64_t gap : Gaps(beats)) {
        EXPECT_GE(gap, 9850u);
        EXPECT_LE(gap, 10150u);
    }
    EXPECT_EQ(5u, beats.back().type);
    EXPECT_EQ(std::vector<uint8_t>{1}, beats.back().body);

    // Binding: one at a time; the master's answer gives the network and the remote.
    line.sim.bindNetwork = UUIDValue("0badf00d-0000-4000-8000-000000000003");
    EXPECT_EQ(0, RuzazOduDevice_Bind(slave));
    // The first request is still open, so this one returns 1 and sends nothing, which is why a
    // single Bind message is expected below.
    EXPECT_EQ(1, RuzazOduDevice_Bind(slave));
    ASSERT_TRUE(line.RunUntil([&] { return slave->m_Binding == 0; }, 8000));
    const std::vector<SimReceived> binds = line.sim.Received("Bind");
    ASSERT_EQ(1u, binds.size());
    EXPECT_EQ(SimBindBody(1, s.function, s.channel), binds[0].body);
    EXPECT_EQ(TextOf(line.sim.bindNetwork), TextOf(slave->m_Settings.network));
    // The answer reaches the slave's settings and the network's own device alike; if only one
    // moved, the two would use different networks.
    EXPECT_EQ(TextOf(line.sim.bindNetwork), TextOf(line.net->m_Device->m_NetworkID));
    EXPECT_EQ(TextOf(line.sim.address), TextOf(slave->m_Session->m_RemoteID));

    // A master device binds nobody.
    ASSERT_TRUE(line.Bind());
    ASSERT_NE(nullptr, RuzazOdu_GetDevice(line.net, &line.sim.address));
}
