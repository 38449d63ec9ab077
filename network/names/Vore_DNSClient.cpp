/*
 * Resolves host names to IPv4 addresses through one DNS resolver over UDP and caches the answers.
 * Vore_DNSClient_Resolve does not wait: it answers from the cache or sends a query and reports
 * Pending, and the caller asks again later. The task step Vore_DNSClient_Work reads the replies,
 * parses them, matches them to pending entries by query id and times out the rest. The global
 * client with its fixed table of entries is shared by both sides. Work suspends its task when no
 * entry needs watching, and Vore_DNSClient_Send resumes it.
 */
#include "network/names/Vore_DNSClient.h"

#include <arpa/inet.h>
#include <bsd/stdlib.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "core/util/hex.h"

Vore_DNSClient* g_Vore_DNSClient = nullptr;

namespace {

constexpr uint16_t kFlagQR = 0x8000;
constexpr uint16_t kFlagRD = 0x0100;
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kQuerySize = 512;  // header, a name of at most 256 bytes, type and class

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

bool IsFailedState(int state) { return state == Vore_DNSClient_State_Failed || state == 3; }

// A query may be sent for the entry: never asked yet, or the last attempt (for a failed entry:
// the failure) is old enough.
bool RetryDue(const Vore_DNSClient_Item* item, uint64_t now) {
    if (!item->queried) return true;
    uint64_t since = item->lastQuery;
    // A timeout marks an entry failed later than its query went out, so the later time starts the
    // wait: sent at 1000 and failed at 6000, the name may be asked again from 6000 +
    // Vore_DNSClient_RetryMS.
    if ((item->state == Vore_DNSClient_State_Failed || item->state == 3) && item->time > since) since = item->time;
    return now - since >= Vore_DNSClient_RetryMS;
}

// The entry's time is in milliseconds and its TTL in seconds: an answer taken at 5000 with a TTL
// of 60 expires at 65000.
bool Expired(const Vore_DNSClient_Item* item, uint64_t now) {
    return now >= item->time + static_cast<uint64_t>(item->ttl) * 1000u;
}

// Names compare without regard to case or a final dot ("A.test." asks what "a.test" answers).
bool SameName(const char* a, const char* b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    if (la > 0 && a[la - 1] == '.') --la;
    if (lb > 0 && b[lb - 1] == '.') --lb;
    // Equal lengths are required first, so a name does not match a longer one that merely starts
    // with it. "A.test." is cut from 7 to 6 characters and then equals "a.test".
    return la == lb && strncasecmp(a, b, la) == 0;
}

// Draws random ids until one is used by no other pending entry, because a reply is matched to its
// entry by id. The entry itself is left out of the check, as its old id is about to be replaced.
uint16_t NewQueryId(const Vore_DNSClient* client, const Vore_DNSClient_Item* self) {
    for (;;) {
        uint16_t id = 0;
        arc4random_buf(&id, sizeof(id));
        bool used = false;
        for (const Vore_DNSClient_Item& it : client->items)
            if (&it != self && it.host && it.state == Vore_DNSClient_State_Pending && it.queryId == id) used = true;
        if (!used) return id;
    }
}

}  // namespace

// ---------------------------------------------------------------- codec

int Vore_DNSClient_WriteName(uint8_t* out, uint32_t capacity, const char* name) {
    // Writes each label as a length byte and its text, then a zero byte: "a.test" becomes 1 'a' 4
    // 't' 'e' 's' 't' 0, 8 bytes, and "a.test." gives the same. An empty name gives the zero byte
    // alone. The result is the number of bytes written, or a negative code for what is wrong with
    // the name or the room.
    size_t total = std::strlen(name);
    if (total > Vore_DNSClient_MaxQueryName) return -3;
    uint32_t pos = 0;
    const char* p = name;
    while (*p) {
        const char* dot = std::strchr(p, '.');
        size_t len = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
        // A dot at the very end closes the last label and does not begin an empty one.
        bool last = !dot || dot[1] == '\0';
        // Catches a leading dot and two dots in a row. A zero length byte here would end the name
        // early for whoever reads the message.
        if (len == 0) return -4;
        if (!last && len >= 64) return -1;
        if (last && len > 63) return -2;
        // Counts the length byte, the label and the final zero, so after any label there is still
        // room for the terminator.
        if (pos + 1 + len + 1 > capacity) return -5;
        out[pos++] = static_cast<uint8_t>(len);
        std::memcpy(out + pos, p, len);
        pos += static_cast<uint32_t>(len);
        p += len;
        if (*p == '.') ++p;
    }
    if (pos + 1 > capacity) return -5;
    out[pos++] = 0;
    return static_cast<int>(pos);
}

