#pragma once
// The program's stub resolver: A queries (RFC 1035) over one non-blocking UDP socket to one
// recursive resolver, a cache of 16 names with their TTLs, and a task that reads the answers
// every 100 ms and expires what waits too long. Connect steps call Vore_DNSClient_Resolve pass
// after pass until it answers with an address or a failure; nothing waits.
//
// A reply is taken only from the resolver's address and port, with the id of a pending query,
// the response bit set and the very question asked. Query ids are random. A name that failed,
// or a stale one, is asked again at most every 10 s, however often it is resolved.
#include <netinet/in.h>

#include <cstdint>
#include <type_traits>

#include "core/StateMachineWorker.h"

// Vore_DNSClient_Resolve results.
inline constexpr int Vore_DNSClient_Pending = 1;
inline constexpr int Vore_DNSClient_Resolved = 2;
inline constexpr int Vore_DNSClient_ResolvedStale = 3;  // the old address while a new query runs
inline constexpr int Vore_DNSClient_Failed = 4;

// Entry states.
inline constexpr int Vore_DNSClient_State_New = 0;
inline constexpr int Vore_DNSClient_State_Pending = 1;
inline constexpr int Vore_DNSClient_State_Resolved = 2;
inline constexpr int Vore_DNSClient_State_Failed = 4;  // 3 is read as failed too

inline constexpr int Vore_DNSClient_CacheSize = 16;
inline constexpr uint32_t Vore_DNSClient_WorkIntervalMS = 100;
inline constexpr uint64_t Vore_DNSClient_QueryTimeoutMS = 10000;  // a query unanswered this long failed
inline constexpr uint64_t Vore_DNSClient_RetryMS = 10000;         // least time between two queries of a name
inline constexpr uint64_t Vore_DNSClient_FailedKeepMS = 10000;    // a failed entry is freed after this
inline constexpr int Vore_DNSClient_MinTTL = 10;                  // seconds
inline constexpr uint32_t Vore_DNSClient_MaxDatagram = 2048;
inline constexpr uint32_t Vore_DNSClient_MaxNameText = 255;  // parsed names, in characters
inline constexpr uint32_t Vore_DNSClient_MaxQueryName = 254;
inline constexpr uint32_t Vore_DNSClient_MaxRData = 258;
// A reply may state more records than these; the rest are checked but not kept.
inline constexpr int Vore_DNSClient_MaxQuestions = 4;
inline constexpr int Vore_DNSClient_MaxAnswers = 32;

inline constexpr uint16_t Vore_DNSClient_TypeA = 1;
inline constexpr uint16_t Vore_DNSClient_TypeCNAME = 5;
inline constexpr uint16_t Vore_DNSClient_ClassIN = 1;

struct Vore_DNSClient_Header {
    uint16_t id;
    uint16_t flags;
    uint16_t qd;
    uint16_t an;
    uint16_t ns;
    uint16_t ar;
};

struct Vore_DNSClient_Question {
    char name[Vore_DNSClient_MaxNameText + 1];
    uint16_t type;
    uint16_t cls;
};

struct Vore_DNSClient_Answer {
    char name[Vore_DNSClient_MaxNameText + 1];
    uint16_t type;
    uint16_t cls;
    int32_t ttl;
    uint16_t rdlength;
    uint8_t data[Vore_DNSClient_MaxRData];
};

struct Vore_DNSClient_Response {
    Vore_DNSClient_Header header;
    int questionCount;  // kept in questions[] (at most Vore_DNSClient_MaxQuestions)
    Vore_DNSClient_Question questions[Vore_DNSClient_MaxQuestions];
    int answerCount;  // kept in answers[]
    Vore_DNSClient_Answer answers[Vore_DNSClient_MaxAnswers];
};
static_assert(std::is_trivially_copyable_v<Vore_DNSClient_Response>);

// One cache entry; all zero when free.
struct Vore_DNSClient_Item {
    uint8_t stale;  // 1: the address stays in use after a re-query went unanswered
    char* host;     // heap copy; NULL = free entry
    int state;
    uint16_t queryId;  // of the last query
    uint64_t time;     // monotonic ms: query sent, answer arrived or failure noted
    int ttl;           // seconds, at least Vore_DNSClient_MinTTL
    uint32_t address;  // IPv4, host order
    uint8_t hasAddress;
    uint8_t queried;     // a query was attempted (lastQuery is valid)
    uint64_t lastQuery;  // monotonic ms of the last query attempt
    uint64_t lastUsed;   // monotonic ms of the last resolve, for eviction
};
static_assert(std::is_trivially_copyable_v<Vore_DNSClient_Item>);

