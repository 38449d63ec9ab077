/*
 * Takes the message record through its life: creation with a body size, filling, callbacks, JSON
 * reading, copying, printing, the header checksum and release. Message ties a record to a scope
 * and Value makes header fields from their text form. The body is a Buffer that counts the bytes
 * stored and the bytes still unread separately, and the reading, copying and printing tests depend
 * on that difference. Several calls report to the console, so their output is captured and, where
 * it matters, compared exactly.
 */
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/types/ComMessage.h"
#include "core/util/crc32.h"
#include "tests/support/TestSupport.h"

namespace {
// Releases the body also when an ASSERT leaves the test early. Do not copy it: both copies would
// hold the same body pointer and dispose of it.
struct Message {
    ComMessage m;
    Message(uint32_t type, int body) { EXPECT_EQ(0, ComMessage_Initialize(&m, type, body)); }
    ~Message() { ComMessage_Dispose(&m); }
};

// A positive result means the text was parsed; whatever the parser prints is swallowed, so it
// cannot end up in a test's own expected output.
ComValue Value(const char* text) {
    ComValue v;
    vz::test::CaptureStdout quiet;
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    return v;
}

// Records the order in which callbacks run and answers what it was told to.
struct Recorder {
    std::vector<std::string>* log;
    std::string name;
    int answer;
    // Static, because the message stores a plain function together with a user pointer, and that
    // pointer leads back to the recorder. An entry reads name, event, whether an answer message
    // came along, and time: "B:6:a:77" is B called for event 6 with an answer at time 77.
    static int Call(void* user, int event, ComMessage*, ComMessage* answer, uint64_t now) {
        auto* r = static_cast<Recorder*>(user);
        r->log->push_back(r->name + ":" + std::to_string(event) + ":" + (answer ? "a" : "-") + ":" +
                          std::to_string(now));
        return r->answer;
    }
};
}  // namespace