// Writes six 16-bit fields, high byte first, and returns the 12 bytes they take.
int Vore_DNSClient_WriteHeader(uint8_t* out, uint32_t capacity, const Vore_DNSClient_Header* h) {
    if (capacity < kHeaderSize) return -1;
    Put16(out, h->id);
    Put16(out + 2, h->flags);
    Put16(out + 4, h->qd);
    Put16(out + 6, h->an);
    Put16(out + 8, h->ns);
    Put16(out + 10, h->ar);
    return kHeaderSize;
}

int Vore_DNSClient_WriteQuestion(uint8_t* out, uint32_t capacity, const char* name, uint16_t type, uint16_t cls) {
    int n = Vore_DNSClient_WriteName(out, capacity, name);
    // The sign is tested before the cast, since a negative code would turn into a huge unsigned
    // number. The 4 bytes are the type and class behind the name.
    if (n < 0 || static_cast<uint32_t>(n) + 4 > capacity) {
        std::printf("Vore_DNSClient_WriteName: %i\r\n", n < 0 ? n : -5);
        return -1;
    }
    Put16(out + n, type);
    Put16(out + n + 2, cls);
    return n + 4;
}

int Vore_DNSClient_WriteQuery(uint8_t* out, uint32_t capacity, uint16_t id, const char* name) {
    // One question with recursion desired: the resolver must do the whole lookup, because this
    // client follows no referral to another server. For "a.test" the query is 12 + 8 + 4 = 24
    // bytes.
    Vore_DNSClient_Header h{id, kFlagRD, 1, 0, 0, 0};
    int n = Vore_DNSClient_WriteHeader(out, capacity, &h);
    if (n < 0) {
        std::printf("Vore_DNSClient_WriteHeader: %i\r\n", n);
        return -1;
    }
    int q = Vore_DNSClient_WriteQuestion(out + n, capacity - n, name, Vore_DNSClient_TypeA, Vore_DNSClient_ClassIN);
    if (q < 0) return -2;
    return n + q;
}

int Vore_DNSClient_ParseHeader(const uint8_t* msg, uint32_t n, Vore_DNSClient_Header* h) {
    if (n < kHeaderSize) return -1;
    h->id = Get16(msg);
    h->flags = Get16(msg + 2);
    h->qd = Get16(msg + 4);
    h->an = Get16(msg + 6);
    h->ns = Get16(msg + 8);
    h->ar = Get16(msg + 10);
    return kHeaderSize;
}

