// The display registry's pages and its requests, answered by the JSON handler as the session
// hands them over: registration by "uuid", the list with its digest, the start page and the pages
// served through the file-transfer client (whose records are driven to each state here; the
// exchange with a real server is in the peer tests), the rights a request needs, and page names
// that must not become paths.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "core/RoreRavaConfig.h"
#include "core/StateMachineWorker.h"
#include "core/types/ComMessage.h"
#include "core/types/ComValue.h"
#include "core/types/uuid.h"
#include "core/util/LinkedList.h"
#include "core/util/MD5.h"
#include "core/util/jansson_extend.h"
#include "devices/displays/Displays.h"
#include "network/servers/fishClient.h"
#include "tests/support/TestSupport.h"

using namespace vz::test;

namespace {

// The same uuid that Ask uses as the message's source, so a signed request is signed by its own
// sender.
const char kSigner[] = "0badc0de-1111-4222-8333-444455556666";

// Builds a page the caller must release. `extra` is pasted in before the closing brace and so has
// to begin with a comma, such as ",\"time\":77". The uuid is pasted in unescaped, so it must not
// hold quotes or backslashes.
json_t* Page(const char* uuid, const char* extra = "") {
    json_error_t e;
    json_t* p = json_loads((std::string("{\"uuid\":\"") + uuid + "\",\"path\":\"Heating/Page\"" + extra + "}").c_str(), 0, &e);
    EXPECT_NE(nullptr, p) << e.text;
    return p;
}

// Calls the JSON handler directly on a registry of its own instead of the global one. The state
// machine worker is initialized but never stepped here, so no transfer advances by itself: a test
// fetches the client's record with Record and sets its state by hand, with Publish for a finished
// upload. SetUp's config supplies the name, area and network that the answers repeat.
class DisplayRegistry : public ::testing::Test {
protected:
    TempWorkDir dir;
    TestClock clock;
    CaptureStdout out;
    // Zeroed here; SetUp then initializes the page list before any test registers a page.
    Displays reg{};
    std::string pageUUID;

    void SetUp() override {
        ASSERT_TRUE(WriteFile("config.json", "{\"version\": 1, \"name\": \"Plant\", \"area\": \"Roof\", \"network\": "
                                             "\"UUID(5e7c0a11-1111-4222-8333-444455556666)\"}"));
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        (void)LinkedList_Initialize(&reg.pages);
        uuid id;
        uuid_Generate(&id);
        pageUUID = id.text;
    }
    void TearDown() override {
        while (reg.pages.count > 0) json_decref(static_cast<json_t*>(LinkedList_RemoveFirst(&reg.pages)));
        (void)Displays_Dispose(&reg);
        // SetUp does not start the file-transfer client, so it may not exist by now. It is
        // disposed before the worker that SetUp had initialized earlier.
        fishClient_Dispose();
        StateMachineWorker_Dispose();
        RoreRava_DisposeConfig();
        (void)std::remove((std::string(Displays_PageFolder) + "/" + pageUUID + ".json").c_str());
        const std::string text = out.Stop();
        if (HasFailure()) std::fprintf(stderr, "%s", text.c_str());
    }

    // A request with that method and JSON body; signed by kSigner (verified) when asked.
    int Ask(const char* method, const char* body, json_t** data, bool signedBy = false) {
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = 8;
        EXPECT_EQ(0, ComMessage_SetMethodString(&m, method));
        (void)ComValue_Parse("UUID(0badc0de-1111-4222-8333-444455556666)", &m.source);
        if (signedBy) {
            uuid id;
            EXPECT_EQ(0, uuid_Parse(&id, kSigner));
            // Sets the result of a signature check directly: signed, verified, and the signer's 16
            // uuid bytes. Without these the message still has a source but no signer.
            m.isSigned = 1;
            m.isVerified = 1;
            std::memcpy(m.signer, id.data, 16);
        }
        json_error_t e;
        json_t* b = json_loads(body, 0, &e);
        EXPECT_NE(nullptr, b) << body;
        *data = nullptr;
        const int code = Displays_JSONMessageReceived(&reg, &m, b, data, 0);
        // The request body is released right after the call, so nothing in the answer may depend
        // on it without a reference of its own.
        json_decref(b);
        return code;
    }
    // Compact text, in the same form the list's digest is taken over. json_dumps allocates the
    // text, so it is freed here after copying; a null object gives "null".
    static std::string Dump(json_t* j) {
        if (!j) return "null";
        char* t = json_dumps(j, JSON_COMPACT);
        std::string s = t ? t : "";
        free(t);
        return s;
    }
    // The client's record for that path, or null when the client does not return 0. The record
    // stays the client's: tests change its fields but do not free it.
    static fishClientFile* Record(const std::string& path) {
        fishClientFile* f = nullptr;
        return fishClient_GetFile(path.c_str(), &f) == 0 ? f : nullptr;
    }
    // Leaves the record as a finished upload would. The key bytes 0 to 15 read
    // "000102030405060708090a0b0c0d0e0f" in hex, so a wrong byte order would show in the URL.
    static void Publish(fishClientFile* f, const char* url) {
        f->m_State = fishClientFile_State_Done;
        (void)wString_Set(&f->m_URL, url);
        for (int i = 0; i < 16; ++i) f->m_ReadKey[i] = static_cast<uint8_t>(i);
    }
};

}  // namespace