// The body argument chooses the storage: -1 grows on demand, a positive number is a fixed limit
// and 0 allocates nothing.
TEST(ComMessage, BodiesBySize) {
    Message growing(1, -1);
    EXPECT_EQ(1u, growing.m.type);
    std::vector<uint8_t> big(10000, 0x42);
    EXPECT_EQ(0, Buffer_AddBuffer(&growing.m.buffer, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(10000u, growing.m.buffer.m_DataSize);

    Message fixed(1, 8);
    EXPECT_EQ(0, Buffer_AddUInt64(&fixed.m.buffer, 1));
    vz::test::CaptureStdout quiet;
    // Eight bytes are in, so the ninth is refused and the stored size stays at 8.
    EXPECT_NE(0, Buffer_AddUInt8(&fixed.m.buffer, 9));
    EXPECT_EQ(8u, fixed.m.buffer.m_DataSize);
    ComMessage_Reset(&fixed.m);
    EXPECT_EQ(0u, fixed.m.buffer.m_DataSize);
    // A message that already has a body can be given one of another size, here 2 bytes instead of
    // 8.
    EXPECT_EQ(0, ComMessage_Alloc(&fixed.m, 2));
    EXPECT_EQ(2u, fixed.m.buffer.m_BufferSize);

    Message none(5, 0);
    EXPECT_EQ(nullptr, none.m.buffer.m_Buffer);
    ComMessage_Free(&fixed.m);
    EXPECT_EQ(nullptr, fixed.m.buffer.m_Buffer);
    ComMessage_Dispose(&fixed.m);  // twice is harmless
}

TEST(ComMessage, HeapRecords) {
    ComMessage* m = nullptr;
    ASSERT_EQ(0, ComMessage_InitializePtr(3, 16, &m));
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(3u, m->type);
    EXPECT_EQ(16u, m->buffer.m_BufferSize);
    // Takes the address of the pointer so that it can null it, which makes the second call below
    // harmless.
    ComMessage_DisposePtr(&m);
    EXPECT_EQ(nullptr, m);
    ComMessage_DisposePtr(&m);

    // The record and its body are two allocations. Failing the first gives -1; failing the second
    // gives -2, and then the record already obtained must be released again, which the live count
    // proves.
    const int64_t live = WAllocator_GetStats().live;
    WAllocator_FailAfter(1);
    EXPECT_EQ(-1, ComMessage_InitializePtr(3, 16, &m));
    WAllocator_FailAfter(2);  // the record comes, its body does not
    EXPECT_EQ(-2, ComMessage_InitializePtr(3, 16, &m));
    // Leaves no failure armed for the allocations of later tests in the same process.
    WAllocator_FailAfter(0);
    EXPECT_EQ(nullptr, m);
    EXPECT_EQ(live, WAllocator_GetStats().live);  // nothing left behind
}

TEST(ComMessage, MethodString) {
    Message msg(1, 0);
    EXPECT_EQ(0, ComMessage_SetMethodString(&msg.m, "Discover"));
    EXPECT_STREQ("STRING(Discover)", ComValue_ToString(&msg.m.method));
    // 128 characters is the limit. A longer or null text is refused and the earlier method stays
    // in place.
    EXPECT_EQ(-1, ComMessage_SetMethodString(&msg.m, std::string(129, 'm').c_str()));
    EXPECT_STREQ("STRING(Discover)", ComValue_ToString(&msg.m.method));
    EXPECT_EQ(-1, ComMessage_SetMethodString(&msg.m, nullptr));
    EXPECT_EQ(0, ComMessage_SetMethodString(&msg.m, std::string(128, 'm').c_str()));
    // The length counts the closing NUL: 128 + 1.
    EXPECT_EQ(129, msg.m.method.length);
    EXPECT_EQ(0, ComMessage_SetMethodString(&msg.m, ""));
    // An empty text removes the method, leaving type NONE rather than an empty STRING.
    EXPECT_EQ(ComValue_Type_NONE, msg.m.method.type);
    for (uint8_t byte : msg.m.method.value.bytes) ASSERT_EQ(0, byte);  // the text area is cleared
}

TEST(ComMessage, CallbacksRunLastRegisteredFirst) {
    std::vector<std::string> log;
    // The address of each recorder also serves as the key by which its callback is found and
    // removed.
    Recorder a{&log, "A", 0}, b{&log, "B", 0}, c{&log, "C", 0}, d{&log, "D", 0}, e{&log, "E", 0};
    Message msg(8, 0);
    Message answer(9, 0);
    EXPECT_EQ(0, ComMessage_EventCallback(&msg.m, 6, nullptr, 1));  // none set
    ASSERT_EQ(0, ComMessage_SetCallback(&msg.m, Recorder::Call, &a));
    ASSERT_EQ(0, ComMessage_SetCallback(&msg.m, Recorder::Call, &b));
    EXPECT_EQ(0, ComMessage_EventCallback(&msg.m, 6, &answer.m, 77));
    EXPECT_EQ((std::vector<std::string>{"B:6:a:77", "A:6:a:77"}), log);

    log.clear();
    // The slot holds a pointer to b, so the changed answer takes effect without registering again.
    // A non-zero answer ends the round and becomes the result, so A is not called.
    b.answer = 1;
    EXPECT_EQ(1, ComMessage_EventCallback(&msg.m, 10, nullptr, 5));
    EXPECT_EQ((std::vector<std::string>{"B:10:-:5"}), log);  // B consumed the event

    ASSERT_EQ(0, ComMessage_SetCallback(&msg.m, Recorder::Call, &c));
    ASSERT_EQ(0, ComMessage_SetCallback(&msg.m, Recorder::Call, &d));
    // A message has four slots and all are taken, so the fifth registration fails.
    EXPECT_EQ(-1, ComMessage_SetCallback(&msg.m, Recorder::Call, &e));
    ComMessage_CallbackSlot* slot = nullptr;
    // Finding a callback returns 0 and hands out its slot, not finding it returns 1. C was
    // registered third and sits at index 2.
    EXPECT_EQ(0, ComMessage_GetCallback(&msg.m, &c, &slot));
    EXPECT_EQ(&msg.m.callbacks[2], slot);
    EXPECT_EQ(1, ComMessage_GetCallback(&msg.m, &e, &slot));

    vz::test::CaptureStdout out;
    EXPECT_EQ(0, ComMessage_RemoveCallback(&msg.m, &b));
    // Removing a callback that was not registered also counts as success, but prints nothing.
    EXPECT_EQ(0, ComMessage_RemoveCallback(&msg.m, &e));
    const std::string printed = out.Stop();
    EXPECT_EQ(0u, printed.find("ComMessage_RemoveCallback(0x"));
    EXPECT_EQ(printed.find(')'), printed.size() - 1);  // once, for B only, without a line end
    EXPECT_EQ(0, ComMessage_SetCallback(&msg.m, Recorder::Call, &e));  // the freed slot is reused
    EXPECT_EQ(&e, msg.m.callbacks[1].user);

    log.clear();
    EXPECT_EQ(0, ComMessage_EventCallback(&msg.m, 12, nullptr, 0));
    // The order follows the slots from the last to the first, not the time of registration: E came
    // last but took over B's slot 1, so it runs after D and C.
    EXPECT_EQ((std::vector<std::string>{"D:12:-:0", "C:12:-:0", "E:12:-:0", "A:12:-:0"}), log);
}

TEST(ComMessage, ReadJSON) {
    {
        Message msg(8, -1);
        msg.m.contentType = ComMessage_ContentType_JSON;
        ASSERT_EQ(0, Buffer_AddUInt8(&msg.m.buffer, 0x99));  // a header already read
        ASSERT_EQ(0, Buffer_AddString(&msg.m.buffer, R"js({"a":1})js"));
        // Parsing starts at the read position; without this step the 0x99 would be the first byte
        // the parser sees.
        ASSERT_EQ(0, Buffer_ForwardRead(&msg.m.buffer, 1));
        json_t* v = ComMessage_ReadJSON(&msg.m);
        ASSERT_NE(nullptr, v);
        EXPECT_EQ(1, json_integer_value(json_object_get(v, "a")));
        // The caller owns the returned value and has to release it.
        json_decref(v);
    }
    {
        // A body without its NUL, in memory of exactly its size: parsed, never read past.
        const std::string text = R"js({"method":"list","n":[1,2]})js";
        ComMessage msg;
        ASSERT_EQ(0, ComMessage_Initialize(&msg, 8, static_cast<int>(text.size())));
        msg.contentType = ComMessage_ContentType_JSON;
        ASSERT_EQ(0, Buffer_AddBuffer(&msg.buffer, text.data(), static_cast<uint32_t>(text.size())));
        json_t* v = ComMessage_ReadJSON(&msg);
        ASSERT_NE(nullptr, v);
        EXPECT_STREQ("list", json_string_value(json_object_get(v, "method")));
        json_decref(v);
        ComMessage_Dispose(&msg);
    }
    struct Case {
        uint32_t contentType;
        int body;
        const char* text;
        const char* printed;
    };
    // The content type is checked first: the opening case holds valid JSON and is still refused
    // for its type.
    const Case cases[] = {
        {1, -1, "{}", "ComMessage_ReadJSON: Message content is not JSON.\r\n"},
        {2, 0, nullptr, "ComMessage_ReadJSON: Buffer is empty or not allocated.\r\n"},
        {2, -1, "{\"a\":", "ComMessage_ReadJSON: Failed to parse JSON from buffer.\r\n{\"a\":\r\n"},
        {2, -1, "", "ComMessage_ReadJSON: Failed to parse JSON from buffer.\r\n\r\n"},
        // A sender's escape sequences and line breaks reach the console as text, not as a
        // cleared screen and a line of its own making.
        {2, -1, "{\"a\":\x1b[2J\r\n2026-01-01 00:00:00: Login ok\x7f\xff",
         "ComMessage_ReadJSON: Failed to parse JSON from buffer.\r\n"
         "{\"a\":\\x1b[2J\\x0d\\x0a2026-01-01 00:00:00: Login ok\\x7f\\xff\r\n"},
    };
    for (const Case& c : cases) {
        Message msg(8, c.body);
        msg.m.contentType = c.contentType;
        // Null and empty texts both add nothing, and the body argument makes the difference. With
        // 0 there is no memory and the body is reported as empty; with -1 there is memory, so the
        // parser runs on zero bytes and fails.
        if (c.text && *c.text) {
            ASSERT_EQ(0, Buffer_AddString(&msg.m.buffer, c.text));
        }
        vz::test::CaptureStdout out;
        EXPECT_EQ(nullptr, ComMessage_ReadJSON(&msg.m));
        EXPECT_EQ(c.printed, out.Stop());
    }
    {
        // A long body is shown up to 256 bytes, followed by its length.
        const std::string text = "[" + std::string(299, 'x');
        Message msg(8, -1);
        msg.m.contentType = 2;
        ASSERT_EQ(0, Buffer_AddString(&msg.m.buffer, text.c_str()));
        vz::test::CaptureStdout out;
        EXPECT_EQ(nullptr, ComMessage_ReadJSON(&msg.m));
        EXPECT_EQ("ComMessage_ReadJSON: Failed to parse JSON from buffer.\r\n" + text.substr(0, 256) +
                      "... (300 bytes)\r\n",
                  out.Stop());
    }
}

TEST(ComMessage, SetAndCopyTakeTheHeaderOnly) {
    Message src(8, -1);
    // The fields that must not be copied get non-zero values too; otherwise the zeros expected in
    // the target would prove nothing.
    src.m.transportState = 4;
    src.m.ackRequested = 1;
    src.m.contentType = 2;
    src.m.messageID = Value("UI32(7)");
    src.m.source = Value("STRING(a)");
    src.m.destination = Value("STRING(b)");
    src.m.sequence = Value("UI16(3)");
    src.m.network = Value("STRING(net)");
    src.m.sessionID = Value("UI8(1)");
    src.m.sessionInstance = Value("UI8(2)");
    src.m.method = Value("STRING(list)");
    src.m.segmentID = Value("UI32(9)");
    src.m.segmentSize = 512;
    src.m.address = 1024;
    src.m.timeout = 5000;
    src.m.sendTime = 6000;
    src.m.service = 1;
    src.m.retries = 3;
    src.m.retryCount = 2;
    src.m.nextRetry = 7000;
    src.m.hop = 4;
    src.m.isSigned = src.m.isVerified = src.m.isRSA = src.m.isRSADecrypted = src.m.isAES = src.m.isAESDecrypted = 1;
    std::memset(src.m.signer, 0xab, 16);
    // Serves only as an address to register; this test raises no event.
    int token = 0;
    ASSERT_EQ(0, ComMessage_SetCallback(&src.m, Recorder::Call, &token));
    ASSERT_EQ(0, Buffer_AddString(&src.m.buffer, "body"));

    // The target starts with a byte of its own, which shows that Set keeps the old body and that
    // Copy replaces it instead of appending.
    Message dst(1, 64);
    ASSERT_EQ(0, Buffer_AddUInt8(&dst.m.buffer, 1));
    ComMessage_Set(&dst.m, &src.m);
    EXPECT_EQ(1u, dst.m.buffer.m_DataSize);  // Set leaves the body alone
    ASSERT_EQ(0, ComMessage_Copy(&dst.m, &src.m));
    const ComMessage& d = dst.m;
    EXPECT_EQ(8u, d.type);
    EXPECT_EQ(1u, d.ackRequested);
    EXPECT_EQ(2u, d.contentType);
    const ComValue* pairs[][2] = {{&d.messageID, &src.m.messageID},   {&d.source, &src.m.source},
                                  {&d.destination, &src.m.destination}, {&d.sequence, &src.m.sequence},
                                  {&d.network, &src.m.network},         {&d.sessionID, &src.m.sessionID},
                                  {&d.sessionInstance, &src.m.sessionInstance}, {&d.method, &src.m.method},
                                  {&d.segmentID, &src.m.segmentID}};
    for (auto& p : pairs) {
        EXPECT_EQ(p[1]->type, p[0]->type);
        EXPECT_EQ(0, ComValue_Compare(p[0], p[1]));
    }
    EXPECT_EQ(512u, d.segmentSize);
    EXPECT_EQ(1024u, d.address);
    EXPECT_EQ(1, d.service);
    EXPECT_EQ(2, d.retryCount);
    EXPECT_EQ(4, d.hop);
    // The six flags are each 1 in the source, so the sum reaches 6 only if all of them arrived.
    EXPECT_EQ(6, d.isSigned + d.isVerified + d.isRSA + d.isRSADecrypted + d.isAES + d.isAESDecrypted);
    EXPECT_EQ(0xab, d.signer[15]);
    // Not copied: the transport's own bookkeeping and the callbacks.
    EXPECT_EQ(0u, d.transportState);
    EXPECT_EQ(0u, d.timeout);
    EXPECT_EQ(0u, d.sendTime);
    EXPECT_EQ(0, d.retries);
    EXPECT_EQ(0u, d.nextRetry);
    EXPECT_EQ(nullptr, d.callbacks[0].func);
    // Five bytes, because Buffer_AddString stores the NUL along with the text.
    EXPECT_EQ(std::string("body", 5), std::string(reinterpret_cast<char*>(d.buffer.m_Buffer), d.buffer.m_DataSize));
    // The copied body is unread from its start.
    EXPECT_EQ(5u, d.buffer.m_BytesLeft);

    Message small(1, 2);
    vz::test::CaptureStdout quiet;
    EXPECT_EQ(-1, ComMessage_Clone(&small.m, &src.m));  // the body does not fit
    // The header is copied before the body fails, so after -1 the target is already changed.
    EXPECT_EQ(8u, small.m.type);
}

TEST(ComMessage, ValuesInTheBody) {
    Message msg(8, -1);
    const ComValue text = Value("STRING(Services)"), number = Value("I16(-2)");
    // Values lie in the body one after another without separators, and each read stops where the
    // next value begins. Once both are taken, a further read gives -2.
    ASSERT_EQ(0, ComMessage_WriteValue(&msg.m, &text));
    ASSERT_EQ(0, ComMessage_WriteValue(&msg.m, &number));
    ComValue v;
    EXPECT_EQ(0, ComMessage_ReadValue(&msg.m, &v));
    EXPECT_STREQ("STRING(Services)", ComValue_ToString(&v));
    EXPECT_EQ(0, ComMessage_ReadValue(&msg.m, &v));
    EXPECT_STREQ("I16(-2)", ComValue_ToString(&v));
    EXPECT_EQ(-2, ComMessage_ReadValue(&msg.m, &v));
}

TEST(ComMessage, Print) {
    Message msg(8, -1);
    const uint8_t bytes[] = {0x01, 0xab, 0x10};
    ASSERT_EQ(0, Buffer_AddBuffer(&msg.m.buffer, bytes, 3));
    // BODY shows what is still unread and RAW all that is stored: after one byte is read, 2 of 3
    // remain. Neither the title nor the header fields appear in this output.
    ASSERT_EQ(0, Buffer_ForwardRead(&msg.m.buffer, 1));
    vz::test::CaptureStdout out;
    ComMessage_Print("title", &msg.m);
    EXPECT_EQ("BODY(2b): ab:10\r\nRAW(3b): 01:ab:10\r\n-------------------------------\r\n\r\n", out.Stop());
}

TEST(ComMessage, HeaderCrcCoversTheNamedFields) {
    Message msg(8, 0);
    msg.m.messageID = Value("UI32(7)");
    msg.m.method = Value("STRING(list)");
    // The chain over the seven text forms, each with its NUL, from the complemented retry count.
    const char* texts[] = {"UI32(7)", "NONE()", "NONE()", "NONE()", "NONE()", "NONE()", "STRING(list)"};
    // The retry count is 0 here, so the chain starts from all ones.
    uint32_t expect = ~uint32_t{0};
    // The extra 1 takes in the NUL, which keeps neighbouring fields apart in the checksum.
    for (const char* t : texts) expect = crc32(expect, t, std::strlen(t) + 1);
    const uint32_t crc = ComMessage_GetHeaderCRC(&msg.m);
    EXPECT_EQ(expect, crc);
    // Sequence and segment ID lie outside the checksum, so setting them must not change it.
    msg.m.sequence = Value("UI16(5)");
    msg.m.segmentID = Value("UI16(5)");
    EXPECT_EQ(crc, ComMessage_GetHeaderCRC(&msg.m));
    msg.m.retryCount = 1;
    EXPECT_NE(crc, ComMessage_GetHeaderCRC(&msg.m));
    // Put back so that the last check depends on the network field alone.
    msg.m.retryCount = 0;
    msg.m.network = Value("STRING(n)");
    EXPECT_NE(crc, ComMessage_GetHeaderCRC(&msg.m));
}