// Reads a possibly compressed name as dotted text; out needs room for Vore_DNSClient_MaxNameText
// characters and a NUL. The caller's offset moves only on success. In a reply to "a.test" the
// question ends at 24; an answer name C0 0C there points to 12, the text is read from 12, and the
// offset becomes 26.
int Vore_DNSClient_ParseName(const uint8_t* msg, uint32_t n, uint32_t* offset, char* out) {
    uint32_t pos = *offset;
    uint32_t after = 0;  // where the caller goes on: after the first pointer, else after the end
    bool jumped = false;
    // Every pointer must lead to an offset before the labels it interrupts, so the walk always
    // moves backwards and a loop of pointers cannot go round.
    uint32_t floor = pos;
    size_t len = 0;
    out[0] = '\0';
    for (;;) {
        if (pos >= n) return -1;
        uint8_t b = msg[pos];
        if ((b & 0xC0) == 0xC0) {
            if (pos + 1 >= n) return -1;
            // A pointer is two bytes whose lower 14 bits are an offset from the start of the
            // message, which is why the whole message is passed in and not just the record.
            uint32_t target = (static_cast<uint32_t>(b & 0x3F) << 8) | msg[pos + 1];
            if (target >= floor) return -1;
            // Only the first pointer decides where the record goes on; later ones are followed
            // within text that belongs to earlier records.
            if (!jumped) after = pos + 2;
            jumped = true;
            floor = target;
            pos = target;
            continue;
        }
        if ((b & 0xC0) != 0) return -1;  // the reserved label kinds
        if (b == 0) {
            ++pos;
            break;
        }
        // The whole label must lie inside the message. Whether another byte follows it is checked
        // at the top of the next round.
        if (pos + 1 + b > n) return -1;
        if (len > 0) {
            if (len + 1 > Vore_DNSClient_MaxNameText) return -1;
            out[len++] = '.';
        }
        if (len + b > Vore_DNSClient_MaxNameText) return -1;
        for (uint32_t i = 0; i < b; ++i) {
            char c = static_cast<char>(msg[pos + 1 + i]);
            // A dot or NUL inside a label would make another name of the same text.
            if (c == '\0' || c == '.') return -1;
            out[len++] = c;
        }
        pos += 1 + b;
    }
    out[len] = '\0';
    *offset = jumped ? after : pos;
    return 0;
}

int Vore_DNSClient_ParseQuestion(const uint8_t* msg, uint32_t n, uint32_t* offset, Vore_DNSClient_Question* q) {
    int r = Vore_DNSClient_ParseName(msg, n, offset, q->name);
    if (r != 0) {
        std::printf("Vore_DNSClient_ParseName: %i\r\n", r);
        return -1;
    }
    // ParseName has moved the offset past the name, so the type and class must fit in the next 4
    // bytes.
    if (*offset + 4 > n) return -1;
    q->type = Get16(msg + *offset);
    q->cls = Get16(msg + *offset + 2);
    *offset += 4;
    return 0;
}

int Vore_DNSClient_ParseAnswer(const uint8_t* msg, uint32_t n, uint32_t* offset, Vore_DNSClient_Answer* a) {
    int r = Vore_DNSClient_ParseName(msg, n, offset, a->name);
    if (r != 0) {
        std::printf("Vore_DNSClient_ParseName: %i\r\n", r);
        return -1;
    }
    uint32_t p = *offset;
    // The fixed part after the name is 10 bytes: type 2, class 2, TTL 4 and data length 2.
    if (p + 10 > n) return -1;
    a->type = Get16(msg + p);
    a->cls = Get16(msg + p + 2);
    // A TTL with its top bit set comes out negative here; HandleResponse raises a TTL below
    // Vore_DNSClient_MinTTL to that minimum.
    a->ttl = static_cast<int32_t>((static_cast<uint32_t>(Get16(msg + p + 4)) << 16) | Get16(msg + p + 6));
    a->rdlength = Get16(msg + p + 8);
    p += 10;
    // The first test protects the fixed data array, the second the end of the message. Either
    // failure makes ParseResponse give up the whole message, since the start of the next record is
    // then not established.
    if (a->rdlength > Vore_DNSClient_MaxRData || p + a->rdlength > n) return -1;
    std::memcpy(a->data, msg + p, a->rdlength);
    *offset = p + a->rdlength;
    return 0;
}

