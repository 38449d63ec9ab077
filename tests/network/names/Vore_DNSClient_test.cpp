// The DNS client: the query and reply codec, and the cache and task against a resolver played
// by a UDP socket of the test on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/WAllocator.h"
#include "network/names/Vore_DNSClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;
using Bytes = std::vector<uint8_t>;

namespace {

// DNS numbers are in network order: 0x8180 becomes 81 80.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v >> 16));
    Put16(b, static_cast<uint16_t>(v));
}
// Builds the wire form: a length byte before each label and a zero at the end. "a.test" gives 1 a
// 4 t e s t 0, 8 bytes. It is written independently of the client's own WriteName, so the two can
// be compared.
Bytes Name(const std::string& name) {
    Bytes b;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        // Steps over the dot. After the last label start is past the end and the loop stops, and a
        // trailing dot adds no empty label.
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Six 16-bit fields, 12 bytes. The last two counts, authority and additional records, stay 0 in
// all messages built here.
Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
    Bytes b;
    Put16(b, id);
    Put16(b, flags);
    Put16(b, qd);
    Put16(b, an);
    Put16(b, 0);
    Put16(b, 0);
    return b;
}
// A resource record: owner name (wire form), type, class IN, TTL, data.
Bytes Record(const Bytes& owner, uint16_t type, uint32_t ttl, const Bytes& data) {
    // The owner is taken in wire form, so a test can pass a compression pointer, even a broken
    // one, in place of a name.
    Bytes b = owner;
    Put16(b, type);
    Put16(b, 1);
    Put32(b, ttl);
    // The length always fits the data given; tests that need a wrong length cut or change the
    // finished message.
    Put16(b, static_cast<uint16_t>(data.size()));
    Append(b, data);
    return b;
}
// The two top bits mark a pointer and the other 14 are the offset: 0xC00C points to 12, right
// behind the header, where the question's name begins.
const Bytes kPtrToQuestion{0xC0, 0x0C};
Bytes A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Bytes{a, b, c, d}; }

// A reply to a question: header with the given flags, the question, then the records.
Bytes Reply(uint16_t id, const std::string& qname, const std::vector<Bytes>& records, uint16_t flags = 0x8180,
            uint16_t qtype = 1) {
    // The answer count comes from the list. The default flags 0x8180 mean a response (0x8000) with
    // recursion desired (0x0100) and available (0x0080), and error code 0.
    Bytes b = Header(id, flags, 1, static_cast<uint16_t>(records.size()));
    Append(b, Name(qname));
    Put16(b, qtype);
    Put16(b, 1);
    for (const Bytes& r : records) Append(b, r);
    return b;
}

struct Query {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::string name;
    uint16_t type = 0;
    // The datagram as received, kept beside the fields that Next reads from it.
    Bytes raw;
    sockaddr_in from{};
};

// The resolver of the tests: a UDP socket on 127.0.0.1 that sees the client's queries.
class FakeResolver {
public:
    // The port is known from construction on, which the fixture's SetUp needs to point the client
    // here.
    FakeResolver() { fd_ = LoopbackUdpSocket(&port_); }
    ~FakeResolver() { close(fd_); }
    int Port() const { return port_; }
    int Fd() const { return fd_; }

    // The next query (waits up to timeoutMS of real time for it); false when none came.
    bool Next(Query* q, int timeoutMS = 1000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMS) != 1) return false;
        uint8_t buf[2048];
        socklen_t len = sizeof(q->from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&q->from), &len);
        // Less than a DNS header (12 bytes), or a receive error, does not count as a query.
        if (n < 12) return false;
        q->raw.assign(buf, buf + n);
        q->id = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
        q->flags = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
        uint32_t off = 12;
        char name[256];
        // The client's own reader moves off from 12 to just behind the name, where the two bytes
        // of the type follow.
        if (Vore_DNSClient_ParseName(buf, static_cast<uint32_t>(n), &off, name) != 0) return false;
        q->name = name;
        q->type = static_cast<uint16_t>((buf[off] << 8) | buf[off + 1]);
        // Replies go to whoever asked last. A datagram that could not be read does not change
        // this.
        client_ = q->from;
        return true;
    }
    // Answers nothing when no query is waiting (checked without waiting long).
    bool Quiet() {
        Query q;
        // 20 ms of real time are enough for a datagram sent on the loopback interface before this
        // call.
        return !Next(&q, 20);
    }
    // Takes the waiting queries out of the socket, so a later Next does not see them. The time-out
    // applies to each one in turn; with 0 only those already there are counted.
    int Count(int timeoutMS = 20) {
        int n = 0;
        Query q;
        while (Next(&q, timeoutMS)) ++n;
        return n;
    }
    void Send(const Bytes& datagram) { SendFrom(fd_, datagram); }
    // The socket is a parameter so that a reply can leave from a port other than the resolver's
    // own.
    void SendFrom(int fd, const Bytes& datagram) {
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof(client_));
    }

