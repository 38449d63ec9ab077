/*
 * Exercises one virtual point at a time through its C functions: creation from JSON, local and
 * pushed values, wires and timed values. Each test runs on a manager the fixture has just
 * initialized, makes a device and its points, then checks result codes and the point's fields
 * directly. Across value and wire calls, 0 means done, 1 means there was nothing to do and -1
 * means refused; a push to a wired input answers 2. Saving and timed restores happen in the
 * manager's work pass, so those tests move the clock and run a pass by hand.
 */
#include "devices/virtual/VirtualPoint.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/devices/virtual/VirtualModelTestUtil.h"

namespace {
using namespace vz::test;

class Points : public VirtualModelTest {};

// One creation record and what must be read back from the point made from it.
struct PointCase {
    const char* json;
    int direction;
    const char* name;
    const char* value;  // ComValue text of the initial value
};

TEST_F(Points, CreationReadsDirectionTypeAndValue) {
    // Only direction 1 survives as 1: 5, -1 and a missing direction all end as 0. A value that is
    // missing, unparsable or of the wrong type leaves the zero of the point's type, and type 40
    // ends as NONE() even though a value was given.
    const PointCase cases[] = {
        {R"x({"name": "A", "direction": 1, "type": 9, "value": "BOOL(True)"})x", 1, "A", "BOOL(True)"},
        {R"({"name": "B", "direction": 5, "type": 9})", 0, "B", "BOOL(False)"},
        {R"x({"name": "C", "direction": -1, "type": 40, "value": "UI8(3)"})x", 0, "C", "NONE()"},
        // A value of another type than the point's is not taken.
        {R"x({"name": "D", "direction": 1, "type": 11, "value": "UI8(3)"})x", 1, "D", "DOUBLE(0.0000)"},
        {R"x({"name": "E", "type": 12, "value": "STRING(hello)"})x", 0, "E", "STRING(hello)"},
        {R"x({"name": "F", "type": 7, "value": "I32(garbage)"})x", 0, "F", "I32(0)"},
    };
    VirtualDevice* device = Device(kDevA);
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.json);
        VirtualPoint* point = nullptr;
        CaptureStdout quiet;
        ASSERT_EQ(0, VirtualDevice_CreatePoint(device, Parse(c.json), &point));
        EXPECT_EQ(c.direction, point->direction);
        EXPECT_STREQ(c.name, point->name.text);
        EXPECT_STREQ(c.value, ComValue_ToString(&point->value));
        // Both start out equal, so a new point has no pushed value waiting.
        EXPECT_EQ(0, ComValue_Compare(&point->value, &point->received));
        EXPECT_EQ(0, point->changed);
        EXPECT_EQ(0, point->connected);
    }
    // Odd directions, types and values are corrected, not rejected, so all six records became
    // points.
    EXPECT_EQ(6u, device->points.count);
}

TEST_F(Points, CreationWithoutNameFails) {
    VirtualDevice* device = Device(kDevA);
    CaptureStdout out;
    EXPECT_EQ(-1, VirtualDevice_CreatePoint(device, Parse(R"({"direction": 1, "type": 9})"), nullptr));
    // A number as the name is not turned into text; it fails just like a missing name.
    EXPECT_EQ(-1, VirtualDevice_CreatePoint(device, Parse(R"({"name": 5, "type": 9})"), nullptr));
    EXPECT_NE(std::string::npos, out.Stop().find("VirtualDevice_CreatePoint: name not found in _Data"));
    EXPECT_EQ(0u, device->points.count);
}

TEST_F(Points, GetDataShowsTheWires) {
    VirtualDevice* device = Device(kDevA);
    VirtualPoint* out = Point(device, "Out", 1, 11, "DOUBLE(2.5)");
    CaptureStdout quiet;
    ASSERT_EQ(0, VirtualPoint_Connect(out, "bbbbbbbb-0000-4000-8000-000000000002.In"));
    json_t* data = VirtualPoint_GetData(out);
    // The text is compared whole, which also fixes the key order and the four decimals: 2.5 comes
    // back as 2.5000.
    EXPECT_EQ(R"x({"name":"Out","direction":1,"type":11,"value":"DOUBLE(2.5000)",)x"
              R"("connections":["bbbbbbbb-0000-4000-8000-000000000002.In"]})",
              Compact(data));
    // The returned tree belongs to the caller.
    jansson_free(data);
}