// Walks header, questions and answers in message order, as each record's start is known only after
// the one before it is parsed. The authority and additional sections are left unread. The caller's
// response is reused between messages, so it is cleared first.
int Vore_DNSClient_ParseResponse(const uint8_t* msg, uint32_t n, Vore_DNSClient_Response* response) {
    Vore_DNSClient_ClearResponse(response);
    int r = Vore_DNSClient_ParseHeader(msg, n, &response->header);
    if (r < 0) {
        std::printf("Vore_DNSClient_ParseHeader: %i\r\n", r);
        return -1;
    }
    std::printf("header.an: %u\r\n", response->header.an);
    uint32_t offset = kHeaderSize;
    Vore_DNSClient_Question extraQuestion;
    for (uint32_t i = 0; i < response->header.qd; ++i) {
        // Records beyond the array are still parsed, into a scratch record, because the offset has
        // to move past them to reach what follows.
        bool keep = i < static_cast<uint32_t>(Vore_DNSClient_MaxQuestions);
        Vore_DNSClient_Question* q = keep ? &response->questions[i] : &extraQuestion;
        r = Vore_DNSClient_ParseQuestion(msg, n, &offset, q);
        if (r != 0) {
            std::printf("Vore_DNSClient_ParseQuestion: %i\r\n", r);
            return -3;
        }
        if (keep) response->questionCount = static_cast<int>(i + 1);
    }
    Vore_DNSClient_Answer extraAnswer;
    for (uint32_t i = 0; i < response->header.an; ++i) {
        bool keep = i < static_cast<uint32_t>(Vore_DNSClient_MaxAnswers);
        Vore_DNSClient_Answer* a = keep ? &response->answers[i] : &extraAnswer;
        r = Vore_DNSClient_ParseAnswer(msg, n, &offset, a);
        if (r != 0) {
            std::printf("Vore_DNSClient_ParseAnswer: %i\r\n", r);
            return -4;
        }
        // Counted only after a successful parse, so answerCount covers complete records only.
        if (keep) response->answerCount = static_cast<int>(i + 1);
    }
    return 0;
}

void Vore_DNSClient_ClearHeader(Vore_DNSClient_Header* h) { std::memset(h, 0, sizeof(*h)); }
void Vore_DNSClient_ClearQuestion(Vore_DNSClient_Question* q) { std::memset(q, 0, sizeof(*q)); }
void Vore_DNSClient_ClearAnswer(Vore_DNSClient_Answer* a) { std::memset(a, 0, sizeof(*a)); }
void Vore_DNSClient_ClearResponse(Vore_DNSClient_Response* r) {
    Vore_DNSClient_ClearHeader(&r->header);
    // Only the records a previous parse kept carry anything.
    for (int i = 0; i < r->questionCount && i < Vore_DNSClient_MaxQuestions; ++i)
        Vore_DNSClient_ClearQuestion(&r->questions[i]);
    for (int i = 0; i < r->answerCount && i < Vore_DNSClient_MaxAnswers; ++i) Vore_DNSClient_ClearAnswer(&r->answers[i]);
    r->questionCount = 0;
    r->answerCount = 0;
}

// Takes the flag word apart bit by bit: 0x8180 prints QR 1, RD 1, RA 1 and the other flags 0.
void Vore_DNSClient_PrintHeader(const Vore_DNSClient_Header* h) {
    std::printf("---------Header---------\r\n");
    std::printf("ID: %u\r\n", h->id);
    std::printf("flags: %u\r\n", h->flags);
    std::printf("\tflags.QR: %u\r\n", (h->flags >> 15) & 1u);
    std::printf("\tflags.OP: %u\r\n", (h->flags >> 11) & 0xFu);
    std::printf("\tflags.AA: %u\r\n", (h->flags >> 10) & 1u);
    std::printf("\tflags.TC: %u\r\n", (h->flags >> 9) & 1u);
    std::printf("\tflags.RD: %u\r\n", (h->flags >> 8) & 1u);
    std::printf("\tflags.RA: %u\r\n", (h->flags >> 7) & 1u);
    std::printf("\tflags.Z:  %u\r\n", (h->flags >> 4) & 7u);
    std::printf("\tflags.RC: %u\r\n", h->flags & 0xFu);
    std::printf("QD: %u\r\n", h->qd);
    std::printf("AN: %u\r\n", h->an);
    std::printf("NS: %u\r\n", h->ns);
    std::printf("AR: %u\r\n", h->ar);
    std::printf("------------------------\r\n");
}

void Vore_DNSClient_PrintQuestion(const Vore_DNSClient_Question* q) {
    std::printf("---------Question---------\r\n");
    std::printf("QNAME: \"%s\"\r\n", q->name);
    std::printf("QTYPE: %u\r\n", q->type);
    std::printf("QCLASS: %u\r\n", q->cls);
}