TEST_F(DisplayRegistry, PagesAreRegisteredOncePerUUIDAndUnregisteredByUUID) {
    json_t* a = Page("aaaaaaaa-0000-4000-8000-000000000001");
    json_t* sameID = Page("aaaaaaaa-0000-4000-8000-000000000001");
    json_t* none = json_object();
    EXPECT_EQ(0, Displays_RegisterDisplay(&reg, a));
    // A second object with a known uuid is not added and gives 1; an object without "uuid" gives
    // -1 and a null registry -2.
    EXPECT_EQ(1, Displays_RegisterDisplay(&reg, sameID));
    EXPECT_EQ(-1, Displays_RegisterDisplay(&reg, none));
    EXPECT_EQ(-2, Displays_RegisterDisplay(nullptr, a));
    // The very object that was registered, not a copy and not `sameID`.
    EXPECT_EQ(a, Displays_GetDisplay(&reg, "aaaaaaaa-0000-4000-8000-000000000001"));
    // The registry holds its own reference.
    EXPECT_EQ(2u, a->refcount);
    // Dispose declines with 1 while a page is still registered and leaves the list as it was. That
    // is why TearDown empties the list first.
    EXPECT_EQ(1, Displays_Dispose(&reg));
    EXPECT_EQ(1u, reg.pages.count);
    // Another object of the same uuid takes it out.
    Displays_UnregisterDisplay(&reg, sameID);
    EXPECT_EQ(nullptr, Displays_GetDisplay(&reg, "aaaaaaaa-0000-4000-8000-000000000001"));
    // Back to the test's own reference: the registry released the object it held, not the one
    // passed in.
    EXPECT_EQ(1u, a->refcount);
    // An object without a uuid matches nothing; the call just has to return.
    Displays_UnregisterDisplay(&reg, none);
    json_decref(a);
    json_decref(sameID);
    json_decref(none);
}

TEST_F(DisplayRegistry, TheListCarriesItsDigestAndACurrentDigestGetsNoData) {
    // Has no "icon", so the list must fill in an empty one, and it has a "time" of its own.
    json_t* p = Page("aaaaaaaa-0000-4000-8000-000000000001", ",\"description\":\"Floor 1\",\"editable\":true,\"time\":77");
    ASSERT_EQ(0, Displays_RegisterDisplay(&reg, p));
    json_decref(p);
    json_t* data = nullptr;
    ASSERT_EQ(0, Ask("GetList", "{}", &data));
    // Compared as text, order of members included, because the digest is taken over the text:
    // another order would give another digest.
    const std::string apps = "\"apps\":[{\"uuid\":\"aaaaaaaa-0000-4000-8000-000000000001\",\"path\":\"Heating/Page\","
                             "\"description\":\"Floor 1\",\"icon\":\"\",\"editable\":true,\"time\":77}]";
    const std::string first = Dump(data);
    EXPECT_NE(std::string::npos, first.find(",\"name\":\"Plant\",\"area\":\"Roof\"," + apps)) << first;
    // The digest is that of the object's compact text without it.
    const std::string hash = json_string_value(json_object_get(data, "hash"));
    json_object_del(data, "hash");
    const std::string without = Dump(data);
    // The remaining members keep their order after the deletion, so this text is the one that was
    // hashed before "hash" was added.
    EXPECT_EQ(MD5_HashToString(without.data(), without.size()), hash);
    json_decref(data);

    // A client that sends the current digest gets 1 and no data, which spares it the whole list.
    EXPECT_EQ(1, Ask("GetList", ("{\"hash\":\"" + hash + "\"}").c_str(), &data));
    EXPECT_EQ(nullptr, data);
    // A page without icon or time is listed with the defaults, and the digest changes.
    json_t* q = Page("bbbbbbbb-0000-4000-8000-000000000002");
    ASSERT_EQ(0, Displays_RegisterDisplay(&reg, q));
    json_decref(q);
    // The old digest no longer matches once a second page is registered, so the full list comes
    // again with 0.
    ASSERT_EQ(0, Ask("GetList", ("{\"hash\":\"" + hash + "\"}").c_str(), &data));
    EXPECT_NE(hash, json_string_value(json_object_get(data, "hash")));
    EXPECT_NE(std::string::npos, Dump(data).find("{\"uuid\":\"bbbbbbbb-0000-4000-8000-000000000002\",\"path\":\"Heating/Page\","
                                                 "\"description\":\"\",\"icon\":\"\",\"editable\":false,\"time\":0}"));
    json_decref(data);
}

