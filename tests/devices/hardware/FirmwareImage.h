/*
 * Builds the byte strings and messages that stand in for image files and board traffic. The
 * default fields of an image and a heartbeat agree with each other (model IOB4, target version
 * 12), so a test changes just the field it is about. Bytes() lays out the fields as they are at
 * the time of the call. Numbers of 32 bits go high byte first through the one shared helper, and
 * texts end in a zero byte. A heartbeat's bytes can serve as the body of a BoardMessage.
 */
#pragma once
// Board firmware image files (".ofw") and boot loader messages for the firmware updater's tests.
#include <cstdint>
#include <string>
#include <vector>

#include "core/types/ComMessage.h"
#include "core/util/MD5.h"

namespace vz::test {

struct FirmwareImage {
    uint32_t compileTime = 1700000000;
    std::string release = "stable";
    std::string model = "IOB4";
    std::string software = "iob-fw";
    uint8_t modelID = 4;
    uint32_t version = 12;
    std::string build = "production";
    std::vector<std::string> lines = {"\x10\x20line-one", "second line bytes", "3"};
    uint32_t lineCount = 0;  // 0: the number of lines
    uint32_t start = 0x08004000, length = 0x1234;
    uint16_t crc = 0xBEEF;
    int hashedDelta = 0;      // added to the stated hashed size; below 0 the digest covers only that part
    bool corruptAfterHash = false;  // a line byte changed after hashing

    static void U32(std::string& s, uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    std::string Bytes() const {
        std::string body;
        U32(body, compileTime);
        // Adding the character '\0' appends a real zero byte; adding the literal "\0" would append
        // nothing.
        for (const std::string* t : {&release, &model, &software}) body += *t + '\0';
        body.push_back(static_cast<char>(modelID));
        U32(body, version);
        body += build + '\0';
        // A count set by the test replaces only the stated number; the lines written stay the
        // same.
        U32(body, lineCount ? lineCount : static_cast<uint32_t>(lines.size()));
        // The length takes one byte, so a line may have at most 255 bytes; 300 would be stated as
        // 44.
        for (const std::string& l : lines) body += static_cast<char>(l.size()) + l;
        U32(body, start);
        U32(body, length);
        body.push_back(static_cast<char>(crc >> 8));
        body.push_back(static_cast<char>(crc & 0xFF));
        MD5Context md5;
        MD5_Init(&md5);
        // With a body of 100 bytes, a delta of -4 hashes and states 96, while +4 hashes all 100
        // but states 104. A negative delta must not exceed the body's size, or the subtraction
        // wraps.
        const size_t hashed = hashedDelta < 0 ? body.size() - static_cast<size_t>(-hashedDelta) : body.size();
        MD5_Update(&md5, body.data(), hashed);
        uint8_t digest[16];
        MD5_Final(digest, &md5);
        // The digest is already taken, so it no longer fits the body, while the stated size still
        // does.
        if (corruptAfterHash) body[body.size() - 12] ^= 0x01;
        std::string file(reinterpret_cast<const char*>(digest), 16);
        U32(file, static_cast<uint32_t>(static_cast<int>(body.size()) + hashedDelta));
        return file + body;
    }
};

struct Heartbeat {
    uint8_t mode = 2;
    uint8_t modelID = 4;
    std::string model = "IOB4";
    uint8_t hwVersion = 3;
    bool beta = false;
    uint32_t fwVersion = 11;
    uint32_t fwTarget = 12;
    std::string release = "stable";
    std::string Bytes() const {
        std::string b;
        b.push_back(1);
        b.push_back(static_cast<char>(mode));
        b.push_back(static_cast<char>(modelID));
        b += model + '\0';
        b.push_back(static_cast<char>(hwVersion));
        b.push_back(beta ? 1 : 0);
        FirmwareImage::U32(b, fwVersion);
        // Only mode 2 carries the target version and release; in other modes the body ends after
        // the running version.
        if (mode == 2) {
            FirmwareImage::U32(b, fwTarget);
            b += release + '\0';
        }
        return b;
    }
};

// A boot loader message from the board (its method and body).
struct BoardMessage {
    // Owned by this object: set up in the constructor and disposed once in the destructor. Copying
    // is barred because two objects would dispose of the same message.
    ComMessage m;
    BoardMessage(const char* method, const std::string& body = "") {
        (void)ComMessage_Initialize(&m, 5, -1);
        (void)ComMessage_SetMethodString(&m, method);
        if (!body.empty()) (void)Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size()));
    }
    ~BoardMessage() { ComMessage_Dispose(&m); }
    BoardMessage(const BoardMessage&) = delete;
    BoardMessage& operator=(const BoardMessage&) = delete;
};

}  // namespace vz::test