void Vore_DNSClient_PrintAnswer(const Vore_DNSClient_Answer* a) {
    std::printf("---------Answer---------\r\n");
    std::printf("NAME: \"%s\"\r\n", a->name);
    std::printf("TYPE: %u\r\n", a->type);
    std::printf("CLASS: %u\r\n", a->cls);
    std::printf("TTL: %i\r\n", a->ttl);
    std::printf("RDLENGTH: %u\r\n", a->rdlength);
    hex_printf2("RDDATA", a->data, a->rdlength);
}

// ---------------------------------------------------------------- cache

Vore_DNSClient_Item* Vore_DNSClient_FindItemByHost(const char* host) {
    if (!g_Vore_DNSClient || !host) return nullptr;
    // The comparison is exact, unlike SameName, so "A.test" and "a.test" take separate entries.
    for (Vore_DNSClient_Item& it : g_Vore_DNSClient->items)
        if (it.host && std::strcmp(it.host, host) == 0) return &it;
    return nullptr;
}

// Only pending entries match, so a repeated or late reply finds nothing once its entry has left
// that state.
Vore_DNSClient_Item* Vore_DNSClient_FindItemByID(uint16_t id) {
    if (!g_Vore_DNSClient) return nullptr;
    for (Vore_DNSClient_Item& it : g_Vore_DNSClient->items)
        if (it.host && it.state == Vore_DNSClient_State_Pending && it.queryId == id) return &it;
    return nullptr;
}

void Vore_DNSClient_DisposeItem(Vore_DNSClient_Item* item) {
    if (!item) return;
    if (item->host) {
        std::printf("\r\nVore_DNSClient dispose entry \"%s\"\r\n", item->host);
        WAllocator_Free(item->host);
    }
    // A null host marks a free slot, so clearing the record also gives the slot back.
    std::memset(item, 0, sizeof(*item));
}