private:
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in client_{};
};

class DnsClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        // The client's resolver is the test's own socket, so no query leaves the machine.
        ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, resolver.Port()), 0);
    }
    void TearDown() override {
        // The client goes before the worker, as its task is one of the worker's.
        Vore_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        // The capture also took the failure messages of the test: show them.
        std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }
    // Lets ms of driven time pass in worker passes of 100 ms (the task's period).
    void Run(uint64_t ms) {
        // The worker must get its turn at every period and not one jump at the end, since queries
        // time out and answers are read inside the passes. A value that is no multiple of 100 is
        // rounded up: 150 makes two passes.
        for (uint64_t t = 0; t < ms; t += 100) {
            clock.Advance(100);
            uint64_t now = clock.Monotonic();
            StateMachineWorker_Work(&now);
        }
    }
    int Resolve(const char* host, uint32_t* addr = nullptr) {
        // One single call without moving the clock, unlike a loop that waits for the answer; the
        // tests decide themselves when time passes.
        uint32_t a = 0;
        int r = Vore_DNSClient_Resolve(host, &a);
        if (addr) *addr = a;
        return r;
    }
    // Resolves the name through one query and its A answer.
    void Learn(const std::string& host, uint32_t ttl, const Bytes& address) {
        // The name must not be cached yet, or there would be no query to answer. The pass after
        // the reply lets the client's task read it.
        ASSERT_EQ(Resolve(host.c_str()), Vore_DNSClient_Pending);
        Query q;
        ASSERT_TRUE(resolver.Next(&q));
        resolver.Send(Reply(q.id, host, {Record(kPtrToQuestion, 1, ttl, address)}));
        Run(100);
        ASSERT_EQ(Resolve(host.c_str()), Vore_DNSClient_Resolved) << host;
    }

    // The clock stands before the rest, so it is in place while they are constructed and outlives
    // them.
    TestClock clock;
    FakeResolver resolver;
    CaptureStdout out;
};

}  // namespace