TEST_F(Points, ValueResults) {
    VirtualDevice* device = Device(kDevA);
    VirtualPoint* p = Point(device, "P", 1, 7, "I32(1)");
    const ComValue one = Val("I32(1)");
    const ComValue two = Val("I32(2)");
    const ComValue text = Val("STRING(2)");

    EXPECT_EQ(1, VirtualPoint_SetValue(p, &one));  // equal: nothing done
    EXPECT_EQ(0, p->changed);
    // The digit matches I32(2), but the type differs and nothing is converted.
    EXPECT_EQ(-1, VirtualPoint_SetValue(p, &text));
    EXPECT_EQ(0, VirtualPoint_SetValue(p, &two));
    EXPECT_EQ(1, p->changed);
    EXPECT_STREQ("I32(2)", ComValue_ToString(&p->value));

    // A pushed value waits in `received` until the owner takes it over.
    EXPECT_EQ(-1, VirtualPoint_ReceivedValue(p, &text));
    // The point's value is already I32(2), yet this push counts as new: it is compared with
    // `received`, still I32(1) from creation, and not with `value`.
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(p, &two));
    EXPECT_EQ(1, VirtualPoint_ReceivedValue(p, &two));
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(p, &one));
    ComValue got;
    EXPECT_EQ(0, VirtualPoint_GetValue(p, &got));
    EXPECT_STREQ("I32(1)", ComValue_ToString(&got));
    // Nothing new is waiting now, but the output is still filled with the current value.
    EXPECT_EQ(1, VirtualPoint_GetValue(p, &got));
    EXPECT_STREQ("I32(1)", ComValue_ToString(&got));
}

TEST_F(Points, AValueThatIsNoFiniteNumberIsRefused) {
    VirtualDevice* device = Device(kDevA);
    VirtualPoint* p = Point(device, "P", 1, ComValue_Type_DOUBLE, "DOUBLE(1.5)");
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(ComValue_Type_DOUBLE, p->value.type);
    // Copying the point's own value keeps the type right, so only the NaN can be the reason for a
    // refusal.
    ComValue bad = p->value;
    bad.value.d = std::numeric_limits<double>::quiet_NaN();
    const ComValue restore = p->value;
    EXPECT_EQ(-1, VirtualPoint_SetValue(p, &bad));
    EXPECT_EQ(-1, VirtualPoint_SetTimedValue(p, &bad, &restore, 1000));
    EXPECT_EQ(-1, VirtualPoint_ReceivedValue(p, &bad));
    EXPECT_EQ(1.5, p->value.value.d);
}

TEST_F(Points, AnInputWiredByItsOwnConnectionsRefusesPushes) {
    VirtualDevice* device = Device(kDevA);
    VirtualPoint* in = Point(device, "In", 0, 9);
    VirtualPoint* out = Point(device, "Out", 1, 9);
    const ComValue on = Val("BOOL(True)");
    CaptureStdout quiet;
    ASSERT_EQ(0, VirtualPoint_Connect(in, "bbbbbbbb-0000-4000-8000-000000000002.X"));
    EXPECT_EQ(2, VirtualPoint_ReceivedValue(in, &on));
    // An output with wires of its own still takes pushes.
    ASSERT_EQ(0, VirtualPoint_Connect(out, "bbbbbbbb-0000-4000-8000-000000000002.X"));
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(out, &on));
    // Without its wire the input takes pushes again.
    ASSERT_EQ(0, VirtualPoint_Disconnect(in, "bbbbbbbb-0000-4000-8000-000000000002.X"));
    EXPECT_EQ(0, in->connected);
    // The answer is 0 and not 1, so the push refused earlier left nothing behind in `received`.
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(in, &on));
}

TEST_F(Points, SixteenSlots) {
    VirtualDevice* device = Device(kDevA);
    VirtualPoint* p = Point(device, "P", 1, 9);
    CaptureStdout out;
    for (int i = 0; i < VirtualPoint_Connections; ++i) {
        const std::string address = std::string(kDevB) + ".In" + std::to_string(i);
        ASSERT_EQ(0, VirtualPoint_Connect(p, address.c_str())) << i;
    }
    EXPECT_EQ(-1, VirtualPoint_Connect(p, (std::string(kDevB) + ".In16").c_str()));
    // A wire that already exists is recognized even when all slots are taken, so it answers 1 and
    // not -1.
    EXPECT_EQ(1, VirtualPoint_Connect(p, (std::string(kDevB) + ".In3").c_str()));
    const std::string printed = out.Stop();
    // The line is printed for the refused attempt too: up to here .In16 was tried only once,
    // without success.
    EXPECT_NE(std::string::npos,
              printed.find("VirtualPoint_Connect: " + std::string(kDevA) + ".P > " + kDevB + ".In16"));

    // A freed slot is used again; disconnecting what is not there answers 1.
    EXPECT_EQ(0, VirtualPoint_Disconnect(p, (std::string(kDevB) + ".In3").c_str()));
    EXPECT_EQ(1, VirtualPoint_Disconnect(p, (std::string(kDevB) + ".In3").c_str()));
    // Fifteen wires remain and this is still 1: it is a flag, not a count.
    EXPECT_EQ(1, p->connected);
    CaptureStdout quiet;
    EXPECT_EQ(0, VirtualPoint_Connect(p, (std::string(kDevB) + ".In16").c_str()));
    // .In3 was the fourth address connected and sat at index 3, which the new wire now fills.
    EXPECT_STREQ((std::string(kDevB) + ".In16").c_str(), p->connections[3]);
}