// Takes a free slot or evicts an entry, and stores its own copy of the name. It does not look for
// an existing entry of that name; Resolve does so before calling. The result points into the
// client's table and holds until that entry is disposed or evicted.
Vore_DNSClient_Item* Vore_DNSClient_NewItem(const char* host, uint64_t now) {
    Vore_DNSClient* c = g_Vore_DNSClient;
    if (!c || !host) return nullptr;
    Vore_DNSClient_Item* slot = nullptr;
    for (Vore_DNSClient_Item& it : c->items) {
        if (!it.host) {
            slot = &it;
            break;
        }
    }
    if (!slot) {
        // All taken: give up the entry that is worth least. A failed or unsent one first, then an
        // expired answer, then the answer used longest ago. A pending query keeps its entry.
        int bestRank = 3;
        for (Vore_DNSClient_Item& it : c->items) {
            int rank;
            if (it.state == Vore_DNSClient_State_Pending) continue;
            if (it.state != Vore_DNSClient_State_Resolved) rank = 0;
            else if (Expired(&it, now)) rank = 1;
            else rank = 2;
            // bestRank starts above every rank, so the first candidate is taken; among equals the
            // smaller lastUsed wins. With a failed entry used at 900, an expired one at 100 and a
            // live one at 50, the failed one goes.
            if (rank < bestRank || (rank == bestRank && slot && it.lastUsed < slot->lastUsed)) {
                bestRank = rank;
                slot = &it;
            }
        }
        // Every entry is waiting for a reply, and none may be dropped, so the new name gets no
        // entry.
        if (!slot) return nullptr;
        Vore_DNSClient_DisposeItem(slot);
    }
    size_t len = std::strlen(host);
    auto* copy = static_cast<char*>(WAllocator_Alloc(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, host, len + 1);
    std::memset(slot, 0, sizeof(*slot));
    slot->host = copy;
    slot->state = Vore_DNSClient_State_New;
    slot->time = now;
    slot->lastUsed = now;
    std::printf("\r\nVore_DNSClient allocated new entry \"%s\"\r\n\r\n", copy);
    return slot;
}

// ---------------------------------------------------------------- client

int Vore_DNSClient_Initialize(uint32_t resolverAddress, int port) {
    if (g_Vore_DNSClient) return 1;
    auto* c = static_cast<Vore_DNSClient*>(WAllocator_Calloc(1, sizeof(Vore_DNSClient)));
    if (!c) return -1;
    c->fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (c->fd < 0) {
        WAllocator_Free(c);
        return -2;
    }
    // The socket must not block: Work reads until nothing is left, and a blocking read would hold
    // up its worker at that point.
    int flags = fcntl(c->fd, F_GETFL, 0);
    if (flags < 0 || fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ::close(c->fd);
        WAllocator_Free(c);
        return -2;
    }
    c->resolverAddress = resolverAddress;
    c->resolverPort = port;
    c->resolver.sin_family = AF_INET;
    c->resolver.sin_port = htons(static_cast<uint16_t>(port));
    // Addresses are kept in host byte order throughout and converted only at the socket structure.
    c->resolver.sin_addr.s_addr = htonl(resolverAddress);
    c->nextRun = 0;
    c->task = StateMachineWorker_CreateTask(c, Vore_DNSClient_Work, "Vore_DNSClient", nullptr);
    if (!c->task) {
        ::close(c->fd);
        WAllocator_Free(c);
        return -3;
    }
    // Published last, when socket and task both exist. Until then the other functions see no
    // client, and Work returns at once.
    g_Vore_DNSClient = c;
    return 0;
}

void Vore_DNSClient_Dispose() {
    Vore_DNSClient* c = g_Vore_DNSClient;
    if (!c) return;
    std::printf("Vore_DNSClient_Dispose: %p\r\n", static_cast<void*>(c));
    // The task goes first, since its context is the record freed below.
    if (c->task) StateMachineWorker_DeleteTask(c->task);
    for (Vore_DNSClient_Item& it : c->items) Vore_DNSClient_DisposeItem(&it);
    if (c->fd >= 0) ::close(c->fd);
    WAllocator_Free(c);
    g_Vore_DNSClient = nullptr;
}

// Sends a query under a fresh id and marks the entry pending. -1 means no query could be built and
// the entry is unchanged; -2 means the send failed, and the entry keeps its state but has its
// attempt time recorded.
int Vore_DNSClient_Send(Vore_DNSClient_Item* item, uint64_t now) {
    Vore_DNSClient* c = g_Vore_DNSClient;
    if (!c || !item || !item->host) return -1;
    uint8_t query[kQuerySize];
    uint16_t id = NewQueryId(c, item);
    int n = Vore_DNSClient_WriteQuery(query, sizeof(query), id, item->host);
    if (n < 0) return -1;
    item->queryId = id;
    item->queried = 1;
    item->lastQuery = now;  // also after a failed send, so that it is not retried on every pass
    ssize_t sent = ::sendto(c->fd, query, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&c->resolver),
                            sizeof(c->resolver));
    if (sent != n) {
        std::printf("sendto: %i\r\n", static_cast<int>(sent));
        return -2;
    }
    if (!item->stale) item->time = now;
    item->state = Vore_DNSClient_State_Pending;
    // Work may have suspended the task while nothing was pending; without this the reply would not
    // be read.
    if (c->task) StateMachineWorker_ResumeTask(c->task);
    return 0;
}

