// The signed and encrypted bodies a session takes apart, over arbitrary bytes: signature
// prefixes (checked against the stored keys), "Encrypt" offers under the device key, AES bodies
// under a channel's key, with every combination of the header's cryptography bits. The first
// input byte chooses the bits, the message kind and the session, and whether the rest is first
// signed with the sender's real key or encrypted under the channel's real key (so that the paths
// behind a good signature and a good cipher are reached too). Nothing crashes or leaks, what a
// handler sees as proven is proven by its sender, and nothing is kept per input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "core/types/ComMessage.h"
#include "core/types/uuid.h"
#include "core/util/File.h"
#include "core/util/Folder.h"
#include "fuzz/FuzzSupport.h"
#include "network/rozo/wComDevice.h"
#include "network/rozo/wComSecurity.h"
#include "network/rozo/wComSession.h"
#include "network/rozo/wComTransport.h"
#include "network/servers/Auth_Client.h"

namespace {

constexpr char kSender[] = "11111111-2222-4333-8444-555555555555";
constexpr char kReceiver[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr uint8_t kChannelKey[32] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                     13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

ComKey* g_SenderKey = nullptr;  // the sender's private key, for signing inputs
ComPrivateKey g_Sender{};

ComValue UUIDOf(const char* text) {
    uuid id;
    (void)uuid_Parse(&id, text);
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_UUID;
    v.length = 16;
    std::memcpy(v.value.uuid, id.data, 16);
    return v;
}

ComValue Text(const char* text) {
    ComValue v;
    ComValue_Clear(&v);
    (void)ComValue_Parse(text, &v);
    return v;
}

// A key pair stored as the controller stores its own.
ComKey* Store(const char* id, ComPrivateKey* priv) {
    char pass[65] = {};
    ComPrivateKey_GeneratePassphrase(pass, 64);
    if (File_ReplaceAll((std::string(id) + ".pwd").c_str(), pass, 64, 0600) != 0) std::abort();
    ComPublicKey pub{};
    if (ComPrivateKey_Initialize(priv, nullptr) != 0 || ComPublicKey_Initialize(&pub, nullptr) != 0) std::abort();
    if (ComPrivateKey_Generate(priv, 1, id, pass) != 0 || ComPrivateKey_Save(priv) != 0) std::abort();
    ComKey* key = ComPrivateKey_SoftUnlock(priv, pass);
    if (!key || ComPrivateKey_ExportPublicKey(priv, &pub) != 0 || ComPublicKey_Save(&pub) != 0) std::abort();
    ComPublicKey_Dispose(&pub);
    return key;
}

struct Seen {
    int handled = 0;
    int verified = 0;
};

int Check(const ComMessage* m) {
    // Proven means proven by the sender.
    if (m->isVerified) {
        VZ_FUZZ_CHECK(m->isSigned);
        VZ_FUZZ_CHECK(m->source.type == ComValue_Type_UUID);
        VZ_FUZZ_CHECK(std::memcmp(m->source.value.uuid, m->signer, 16) == 0);
    }
    return 0;
}

int Raw(void* u, ComMessage* m, uint64_t) {
    ++static_cast<Seen*>(u)->handled;
    static_cast<Seen*>(u)->verified += m->isVerified;
    return Check(m);
}

int Json(void* u, ComMessage* m, json_t*, json_t**, uint64_t) {
    ++static_cast<Seen*>(u)->handled;
    static_cast<Seen*>(u)->verified += m->isVerified;
    return Check(m);
}

char g_Folder[] = "/tmp/vz-fuzz-secure-XXXXXX";
void RemoveFolder() { (void)Folder_Remove(g_Folder); }

int TakeChannels(EventHooks*, int32_t, EventHook*, void*) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    FuzzEnterScratchFolder(g_Folder, RemoveFolder);
    if (mkdir("certs", 0700) != 0) std::abort();
    ComPrivateKey receiver{};
    (void)Store(kReceiver, &receiver);
    ComPrivateKey_Dispose(&receiver);
    g_SenderKey = Store(kSender, &g_Sender);
    wComDevice_SetSignatureVerifier(wComSession_VerifySignature, nullptr);
    wComSession_SetKeyLookup(Auth_Client_LookupKey, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> body(data + 1, data + size);

    // The pure forms on the raw bytes.
    wComSecurity_Signature sig{};
    if (wComSecurity_ParseSignature(body.data(), body.size(), &sig) == 0)
        VZ_FUZZ_CHECK(sig.contentOffset == 145 && sig.contentOffset <= body.size());
    uint8_t key[32];
    if (wComSecurity_ParseOffer(body.data(), body.size(), key) == 0) VZ_FUZZ_CHECK(body.size() == 35);

    wComTransport t;
    wComTransport_Initialize(&t);
    t.m_FuncLower = {0, nullptr, [](void*, ComMessage*) { return 500; }};
    const ComValue sender = UUIDOf(kSender), receiver = UUIDOf(kReceiver);
    wComDevice* d = nullptr;
    if (wComTransport_CreateDevice(&t, &receiver, nullptr, &d) != 0) std::abort();
    const ComValue sid = Text("STRING(Services)"), inst = Text("UI8(0)"), channelID = UUIDOf(kSender);
    wComSession* parent = nullptr;
    wComSession* channel = nullptr;
    Seen seen;
    if (wComDevice_CreateSession(d, nullptr, &sid, &inst, nullptr, &parent) != 0) std::abort();
    if (wComDevice_CreateSession(d, nullptr, &channelID, &inst, &sender, &channel) != 0) std::abort();
    for (wComSession* s : {parent, channel}) s->m_Callbacks = {0, &seen, nullptr, Raw, Json};
    (void)EventHooks_Hook(&parent->m_Hooks, nullptr, TakeChannels);
    (void)wComSession_SetEncryptionKey(channel, kChannelKey);

    ComMessage m;
    if (ComMessage_Initialize(&m, (mode & 0x08) ? 2 : 8, -1) != 0) std::abort();
    (void)ComMessage_SetMethodString(&m, (mode & 0x08) ? "Encrypt" : "list");
    m.contentType = (mode & 0x80) ? ComMessage_ContentType_JSON : 0;
    m.source = (mode & 0x01) ? receiver : sender;
    m.destination = receiver;
    m.messageID = Text("UI16(9)");
    m.sessionID = (mode & 0x20) ? channelID : sid;
    m.sessionInstance = inst;
    m.isRSA = (mode & 0x02) ? 1 : 0;
    m.isAES = (mode & 0x04) ? 1 : 0;
    if (mode & 0x40) {
        VUR_AESKeyBlock block{};
        std::memcpy(block.key, kChannelKey, 32);
        block.keyLength = 32;
        std::vector<uint8_t> enc(body.size() + 48);
        size_t len = enc.size();
        if (wComSecurity_EncryptBody(&block, body.data(), body.size(), enc.data(), &len) != 0) std::abort();
        enc.resize(len);
        body = enc;
        m.isAES = 1;
    }
    if (mode & 0x10) {
        uint8_t s[256];
        size_t n = sizeof s;
        if (ComKey_CreateSignature(g_SenderKey, body.data(), body.size(), s, &n) != 0) std::abort();
        std::vector<uint8_t> signedBody(g_Sender.m_ID.data, g_Sender.m_ID.data + 16);
        signedBody.push_back(static_cast<uint8_t>(n));
        signedBody.insert(signedBody.end(), s, s + n);
        signedBody.insert(signedBody.end(), body.begin(), body.end());
        body = signedBody;
        m.isSigned = 1;
    } else {
        m.isSigned = (mode & 0x01) ? 1 : 0;
    }
    if (!body.empty()) (void)Buffer_AddBuffer(&m.buffer, body.data(), static_cast<uint32_t>(body.size()));
    m.transportState = wComTransport_State_Received;
    (void)wComTransport_MessageReceived(&t, &m, 1000);
    ComMessage_Dispose(&m);

    for (uint64_t now = 1000; now < 1300; now += 100) {
        wComTransport_Work(&t, now);
        for (int i = 0; i < 20; ++i) {
            uint8_t area[600];
            ComMessage out;
            ComMessage_Clear(&out);
            (void)Buffer_Set(&out.buffer, area, sizeof area);
            if (wComTransport_NextMessage(&t, &out, now) != 1) break;
        }
    }
    // A request signed by its sender over a body under the channel's key reaches the service,
    // proven, whatever the body holds.
    const bool signedEncryptedRequest = (mode & 0x7B) == 0x70;
    if (signedEncryptedRequest) VZ_FUZZ_CHECK(seen.handled == 1 && seen.verified == 1);
    // At most the one channel an accepted offer makes.
    VZ_FUZZ_CHECK(parent->m_Spawned.count <= 1);
    wComSession_Dispose(parent);
    wComSession_Dispose(channel);
    wComTransport_Dispose(&t);
    return 0;
}