TEST_F(Points, ConnectingTwiceDoesNotMarkTheDeviceDirty) {
    VirtualDevice* device = Device(kDevA);
    VirtualPoint* p = Point(device, "P", 1, 9);
    WorkAt(200000);  // saves what creation marked
    ASSERT_EQ(0, device->dirty);
    CaptureStdout quiet;
    ASSERT_EQ(0, VirtualPoint_Connect(p, "bbbbbbbb-0000-4000-8000-000000000002.In"));
    EXPECT_EQ(1, device->dirty);
    // The flag has to be cleared by another pass first, or the checks below could not tell a new
    // mark from the old one.
    WorkAt(200001);
    ASSERT_EQ(0, device->dirty);
    EXPECT_EQ(1, VirtualPoint_Connect(p, "bbbbbbbb-0000-4000-8000-000000000002.In"));
    EXPECT_EQ(0, device->dirty);
    EXPECT_EQ(1, VirtualPoint_Disconnect(p, "bbbbbbbb-0000-4000-8000-000000000002.Other"));
    EXPECT_EQ(0, device->dirty);
}

TEST_F(Points, TimedValueIsRestoredAtItsTime) {
    VirtualDevice* device = Device(kDevA);
    VirtualPoint* p = Point(device, "Relay", 1, 9, "BOOL(False)");
    const ComValue on = Val("BOOL(True)");
    const ComValue off = Val("BOOL(False)");
    const ComValue number = Val("UI8(1)");
    // SetTimedValue is given only a duration and counts from the current clock, so the restore
    // falls due at 300000 + 1000 = 301000.
    clock_.SetMonotonic(300000);
    // The value to restore must fit the point's type as well.
    EXPECT_EQ(-1, VirtualPoint_SetTimedValue(p, &on, &number, 1000));
    EXPECT_EQ(1, VirtualPoint_SetTimedValue(p, &off, &off, 1000));
    ASSERT_EQ(0, VirtualPoint_SetTimedValue(p, &on, &off, 1000));
    EXPECT_STREQ("BOOL(True)", ComValue_ToString(&p->value));

    // One tick before the due time nothing happens; the pass at exactly 301000 restores.
    WorkAt(300999);
    EXPECT_STREQ("BOOL(True)", ComValue_ToString(&p->value));
    CaptureStdout out;
    WorkAt(301000);
    EXPECT_STREQ("BOOL(False)", ComValue_ToString(&p->value));
    const std::string printed = out.Stop();
    EXPECT_NE(std::string::npos, printed.find("Restoring value Relay to BOOL(False)"));
    // The restore goes through the normal setter, and its result 0 is printed.
    EXPECT_NE(std::string::npos, printed.find("VirtualPoint_SetValue: 0"));
    EXPECT_EQ(0, p->timedPending);
}

TEST_F(Points, SetValueEndsAPendingTimedValue) {
    VirtualDevice* device = Device(kDevA);
    VirtualPoint* p = Point(device, "Level", 1, 7, "I32(0)");
    const ComValue five = Val("I32(5)");
    const ComValue zero = Val("I32(0)");
    const ComValue seven = Val("I32(7)");
    clock_.SetMonotonic(300000);
    ASSERT_EQ(0, VirtualPoint_SetTimedValue(p, &five, &zero, 1000));
    // This drops the restore to I32(0) due at 301000, so the much later pass at 305000 leaves
    // I32(7) alone.
    ASSERT_EQ(0, VirtualPoint_SetValue(p, &seven));
    CaptureStdout out;
    WorkAt(305000);
    EXPECT_STREQ("I32(7)", ComValue_ToString(&p->value));
    EXPECT_EQ(std::string::npos, out.Stop().find("Restoring value"));
}

}  // namespace