// Gives the address in host byte order, written only with the results Resolved and ResolvedStale.
// On Pending the caller has to call again with the same name, as nothing notifies it. "localhost"
// and numeric addresses are answered without the cache, so they work even when no client exists.
int Vore_DNSClient_Resolve(const char* host, uint32_t* address) {
    if (!host || !host[0]) return Vore_DNSClient_Failed;
    if (std::strcmp(host, "localhost") == 0) {
        *address = 0x7F000001u;
        return Vore_DNSClient_Resolved;
    }
    in_addr literal{};
    if (inet_pton(AF_INET, host, &literal) == 1) {
        *address = ntohl(literal.s_addr);
        return Vore_DNSClient_Resolved;
    }
    if (!g_Vore_DNSClient) return Vore_DNSClient_Failed;
    uint64_t now = SystemMonotonicMS();

    Vore_DNSClient_Item* item = Vore_DNSClient_FindItemByHost(host);
    if (!item) {
        // A name that can never be asked takes no entry (and evicts none).
        uint8_t scratch[kQuerySize];
        int r = Vore_DNSClient_WriteName(scratch, sizeof(scratch), host);
        if (r < 0) {
            std::printf("Vore_DNSClient_WriteName: %i\r\n", r);
            return Vore_DNSClient_Failed;
        }
        item = Vore_DNSClient_NewItem(host, now);
        if (!item) return Vore_DNSClient_Failed;
        return Vore_DNSClient_Send(item, now) == 0 ? Vore_DNSClient_Pending : Vore_DNSClient_Failed;
    }

    // Each lookup renews this time, which protects names in use from eviction by NewItem.
    item->lastUsed = now;
    if (item->state == Vore_DNSClient_State_Resolved) {
        if (!Expired(item, now)) {
            *address = item->address;
            return Vore_DNSClient_Resolved;
        }
        if (item->stale) *address = item->address;
    } else if (item->state == Vore_DNSClient_State_Pending) {
        // A refresh is under way for an entry that still has its old address, so the caller gets
        // that instead of having to wait.
        if (item->stale) {
            *address = item->address;
            return Vore_DNSClient_ResolvedStale;
        }
        return Vore_DNSClient_Pending;
    }
    // Expired, failed or never sent: ask again, but not more often than every RetryMS.
    if (!RetryDue(item, now)) return item->stale ? Vore_DNSClient_ResolvedStale : Vore_DNSClient_Failed;
    int sent = Vore_DNSClient_Send(item, now);
    // With an old address in hand the outcome of the send does not matter to the caller.
    if (item->stale) return Vore_DNSClient_ResolvedStale;
    return sent == 0 ? Vore_DNSClient_Pending : Vore_DNSClient_Failed;
}