TEST_F(DisplayRegistry, TheStartPageIsOfferedThenStoredOnlyForASignerThenServedByState) {
    json_t* data = nullptr;
    // Code 3 means that no start page is stored. The answer then carries a default page in
    // "fileData" that a client can edit and store.
    ASSERT_EQ(3, Ask("GetStartpage", "{}", &data));
    json_t* def = json_object_get(data, "fileData");
    EXPECT_EQ(fishClientFile_State_NoLocalFile, json_integer_value(json_object_get(data, "state")));
    EXPECT_STREQ("Startpage", json_string_value(json_object_get(def, "path")));
    EXPECT_TRUE(json_is_true(json_object_get(def, "editable")));
    // Taken from "network" in config.json, in the same UUID(...) form.
    EXPECT_STREQ("UUID(5e7c0a11-1111-4222-8333-444455556666)", json_string_value(json_object_get(def, "network")));
    EXPECT_EQ(0u, json_array_size(json_object_get(def, "list")));
    uuid parsed;
    // Checked only for being a uuid, as the test has no fixed value to compare it with.
    EXPECT_EQ(0, uuid_Parse(&parsed, json_string_value(json_object_get(def, "uuid"))));
    json_decref(data);

    const char* page = "{\"file\":{\"version\":1,\"path\":\"Startpage\",\"list\":[1]}}";
    // Unsigned, storing is refused and nothing is written.
    EXPECT_EQ(Displays_Refused, Ask("SetStartpage", page, &data));
    EXPECT_EQ(nullptr, data);
    EXPECT_FALSE(FileExists(Displays_StartpagePath));
    // Signed, but "file" is a number and not an object: -2. The answer still carries the version,
    // unlike the refusal above, which has no data.
    EXPECT_EQ(-2, Ask("SetStartpage", "{\"file\":3}", &data, true));
    EXPECT_EQ("{\"version\":1}", Dump(data));
    json_decref(data);
    EXPECT_EQ(0, Ask("SetStartpage", page, &data, true));
    EXPECT_EQ("{\"version\":1}", Dump(data));
    json_decref(data);
    json_t* stored = jansson_load_file(Displays_StartpagePath, 0, nullptr);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(1u, json_array_size(json_object_get(stored, "list")));
    json_decref(stored);

    // The record behind GetStartpage for the stored file. The cases below change its state in
    // place, and each following request has to report that state.
    fishClientFile* f = Record(Displays_StartpagePath);
    ASSERT_NE(nullptr, f);
    struct Case {
        int state;
        int code;
    };
    // A requested transfer gives 1, a failed one -3 and a running one 2. Only the running one is
    // answered with "progress".
    for (const Case c : {Case{fishClientFile_State_SendRequested, 1}, Case{fishClientFile_State_Error, -3},
                         Case{fishClientFile_State_Sending, 2}}) {
        SCOPED_TRACE(fishClientFile_State_PRI[c.state]);
        f->m_State = c.state;
        EXPECT_EQ(c.code, Ask("GetStartpage", "{}", &data));
        EXPECT_EQ(c.state, json_integer_value(json_object_get(data, "state")));
        EXPECT_EQ(c.state == fishClientFile_State_Sending, json_object_get(data, "progress") != nullptr);
        json_decref(data);
    }
    // Done is the state that gives 0 and a read URL, with the key added as a query.
    Publish(f, "https://files.example/sp");
    EXPECT_EQ(0, Ask("GetStartpage", "{}", &data));
    EXPECT_STREQ("https://files.example/sp?key=000102030405060708090a0b0c0d0e0f",
                 json_string_value(json_object_get(data, "url")));
    json_decref(data);
    // The requests left no handle behind.
    EXPECT_EQ(0u, f->m_Handles.count);
}