TEST(DnsCodec, WritesNamesAsLabelsAndRefusesWhatDoesNotFit) {
    const std::string l63(63, 'x'), l64(64, 'x');
    std::string n254, n255;
    while (n254.size() < 254) n254 += (n254.empty() ? "" : ".") + std::string(9, 'a');
    // The loop adds nine letters and then dot plus nine: 9, 19, ... 249, 259. Cutting to 254 gives
    // the longest name expected to be taken, and one letter more must be refused with -3.
    n254.resize(254);
    n255 = n254 + "b";
    // A positive result is the number of bytes written: 63 letters and ".t" make 1 + 63 + 1 + 1 +
    // 1 = 67. A label of 64 letters gives -1 when it is the first and -2 when it comes after
    // another, with or without a final dot. An empty label gives -4.
    struct Case {
        std::string name;
        int result;
        Bytes wire;
    } cases[] = {
        {"a.test", 8, {1, 'a', 4, 't', 'e', 's', 't', 0}},
        {"a.test.", 8, {1, 'a', 4, 't', 'e', 's', 't', 0}},
        {"localhost", 11, {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0}},
        {l63 + ".t", 67, {}},
        {l64 + ".t", -1, {}},
        {"t." + l64, -2, {}},
        {"t." + l64 + ".", -2, {}},
        {n255, -3, {}},
        {"a..test", -4, {}},
        {".a", -4, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[300];
        EXPECT_EQ(Vore_DNSClient_WriteName(out, sizeof(out), c.name.c_str()), c.result) << c.name;
        // Rows without wire bytes check only the result.
        if (!c.wire.empty()) {
            EXPECT_EQ(Bytes(out, out + c.wire.size()), c.wire) << c.name;
        }
    }
    uint8_t out[300];
    EXPECT_GT(Vore_DNSClient_WriteName(out, sizeof(out), n254.c_str()), 0);
    // "a.test" needs exactly 8 bytes; a buffer of 8 is enough and one of 7 gives -5.
    EXPECT_EQ(Vore_DNSClient_WriteName(out, 8, "a.test"), 8);
    EXPECT_EQ(Vore_DNSClient_WriteName(out, 7, "a.test"), -5);
}

TEST(DnsCodec, QueryIsOneRecursiveAQuestion) {
    uint8_t out[512];
    int n = Vore_DNSClient_WriteQuery(out, sizeof(out), 0xBEEF, "a.test");
    // The flags 0x0100 hold only "recursion desired"; the question asks for type 1 (A), class 1
    // (IN).
    Bytes expect = Header(0xBEEF, 0x0100, 1, 0);
    Append(expect, Name("a.test"));
    Put16(expect, 1);
    Put16(expect, 1);
    ASSERT_EQ(n, static_cast<int>(expect.size()));
    EXPECT_EQ(Bytes(out, out + n), expect);
    CaptureStdout cap;
    // The code from WriteName is passed on as it is, here -2 for a long label after the first one.
    EXPECT_EQ(Vore_DNSClient_WriteQuery(out, sizeof(out), 1, ("x." + std::string(64, 'y')).c_str()), -2);
    // 11 bytes cannot hold the 12-byte header, so this fails before the name is looked at.
    EXPECT_EQ(Vore_DNSClient_WriteQuery(out, 11, 1, "a.test"), -1);
    EXPECT_EQ(cap.Stop(), "Vore_DNSClient_WriteName: -2\r\nVore_DNSClient_WriteHeader: -1\r\n");
}

TEST(DnsCodec, ReadsNamesWithCompressionAndRejectsBadPointers) {
    // Offsets 0..11 stand for a header; "a.test" at 12; "www" + pointer to 12 at 20.
    Bytes msg(12, 0);
    Append(msg, Name("a.test"));                       // 12..19
    Append(msg, Bytes{3, 'w', 'w', 'w', 0xC0, 0x0C});  // 20..25
    // A name far into the datagram, read through a pointer whose offset needs both bytes.
    msg.resize(300, 0);
    Append(msg, Name("far.test"));                        // 300..309
    // 0xC1 0x2C without the two mark bits is 0x012C = 300. A reader that used only the second byte
    // would land at 44.
    Append(msg, Bytes{1, 'x', 0xC1, 0x2C});               // 310..313: "x" + pointer to 300
    Append(msg, Bytes{0xC1, 0x3A});                       // 314: pointer to itself
    Append(msg, Bytes{1, 'q', 0xC1, 0x3E});               // 316: "q" + pointer forward to 318
    Append(msg, Bytes{1, 'r', 0xC1, 0x3C});               // 318: "r" + pointer back to 316: a loop
    Append(msg, Bytes{0x40, 1, 'a', 0});                  // 322: reserved label kind
    Append(msg, Bytes{5, 'a', 'b'});                      // 326: label past the end
    struct Case {
        uint32_t start;
        int result;
        std::string name;
        uint32_t end;
    } cases[] = {
        {12, 0, "a.test", 20}, {20, 0, "www.a.test", 26}, {300, 0, "far.test", 310}, {310, 0, "x.far.test", 314},
        {314, -1, "", 0},      {316, -1, "", 0},          {318, -1, "", 0},          {322, -1, "", 0},
        {326, -1, "", 0},
    };
    for (const Case& c : cases) {
        // The offset is both input and output. After a pointer it must stand behind the two
        // pointer bytes and not behind the name they lead to: the name read from 20 ends at 26
        // although its tail lies at 12 to 19.
        uint32_t off = c.start;
        char name[256];
        int r = Vore_DNSClient_ParseName(msg.data(), static_cast<uint32_t>(msg.size()), &off, name);
        EXPECT_EQ(r, c.result) << c.start;
        // After an error neither the name nor the offset is checked, so callers should not count
        // on them.
        if (r == 0) {
            EXPECT_EQ(std::string(name), c.name);
            EXPECT_EQ(off, c.end);
        }
    }

    // Names: 255 characters are read, 256 are not; a dot or NUL inside a label is refused.
    auto nameOf = [](const std::vector<int>& labels, char fill) {
        // Takes label lengths instead of text, so names can be built right at the length limit.
        Bytes b;
        for (int n : labels) {
            b.push_back(static_cast<uint8_t>(n));
            b.insert(b.end(), static_cast<size_t>(n), static_cast<uint8_t>(fill));
        }
        b.push_back(0);
        return b;
    };
    Bytes ok = nameOf({63, 63, 63, 63}, 'k');   // 4 * 63 + 3 dots = 255
    Bytes big = nameOf({63, 63, 63, 62, 1}, 'k');     // 63*3 + 62 + 1 + 4 dots = 256
    // 255 characters and the closing NUL fill this buffer exactly, which is why a name of 256 has
    // to be refused and not cut.
    char name[256];
    uint32_t off = 0;
    EXPECT_EQ(Vore_DNSClient_ParseName(ok.data(), static_cast<uint32_t>(ok.size()), &off, name), 0);
    EXPECT_EQ(std::strlen(name), 255u);
    off = 0;
    EXPECT_EQ(Vore_DNSClient_ParseName(big.data(), static_cast<uint32_t>(big.size()), &off, name), -1);
    // Read as text, the single label "a.b" would look like the two labels "a" and "b", and a NUL
    // would end the string early, so both could pass for another name.
    Bytes dotted{3, 'a', '.', 'b', 0}, nul{3, 'a', 0, 'b', 0};
    off = 0;
    EXPECT_EQ(Vore_DNSClient_ParseName(dotted.data(), 5, &off, name), -1);
    off = 0;
    EXPECT_EQ(Vore_DNSClient_ParseName(nul.data(), 5, &off, name), -1);
}

TEST(DnsCodec, ParsesAReplyAndChecksEveryLength) {
    Bytes cname = Name("b.test");
    // The second owner points to the target of the CNAME: 12 header bytes, 8 for the name and 4
    // for type and class put the first record at 24, and its data begins 2 + 10 bytes later, at 36
    // = 0x24.
    Bytes good = Reply(7, "a.test", {Record(kPtrToQuestion, 5, 300, cname), Record({0xC0, 0x24}, 1, 60, A(10, 1, 2, 3))});
    // One object serves all the parses below, so each of them has to work on top of what the one
    // before left in it.
    Vore_DNSClient_Response* r = new Vore_DNSClient_Response{};
    CaptureStdout cap;
    ASSERT_EQ(Vore_DNSClient_ParseResponse(good.data(), static_cast<uint32_t>(good.size()), r), 0);
    EXPECT_EQ(r->header.id, 7);
    EXPECT_EQ(r->header.an, 2);
    ASSERT_EQ(r->questionCount, 1);
    EXPECT_EQ(std::string(r->questions[0].name), "a.test");
    ASSERT_EQ(r->answerCount, 2);
    EXPECT_EQ(r->answers[0].type, 5);
    EXPECT_EQ(r->answers[0].ttl, 300);
    EXPECT_EQ(std::string(r->answers[1].name), "b.test");
    EXPECT_EQ(Bytes(r->answers[1].data, r->answers[1].data + 4), A(10, 1, 2, 3));

    // 258 bytes of record data are the most a kept answer takes; one more makes the whole reply
    // fail with -4.
    Bytes bigData(259, 1), maxData(258, 1);
    Bytes rdataPastEnd = Reply(7, "a.test", {Record(kPtrToQuestion, 1, 60, A(1, 2, 3, 4))});
    // The record still states four bytes of data, but only three are left.
    rdataPastEnd.pop_back();
    Bytes questionCut = Reply(7, "a.test", {});
    // Takes away three of the four bytes for type and class, so the name can be read and the
    // question cannot.
    questionCut.resize(questionCut.size() - 3);
    Bytes countsTooHigh = Reply(7, "a.test", {});
    // Byte 7 is the low half of the answer count, which fills bytes 6 and 7 of the header.
    countsTooHigh[7] = 1;  // one answer stated, none present
    // The record starts at 12 + 8 + 4 = 24 = 0x18, the very offset its owner name points to.
    Bytes loop = Reply(7, "a.test", {Record({0xC0, 0x18}, 1, 60, A(1, 2, 3, 4))});  // points at itself
    struct Case {
        const char* what;
        Bytes msg;
        int result;
    } cases[] = {
        {"11 bytes", Bytes(11, 0), -1},
        {"question cut", questionCut, -3},
        {"more answers stated than present", countsTooHigh, -4},
        {"record data past the end", rdataPastEnd, -4},
        {"record data above 258 bytes", Reply(7, "a.test", {Record(kPtrToQuestion, 16, 60, bigData)}), -4},
        {"record data of 258 bytes", Reply(7, "a.test", {Record(kPtrToQuestion, 16, 60, maxData)}), 0},
        {"pointer loop in an owner name", loop, -4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Vore_DNSClient_ParseResponse(c.msg.data(), static_cast<uint32_t>(c.msg.size()), r), c.result) << c.what;

    // More records than are kept: all are checked, the first ones kept.
    std::vector<Bytes> many(40, Record(kPtrToQuestion, 1, 60, A(9, 9, 9, 9)));
    Bytes manyMsg = Reply(7, "a.test", many);
    EXPECT_EQ(Vore_DNSClient_ParseResponse(manyMsg.data(), static_cast<uint32_t>(manyMsg.size()), r), 0);
    // The count is held at the limit of the array, though the header states 40.
    EXPECT_EQ(r->answerCount, Vore_DNSClient_MaxAnswers);
    manyMsg.pop_back();
    // The byte missing now belongs to the last record, one that is not kept. The reply fails all
    // the same, so records beyond the limit are checked too.
    EXPECT_EQ(Vore_DNSClient_ParseResponse(manyMsg.data(), static_cast<uint32_t>(manyMsg.size()), r), -4);
    std::string text = cap.Stop();
    EXPECT_NE(text.find("Vore_DNSClient_ParseHeader: -1\r\n"), std::string::npos);
    EXPECT_NE(text.find("header.an: 2\r\n"), std::string::npos);
    EXPECT_NE(text.find("Vore_DNSClient_ParseQuestion: -1\r\n"), std::string::npos);
    // A bad owner name is reported by the name reader first and then by the answer reader that
    // called it.
    EXPECT_NE(text.find("Vore_DNSClient_ParseName: -1\r\nVore_DNSClient_ParseAnswer: -1\r\n"), std::string::npos);
    delete r;
}

TEST(DnsCodec, PrintersShowTheFields) {
    // 0x8583 is 1000 0101 1000 0011: QR 1, opcode 0, AA 1, TC 0, RD 1, RA 1, Z 0, error code 3. In
    // decimal the two values are 4660 and 34179, as printed.
    Vore_DNSClient_Header h{0x1234, 0x8583, 1, 2, 0, 0};
    Vore_DNSClient_Answer a{};
    std::strcpy(a.name, "a.test");
    a.type = 1;
    a.cls = 1;
    // The TTL is a signed number here, and the printer has to show it as such.
    a.ttl = -5;
    a.rdlength = 4;
    std::memcpy(a.data, "\x0a\x01\x02\x03", 4);
    CaptureStdout cap;
    Vore_DNSClient_PrintHeader(&h);
    Vore_DNSClient_PrintAnswer(&a);
    std::string text = cap.Stop();
    // Looks for the lines anywhere in the text; their order is not checked.
    for (const char* line : {"---------Header---------\r\n", "ID: 4660\r\n", "flags: 34179\r\n", "\tflags.QR: 1\r\n",
                             "\tflags.OP: 0\r\n", "\tflags.AA: 1\r\n", "\tflags.TC: 0\r\n", "\tflags.RD: 1\r\n",
                             "\tflags.RA: 1\r\n", "\tflags.Z:  0\r\n", "\tflags.RC: 3\r\n", "QD: 1\r\n", "AN: 2\r\n",
                             "---------Answer---------\r\n", "NAME: \"a.test\"\r\n", "TTL: -5\r\n",
                             "RDLENGTH: 4\r\n", "RDDATA(4): 0a:01:02:03\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST_F(DnsClient, ResolvesThroughTheResolverAndKeepsTheAnswerForItsTTL) {
    EXPECT_EQ(Resolve("a.test"), Vore_DNSClient_Pending);
    Query q;
    // The query was sent by the call to Resolve itself: no worker pass has run before this.
    ASSERT_TRUE(resolver.Next(&q));
    EXPECT_EQ(q.name, "a.test");
    EXPECT_EQ(q.type, 1);
    EXPECT_EQ(q.flags, 0x0100);
    // Asking again while the query runs sends nothing new.
    EXPECT_EQ(Resolve("a.test"), Vore_DNSClient_Pending);
    EXPECT_TRUE(resolver.Quiet());

    resolver.Send(Reply(q.id, "a.test", {Record(kPtrToQuestion, 1, 60, A(10, 1, 2, 3))}));
    Run(100);
    uint32_t addr = 0;
    EXPECT_EQ(Resolve("a.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A010203u);
    // The answer was read in the pass before, and its 60 s count from there. After 59 s the cached
    // address still has to serve; the next second uses up the TTL.
    Run(59000);
    EXPECT_EQ(Resolve("a.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_TRUE(resolver.Quiet());
    // The TTL has run out: the name is asked again.
    Run(1000);
    EXPECT_EQ(Resolve("a.test"), Vore_DNSClient_Pending);
    // The call that finds the entry expired also sends the new query.
    ASSERT_TRUE(resolver.Next(&q));
    EXPECT_EQ(q.name, "a.test");
    EXPECT_NE(out.Text().find("Vore_DNSClient allocated new entry \"a.test\""), std::string::npos);
}

TEST_F(DnsClient, ShortTTLsCountAsTenSecondsAndTheFirstARecordAfterACnameWins) {
    ASSERT_EQ(Resolve("www.test"), Vore_DNSClient_Pending);
    Query q;
    ASSERT_TRUE(resolver.Next(&q));
    Bytes target = Name("cdn.test");
    resolver.Send(Reply(q.id, "www.test",
                        {Record(kPtrToQuestion, 5, 0, target), Record({0xC0, 0x1A}, 1, 0, {1, 2, 3}),
                         Record({0xC0, 0x1A}, 1, 0, A(10, 0, 0, 9)), Record({0xC0, 0x1A}, 1, 0, A(10, 0, 0, 10))}));
    Run(100);
    uint32_t addr = 0;
    EXPECT_EQ(Resolve("www.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A000009u);
    std::string text = out.Text();
    EXPECT_NE(text.find("Ignore answer type 5\r\n"), std::string::npos);
    EXPECT_NE(text.find("Warning! Wrong A type answer data length! > 3\r\n"), std::string::npos);
    // The records have TTL 0, which is raised to 10 s: at 9800 ms the name is still held, and 200
    // ms later it is asked again.
    Run(9800);
    EXPECT_EQ(Resolve("www.test"), Vore_DNSClient_Resolved);
    Run(200);
    EXPECT_EQ(Resolve("www.test"), Vore_DNSClient_Pending);
}

TEST_F(DnsClient, TakesOnlyTheAnswerToTheQuestionAskedFromTheResolver) {
    ASSERT_EQ(Resolve("a.test"), Vore_DNSClient_Pending);
    Query q;
    ASSERT_TRUE(resolver.Next(&q));
    const Bytes rec = Record(kPtrToQuestion, 1, 60, A(6, 6, 6, 6));
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel choose a free port, which differs from the resolver's because that
    // one is in use.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    struct Case {
        const char* what;
        Bytes msg;
        bool fromOtherPort;
        // What the client must print for the message. Null means that HandleResponse must not
        // report anything, as the datagram is dropped by its source before that.
        const char* printed;
    } cases[] = {
        {"another id", Reply(static_cast<uint16_t>(q.id + 1), "a.test", {rec}), false,
         "Vore_DNSClient_HandleResponse: -1\r\n"},
        {"not a response (QR clear)", Reply(q.id, "a.test", {rec}, 0x0180), false, "Vore_DNSClient_HandleResponse: -2"},
        {"another question", Reply(q.id, "b.test", {rec}), false, "Vore_DNSClient_HandleResponse: -2"},
        {"another type", Reply(q.id, "a.test", {rec}, 0x8180, 28), false, "Vore_DNSClient_HandleResponse: -2"},
        {"from another port", Reply(q.id, "a.test", {rec}), true, nullptr},
        {"garbage", Bytes{1, 2, 3}, false, "Vore_DNSClient_ParseResponse: -1\r\n"},
    };
    for (const Case& c : cases) {
        // Only the output that follows this point belongs to the case.
        std::string before = out.Text();
        if (c.fromOtherPort) resolver.SendFrom(other, c.msg);
        else resolver.Send(c.msg);
        Run(100);
        EXPECT_EQ(Resolve("a.test"), Vore_DNSClient_Pending) << c.what;
        std::string printed = out.Text().substr(before.size());
        if (c.printed) {
            EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what << ": " << printed;
        } else {
            EXPECT_EQ(printed.find("HandleResponse"), std::string::npos) << c.what << ": " << printed;
        }
    }
    close(other);
    // The real answer, with the question's name in other letters, still counts.
    resolver.Send(Reply(q.id, "A.Test", {Record(kPtrToQuestion, 1, 60, A(10, 1, 2, 3))}));
    Run(100);
    uint32_t addr = 0;
    EXPECT_EQ(Resolve("a.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A010203u);
    // Later queries still go to the resolver.
    EXPECT_EQ(Resolve("b.test"), Vore_DNSClient_Pending);
    EXPECT_TRUE(resolver.Next(&q));
    EXPECT_EQ(q.name, "b.test");
}

TEST_F(DnsClient, ResolverErrorsAndSilenceFailTheNameWithoutAQueryOnEveryResolve) {
    struct Case {
        const char* host;
        // The low four bits are the error code: 0x8183 carries 3 (no such name) and 0x8182 carries
        // 2 (server failure).
        uint16_t flags;  // 0: no answer at all
    } cases[] = {{"nx.test", 0x8183}, {"servfail.test", 0x8182}, {"silent.test", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ASSERT_EQ(Resolve(c.host), Vore_DNSClient_Pending);
        Query q;
        ASSERT_TRUE(resolver.Next(&q));
        if (c.flags) {
            resolver.Send(Reply(q.id, c.host, {}, c.flags));
            Run(100);
            EXPECT_NE(out.Text().find("Vore_DNSClient_HandleResponse: -3\r\n"), std::string::npos);
        } else {
            // A query without an answer fails after 10 s: at 9900 ms it is still pending, and one
            // more pass ends it.
            Run(9900);
            EXPECT_EQ(Resolve(c.host), Vore_DNSClient_Pending);
            Run(100);
        }
        // Failed: callers hear so at once, and however often they ask, nothing is sent.
        for (int i = 0; i < 50; ++i) {
            // 50 passes of 100 ms are 5 s, half the time for which a failed entry is kept.
            EXPECT_EQ(Resolve(c.host), Vore_DNSClient_Failed);
            Run(100);
        }
        EXPECT_EQ(resolver.Count(), 0);
        Run(5000);  // the failed entry is freed 10 s after the failure ...
        std::string dispose = std::string("Vore_DNSClient dispose entry \"") + c.host + "\"";
        EXPECT_NE(out.Text().find(dispose), std::string::npos);
        // ... and the next resolve asks again.
        EXPECT_EQ(Resolve(c.host), Vore_DNSClient_Pending);
        EXPECT_EQ(resolver.Count(), 1);
        // Lets the query just sent time out (10 s) and its failed entry be freed (another 10 s),
        // so the next case starts with neither.
        Run(20000);
    }
}

TEST_F(DnsClient, AnExpiredNameKeepsItsAddressWhileTheResolverIsSilent) {
    Learn("a.test", 10, A(10, 1, 2, 3));
    Run(10000);
    // In this first new query the old address is held back; it is handed out again only after the
    // resolver has failed to answer.
    EXPECT_EQ(Resolve("a.test"), Vore_DNSClient_Pending);  // expired: asked again
    EXPECT_EQ(resolver.Count(), 1);
    Run(10000);  // unanswered: the old address becomes stale and stays in use
    uint32_t addr = 0;
    Query q;
    // The same call returns the stale address and sends a new query, so callers can go on while
    // the name is asked again.
    EXPECT_EQ(Resolve("a.test", &addr), Vore_DNSClient_ResolvedStale);
    EXPECT_EQ(addr, 0x0A010203u);
    ASSERT_TRUE(resolver.Next(&q));  // with a new query
    // While that runs, and after it too went unanswered, the stale address is handed out and
    // the name is asked at most once per 10 s.
    int queries = 0;
    // 250 passes make 25 s. One query is already running at the start, and new ones follow about
    // 10 s apart, so two or three are counted.
    for (int i = 0; i < 250; ++i) {
        addr = 0;
        EXPECT_EQ(Resolve("a.test", &addr), Vore_DNSClient_ResolvedStale);
        EXPECT_EQ(addr, 0x0A010203u);
        Run(100);
        // Does not wait in real time, which would add 20 ms to each of the 250 rounds.
        queries += resolver.Count(0);
    }
    EXPECT_GE(queries, 2);
    EXPECT_LE(queries, 3);
    // An answer at last: fresh again.
    ASSERT_EQ(Resolve("a.test"), Vore_DNSClient_ResolvedStale);
    // Any query still running is past its time-out after this, so the next Resolve sends a fresh
    // one whose id the reply can use.
    Run(10000);
    ASSERT_EQ(Resolve("a.test"), Vore_DNSClient_ResolvedStale);
    ASSERT_TRUE(resolver.Next(&q));
    resolver.Send(Reply(q.id, "a.test", {Record(kPtrToQuestion, 1, 60, A(10, 1, 2, 4))}));
    Run(100);
    EXPECT_EQ(Resolve("a.test", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A010204u);
}

TEST_F(DnsClient, ASeventeenthNameTakesTheEntryUsedLongestAgo) {
    std::vector<uint16_t> ids;
    // Fills all 16 entries. The pass after each answer also gives the names different times of
    // last use, with h0 the oldest.
    for (int i = 0; i < 16; ++i) {
        std::string host = "h" + std::to_string(i) + ".test";
        ASSERT_EQ(Resolve(host.c_str()), Vore_DNSClient_Pending);
        Query q;
        ASSERT_TRUE(resolver.Next(&q));
        ids.push_back(q.id);
        resolver.Send(Reply(q.id, host, {Record(kPtrToQuestion, 1, 3600, A(10, 0, 0, static_cast<uint8_t>(i)))}));
        Run(100);
    }
    // Query ids are not a counter.
    int steps = 0;
    // Counts the ids that are just one above the id before; the cast makes 65535 be followed by 0.
    for (size_t i = 1; i < ids.size(); ++i) steps += ids[i] == static_cast<uint16_t>(ids[i - 1] + 1);
    // Random ids may follow each other by chance, so a few steps are allowed here and one repeated
    // id is allowed below.
    EXPECT_LT(steps, 3);
    EXPECT_GE(std::set<uint16_t>(ids.begin(), ids.end()).size(), 15u);

    // Every name but h3 is used again later, so h3 is the one given up.
    Run(1000);
    for (int i = 0; i < 16; ++i) {
        if (i == 3) continue;
        std::string host = "h" + std::to_string(i) + ".test";
        EXPECT_EQ(Resolve(host.c_str()), Vore_DNSClient_Resolved);
    }
    // All entries are taken and none has expired, so the time of last use decides.
    EXPECT_EQ(Resolve("new.test"), Vore_DNSClient_Pending);
    EXPECT_NE(out.Text().find("Vore_DNSClient dispose entry \"h3.test\""), std::string::npos);
    EXPECT_EQ(Resolve("h4.test"), Vore_DNSClient_Resolved);
    // The one query is for new.test; h4 was answered from its entry.
    EXPECT_EQ(resolver.Count(), 1);

    // An expired entry goes before a fresh one that was used longer ago.
    Run(3600 * 1000);
    Learn("x0.test", 3600 * 5, A(10, 9, 9, 0));
    // There is room only if an entry is given up. It has to be an expired one, not the fresh x0.
    EXPECT_EQ(Resolve("x1.test"), Vore_DNSClient_Pending);
    EXPECT_FALSE(out.Text().find("dispose entry \"x0.test\"") != std::string::npos);
    EXPECT_EQ(Resolve("x0.test"), Vore_DNSClient_Resolved);
}

TEST_F(DnsClient, PendingQueriesKeepTheirEntries) {
    for (int i = 0; i < 16; ++i) {
        std::string host = "p" + std::to_string(i) + ".test";
        // No worker pass runs in this test, so none of the queries can be answered or time out.
        ASSERT_EQ(Resolve(host.c_str()), Vore_DNSClient_Pending);
    }
    EXPECT_EQ(resolver.Count(), 16);
    // A pending entry is not given up, since its reply would then find nothing to belong to. With
    // all 16 pending the new name fails at once and sends nothing.
    EXPECT_EQ(Resolve("one-too-many.test"), Vore_DNSClient_Failed);
    EXPECT_EQ(resolver.Count(), 0);
    EXPECT_EQ(Resolve("p0.test"), Vore_DNSClient_Pending);
}

TEST_F(DnsClient, LiteralsNeedNoQueryAndUnaskableNamesTakeNoEntry) {
    uint32_t addr = 0;
    EXPECT_EQ(Resolve("localhost", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x7F000001u);
    EXPECT_EQ(Resolve("10.20.30.40", &addr), Vore_DNSClient_Resolved);
    EXPECT_EQ(addr, 0x0A141E28u);
    EXPECT_EQ(Resolve(""), Vore_DNSClient_Failed);
    EXPECT_EQ(Resolve(nullptr), Vore_DNSClient_Failed);
    std::string longName;
    while (longName.size() < 255) longName += "abcdefgh.";
    // 29 pieces of nine characters are 261; cutting to 255 gives one character more than WriteName
    // takes, hence the -3 below.
    longName.resize(255);
    EXPECT_EQ(Resolve(longName.c_str()), Vore_DNSClient_Failed);
    EXPECT_EQ(Resolve(("x." + std::string(64, 'l')).c_str()), Vore_DNSClient_Failed);
    EXPECT_EQ(resolver.Count(), 0);
    // A null host marks a free entry. Names refused before a query is sent must not use up any of
    // the 16.
    for (const Vore_DNSClient_Item& it : g_Vore_DNSClient->items) EXPECT_EQ(it.host, nullptr);
    EXPECT_NE(out.Text().find("Vore_DNSClient_WriteName: -3\r\n"), std::string::npos);
    EXPECT_NE(out.Text().find("Vore_DNSClient_WriteName: -2\r\n"), std::string::npos);
}

TEST_F(DnsClient, TheTaskSleepsUntilAQueryIsSent) {
    StateMachineWorker* task = g_Vore_DNSClient->task;
    Run(200);
    // With nothing to wait for, the task suspends itself without a time limit, so an idle client
    // costs no work in the passes.
    EXPECT_EQ(task->suspendedUntil, StateMachineWorker_SuspendedForever);
    Learn("a.test", 60, A(1, 2, 3, 4));
    // The pass that read the answer also put the task back to sleep, as no other query was
    // running.
    EXPECT_EQ(task->suspendedUntil, StateMachineWorker_SuspendedForever);
    // Asleep, it reads nothing: a reply waits for the next query's wake-up.
    ASSERT_EQ(Resolve("b.test"), Vore_DNSClient_Pending);
    // The call that sends a query wakes the task by setting this to 0; without that no pass would
    // read the reply or notice the time-out.
    EXPECT_EQ(task->suspendedUntil, 0u);
    Query q;
    ASSERT_TRUE(resolver.Next(&q));
    resolver.Send(Reply(q.id, "b.test", {Record(kPtrToQuestion, 1, 60, A(1, 2, 3, 5))}));
    Run(100);
    EXPECT_EQ(Resolve("b.test"), Vore_DNSClient_Resolved);
}

TEST(DnsClientLife, InitializeOnceDisposeTwiceAndResolveWithoutAClient) {
    TestClock clock;
    CaptureStdout out;
    uint32_t addr = 0;
    // Without a client a name cannot be asked, but an address needs none and is still resolved.
    EXPECT_EQ(Vore_DNSClient_Resolve("a.test", &addr), Vore_DNSClient_Failed);
    EXPECT_EQ(Vore_DNSClient_Resolve("127.0.0.1", &addr), Vore_DNSClient_Resolved);
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Vore_DNSClient_Initialize(0x7F000001u, 53), 0);
    // The answer 1 means that a client is already there; it is kept, as the next call shows.
    EXPECT_EQ(Vore_DNSClient_Initialize(0x7F000001u, 53), 1);
    // Leaves a query running, so the disposal has an entry to free, which its output below shows.
    EXPECT_EQ(Vore_DNSClient_Resolve("a.test", &addr), Vore_DNSClient_Pending);
    Vore_DNSClient_Dispose();
    Vore_DNSClient_Dispose();
    EXPECT_EQ(g_Vore_DNSClient, nullptr);
    std::string text = out.Stop();
    EXPECT_NE(text.find("Vore_DNSClient_Dispose: 0x"), std::string::npos);
    EXPECT_NE(text.find("\r\nVore_DNSClient dispose entry \"a.test\"\r\n"), std::string::npos);
    // The first and the last place of this text are the same, so the second disposal printed
    // nothing.
    EXPECT_EQ(text.find("Vore_DNSClient_Dispose:"), text.rfind("Vore_DNSClient_Dispose:"));
    // Allocation failures answer -1 and leave nothing behind.
    WAllocator_FailAfter(1);
    EXPECT_EQ(Vore_DNSClient_Initialize(0x7F000001u, 53), -1);
    // Switched back before the test goes on, as the setting would otherwise stay in force after
    // this call.
    WAllocator_FailAfter(0);
    EXPECT_EQ(g_Vore_DNSClient, nullptr);
    StateMachineWorker_Dispose();
}