// Returns the datagram's length, -2 on an error, or 0 when nothing waits or the read was
// interrupted. An empty datagram also gives 0, and Work ends its reading for the pass on it.
int Vore_DNSClient_Recv(uint8_t* buffer, uint32_t capacity, sockaddr_in* from) {
    Vore_DNSClient* c = g_Vore_DNSClient;
    if (!c) return -2;
    socklen_t len = sizeof(*from);
    std::memset(from, 0, sizeof(*from));
    ssize_t n = ::recvfrom(c->fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -2;
}

// Applies a parsed reply to its pending entry. A reply refused with -2 leaves the entry pending,
// so the right one can still arrive. A result of 1 means no usable address was in it, and the
// entry then stays pending until Work times it out.
int Vore_DNSClient_HandleResponse(const Vore_DNSClient_Response* response, uint64_t now) {
    const Vore_DNSClient_Header& h = response->header;
    Vore_DNSClient_Item* item = Vore_DNSClient_FindItemByID(h.id);
    if (!item) return -1;
    // The reply must be a standard-query response to exactly the question asked.
    if (!(h.flags & kFlagQR) || ((h.flags >> 11) & 0xF) != 0) return -2;
    if (h.qd != 1 || response->questionCount != 1) return -2;
    const Vore_DNSClient_Question& q = response->questions[0];
    if (q.type != Vore_DNSClient_TypeA || q.cls != Vore_DNSClient_ClassIN || !SameName(q.name, item->host)) return -2;
    // The resolver reported an error. This is a definite answer, so an older address is dropped
    // too, unlike after a timeout.
    if ((h.flags & 0xF) != 0) {
        item->state = Vore_DNSClient_State_Failed;
        item->time = now;
        item->stale = 0;
        item->hasAddress = 0;
        return -3;
    }
    for (int i = 0; i < response->answerCount; ++i) {
        const Vore_DNSClient_Answer& a = response->answers[i];
        // An alias comes as a record of another type ahead of the address, so other types are
        // skipped and the first usable address wins. The answer's own name is not compared,
        // because behind an alias it differs from the host.
        if (a.type != Vore_DNSClient_TypeA) {
            std::printf("Ignore answer type %u\r\n", a.type);
            continue;
        }
        if (a.rdlength != 4) {
            std::printf("Warning! Wrong A type answer data length! > %u\r\n", a.rdlength);
            continue;
        }
        item->time = now;
        item->ttl = a.ttl < Vore_DNSClient_MinTTL ? Vore_DNSClient_MinTTL : a.ttl;
        // The first byte is the highest: 10, 0, 0, 1 becomes 0x0A000001.
        item->address = (static_cast<uint32_t>(a.data[0]) << 24) | (static_cast<uint32_t>(a.data[1]) << 16) |
                        (static_cast<uint32_t>(a.data[2]) << 8) | a.data[3];
        item->hasAddress = 1;
        item->stale = 0;
        item->state = Vore_DNSClient_State_Resolved;
        return 0;
    }
    return 1;
}

void Vore_DNSClient_Work(StateMachineWorker* task, uint64_t now) {
    Vore_DNSClient* c = g_Vore_DNSClient;
    if (!c) return;
    // Limits the work to one pass per Vore_DNSClient_WorkIntervalMS, however often the worker
    // calls.
    if (now < c->nextRun) return;
    c->nextRun = now + Vore_DNSClient_WorkIntervalMS;

    // Read what is waiting (a bounded number, so that a flood cannot hold the pass).
    uint8_t datagram[Vore_DNSClient_MaxDatagram];
    for (int i = 0; i < Vore_DNSClient_CacheSize; ++i) {
        sockaddr_in from{};
        int n = Vore_DNSClient_Recv(datagram, sizeof(datagram), &from);
        if (n == 0) break;
        if (n < 0) {
            std::printf("Vore_DNSClient_Recv: %i\r\n", n);
            break;
        }
        // The socket is not connected, so datagrams from any sender can arrive; only those from
        // the resolver's address and port are parsed.
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != c->resolver.sin_addr.s_addr ||
            from.sin_port != c->resolver.sin_port)
            continue;
        int r = Vore_DNSClient_ParseResponse(datagram, static_cast<uint32_t>(n), &c->response);
        if (r != 0) {
            std::printf("Vore_DNSClient_ParseResponse: %i\r\n", r);
            continue;
        }
        r = Vore_DNSClient_HandleResponse(&c->response, now);
        if (r != 0) std::printf("Vore_DNSClient_HandleResponse: %i\r\n", r);
    }

    bool waiting = false;
    for (Vore_DNSClient_Item& it : c->items) {
        if (!it.host) continue;
        if (it.state == Vore_DNSClient_State_Pending) {
            if (now - it.lastQuery >= Vore_DNSClient_QueryTimeoutMS) {
                // A timeout is no proof that the name is gone: an entry with an earlier address
                // returns to Resolved, marked stale, and only one without an address fails.
                if (it.hasAddress) {
                    it.stale = 1;
                    it.state = Vore_DNSClient_State_Resolved;
                } else {
                    // RetryDue and the removal below both count from this moment.
                    it.time = now;
                    it.state = Vore_DNSClient_State_Failed;
                    waiting = true;
                }
            } else {
                waiting = true;
            }
        } else if (IsFailedState(it.state)) {
            // A failed entry is kept for a while so that repeated lookups are held back by
            // RetryDue; once removed, the name starts afresh as a new entry.
            if (now - it.time >= Vore_DNSClient_FailedKeepMS) Vore_DNSClient_DisposeItem(&it);
            else waiting = true;
        } else if (it.state == Vore_DNSClient_State_New) {
            // Resolve sends right after creating an entry, so one still New here is an entry whose
            // send failed.
            Vore_DNSClient_DisposeItem(&it);
        }
    }
    // Resolved entries need no passes, because Resolve checks their expiry itself. Pending and
    // failed ones do, for the timeout and the removal, and keep the task running.
    if (!waiting && task) StateMachineWorker_SuspendTask(task, 0);
}
