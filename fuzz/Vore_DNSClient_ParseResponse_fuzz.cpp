// A DNS reply comes from the network. Whatever its bytes: the parse ends, answers one of its
// codes, keeps no more records than it has room for, and every name it keeps is a terminated
// text of at most 255 characters without empty labels that encodes back to the same text. A
// parsed reply handed to the cache leaves the entry consistent.
#include <cstdint>
#include <cstring>

#include "core/StateMachineWorker.h"
#include "fuzz/FuzzSupport.h"
#include "network/names/Vore_DNSClient.h"

namespace {

Vore_DNSClient_Response g_response;

void CheckName(const char* name) {
    size_t len = strnlen(name, Vore_DNSClient_MaxNameText + 1);
    VZ_FUZZ_CHECK(len <= Vore_DNSClient_MaxNameText);
    if (len == 0) return;
    VZ_FUZZ_CHECK(name[0] != '.' && name[len - 1] != '.' && std::strstr(name, "..") == nullptr);
    if (len > Vore_DNSClient_MaxQueryName) return;
    uint8_t wire[300];
    int n = Vore_DNSClient_WriteName(wire, sizeof(wire), name);
    VZ_FUZZ_CHECK(n == static_cast<int>(len) + 2);
    char back[Vore_DNSClient_MaxNameText + 1];
    uint32_t off = 0;
    VZ_FUZZ_CHECK(Vore_DNSClient_ParseName(wire, static_cast<uint32_t>(n), &off, back) == 0);
    VZ_FUZZ_CHECK(off == static_cast<uint32_t>(n) && std::strcmp(back, name) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    if (StateMachineWorker_Initialize() != 0 || Vore_DNSClient_Initialize(0x7F000001u, 9) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > Vore_DNSClient_MaxDatagram) return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    int r = Vore_DNSClient_ParseResponse(data, n, &g_response);
    VZ_FUZZ_CHECK(r == 0 || r == -1 || r == -3 || r == -4);
    if (r != 0) return 0;
    const Vore_DNSClient_Response& resp = g_response;
    VZ_FUZZ_CHECK(resp.questionCount == (resp.header.qd < Vore_DNSClient_MaxQuestions ? resp.header.qd
                                                                                       : Vore_DNSClient_MaxQuestions));
    VZ_FUZZ_CHECK(resp.answerCount == (resp.header.an < Vore_DNSClient_MaxAnswers ? resp.header.an
                                                                                   : Vore_DNSClient_MaxAnswers));
    for (int i = 0; i < resp.questionCount; ++i) CheckName(resp.questions[i].name);
    for (int i = 0; i < resp.answerCount; ++i) {
        CheckName(resp.answers[i].name);
        VZ_FUZZ_CHECK(resp.answers[i].rdlength <= Vore_DNSClient_MaxRData);
    }

    // Hand it to a pending entry asked under the reply's id.
    Vore_DNSClient_Item* item = &g_Vore_DNSClient->items[0];
    if (!item->host) item = Vore_DNSClient_NewItem("a.test", 1000);
    VZ_FUZZ_CHECK(item != nullptr);
    item->state = Vore_DNSClient_State_Pending;
    item->queryId = resp.header.id;
    item->hasAddress = 0;
    item->stale = 0;
    int h = Vore_DNSClient_HandleResponse(&resp, 2000);
    VZ_FUZZ_CHECK(h >= -3 && h <= 1);
    if (h == 0) VZ_FUZZ_CHECK(item->state == Vore_DNSClient_State_Resolved && item->hasAddress && item->ttl >= 10);
    if (h == -3) VZ_FUZZ_CHECK(item->state == Vore_DNSClient_State_Failed && !item->hasAddress);
    if (h == 1 || h == -2) VZ_FUZZ_CHECK(item->state == Vore_DNSClient_State_Pending);
    return 0;
}