TEST_F(DisplayRegistry, APageIsWrittenForPublishingThenServedByURLAndItsFileRemoved) {
    json_t* p = Page(pageUUID.c_str(), ",\"list\":[{\"x\":1}]");
    ASSERT_EQ(0, Displays_RegisterDisplay(&reg, p));
    json_t* data = nullptr;
    // GetDisplay gives -1 both without a uuid and for a uuid that is not registered.
    EXPECT_EQ(-1, Ask("GetDisplay", "{}", &data));
    EXPECT_EQ(-1, Ask("GetDisplay", "{\"uuid\":\"cccccccc-0000-4000-8000-000000000003\"}", &data));
    const std::string path = std::string(Displays_PageFolder) + "/" + pageUUID + ".json";
    // The first request writes the page to its file and answers 1. The state it reports is still
    // NoLocalFile, although the file can be read right afterwards.
    ASSERT_EQ(1, Ask("GetDisplay", ("{\"uuid\":\"" + pageUUID + "\"}").c_str(), &data));
    EXPECT_EQ(fishClientFile_State_NoLocalFile, json_integer_value(json_object_get(data, "state")));
    json_decref(data);
    json_t* written = jansson_load_file(path.c_str(), 0, nullptr);
    EXPECT_TRUE(json_equal(p, written)) << ReadFile(path);
    json_decref(written);
    fishClientFile* f = Record(path);
    ASSERT_NE(nullptr, f);
    // Stands in for the upload, which does not run here, so that the next request finds the page
    // published.
    Publish(f, "https://files.example/page");
    ASSERT_EQ(0, Ask("GetDisplay", ("{\"uuid\":\"" + pageUUID + "\"}").c_str(), &data));
    EXPECT_STREQ("https://files.example/page?key=000102030405060708090a0b0c0d0e0f",
                 json_string_value(json_object_get(data, "url")));
    json_decref(data);
    // The file only serves the upload: the request answered with the URL also removes it.
    EXPECT_FALSE(FileExists(path));
    json_decref(p);

    // Unlike GetDisplay, "get" tells a request without uuid (-1) from one for an unknown page
    // (-2). For a known page it gives 0 without data.
    EXPECT_EQ(-1, Ask("get", "{}", &data));
    EXPECT_EQ(-2, Ask("get", "{\"uuid\":\"cccccccc-0000-4000-8000-000000000003\"}", &data));
    EXPECT_EQ(0, Ask("get", ("{\"uuid\":\"" + pageUUID + "\"}").c_str(), &data));
    EXPECT_EQ(nullptr, data);
    // An unknown method is not an error to the handler: it gives 0 and no data.
    EXPECT_EQ(0, Ask("Unknown", "{}", &data));
    EXPECT_EQ(nullptr, data);
}

TEST_F(DisplayRegistry, APageNamedByAnythingButAUUIDIsNotServedAndNoPathIsMadeOfIt) {
    // Registered pages whose "uuid" is not one (a program file is outside input).
    for (const char* name : {"../../etc/passwd", "x/../../y", "..", "", "AAAAAAAA-0000-4000-8000-000000000004/../z"}) {
        SCOPED_TRACE(name);
        json_t* p = Page(name);
        // Registration accepts these names, so the -1 below comes from the check of the name and
        // not from a page that is not there.
        ASSERT_EQ(0, Displays_RegisterDisplay(&reg, p));
        json_t* data = nullptr;
        EXPECT_EQ(-1, Ask("GetDisplay", (std::string("{\"uuid\":\"") + name + "\"}").c_str(), &data));
        EXPECT_EQ(nullptr, data);
        Displays_UnregisterDisplay(&reg, p);
        json_decref(p);
    }
    // No file record may come of these requests. The client may not even have been created, which
    // counts as zero records.
    EXPECT_EQ(0u, g_FishClient ? g_FishClient->m_Files.count : 0u);
}