struct Vore_DNSClient {
    uint32_t resolverAddress;  // host order
    int resolverPort;
    int fd;
    sockaddr_in resolver;
    StateMachineWorker* task;
    uint64_t nextRun;
    Vore_DNSClient_Item items[Vore_DNSClient_CacheSize];
    Vore_DNSClient_Response response;  // scratch of the task
};

extern Vore_DNSClient* g_Vore_DNSClient;

// 0; 1 exists already; -1 no memory; -2 no socket; -3 no task.
int Vore_DNSClient_Initialize(uint32_t resolverAddress, int port);
// Vore_DNSClient_Pending, _Resolved, _ResolvedStale (address set for both) or _Failed.
int Vore_DNSClient_Resolve(const char* host, uint32_t* address);
// The task: every 100 ms reads the waiting replies and expires entries.
void Vore_DNSClient_Work(StateMachineWorker* task, uint64_t now);
void Vore_DNSClient_Dispose();

// Codec. Writers answer the bytes written, or a negative code.
// -1 an inner label of 64 bytes or more; -2 a last label above 63; -3 a name above 254
// characters; -4 an empty label; -5 no room.
int Vore_DNSClient_WriteName(uint8_t* out, uint32_t capacity, const char* name);
// 12; -1 no room.
int Vore_DNSClient_WriteHeader(uint8_t* out, uint32_t capacity, const Vore_DNSClient_Header* header);
// Bytes written; -1 (the name's error printed).
int Vore_DNSClient_WriteQuestion(uint8_t* out, uint32_t capacity, const char* name, uint16_t type, uint16_t cls);
// The whole query datagram for an A record of the name: bytes, or -1 / -2 (printed).
int Vore_DNSClient_WriteQuery(uint8_t* out, uint32_t capacity, uint16_t id, const char* name);
// 12; -1 fewer than 12 bytes.
int Vore_DNSClient_ParseHeader(const uint8_t* msg, uint32_t n, Vore_DNSClient_Header* header);
// Reads the name at *offset (labels and compression pointers) into out (256 bytes) and moves
// *offset past it. 0; -1 malformed, too long, past the end, or a pointer that does not lead back.
int Vore_DNSClient_ParseName(const uint8_t* msg, uint32_t n, uint32_t* offset, char* out);
int Vore_DNSClient_ParseQuestion(const uint8_t* msg, uint32_t n, uint32_t* offset, Vore_DNSClient_Question* q);
int Vore_DNSClient_ParseAnswer(const uint8_t* msg, uint32_t n, uint32_t* offset, Vore_DNSClient_Answer* a);
// 0; -1 header; -3 a question; -4 an answer record.
int Vore_DNSClient_ParseResponse(const uint8_t* msg, uint32_t n, Vore_DNSClient_Response* response);

// Steps of the client.
int Vore_DNSClient_Send(Vore_DNSClient_Item* item, uint64_t now);
// One waiting datagram into buffer: its size; 0 none; -2 read error. `from` gets the source.
int Vore_DNSClient_Recv(uint8_t* buffer, uint32_t capacity, sockaddr_in* from);
// 0 resolved; 1 no usable A record (still pending); -1 no pending query with the id; -2 not an
// answer to the question asked; -3 the resolver answered with an error (the entry failed).
int Vore_DNSClient_HandleResponse(const Vore_DNSClient_Response* response, uint64_t now);
Vore_DNSClient_Item* Vore_DNSClient_FindItemByHost(const char* host);
Vore_DNSClient_Item* Vore_DNSClient_FindItemByID(uint16_t id);
// A free entry for the host (evicting a failed, expired or least recently used one when all
// are taken; never a pending one); NULL when none can be had or no memory.
Vore_DNSClient_Item* Vore_DNSClient_NewItem(const char* host, uint64_t now);
void Vore_DNSClient_DisposeItem(Vore_DNSClient_Item* item);

void Vore_DNSClient_ClearHeader(Vore_DNSClient_Header* header);
void Vore_DNSClient_ClearQuestion(Vore_DNSClient_Question* q);
void Vore_DNSClient_ClearAnswer(Vore_DNSClient_Answer* a);
void Vore_DNSClient_ClearResponse(Vore_DNSClient_Response* response);

void Vore_DNSClient_PrintHeader(const Vore_DNSClient_Header* header);
void Vore_DNSClient_PrintQuestion(const Vore_DNSClient_Question* q);
void Vore_DNSClient_PrintAnswer(const Vore_DNSClient_Answer* a);
