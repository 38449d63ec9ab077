#pragma once
// Who may do what through a rOzo session: the one check every request handler makes. A handler
// names the right its request needs, as its letter of "LRWCD" (L list, R read, W write, C create,
// D delete), and carries the request out only when the check allows it.
//
// - W, C and D change state: the request must carry a verified signature by its own source (the
//   signer is the sender), and the configuration's "rights" text must grant that signer the
//   letter (Rights_Match).
// - L and R: a verified signer is matched as itself; any other sender only through the all-zero
//   uuid entry, which stands for everyone.
// The rights text is the configuration's "rights" string, or the default text when the
// configuration holds none. Refusals are printed with the method and the letter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

struct ComMessage;

// One row of a module's table of requests: the method, the letter of the right it needs and the
// handler that carries it out. Each module that answers requests keeps one such table, so that
// the right every request needs stands in one place, and walks it with wComAccess_Find, then
// wComAccess_Check with the row's letter, before the handler runs.
template <typename Handler>
struct wComAccess_Request {
    const char* method;
    char letter;
    Handler handler;
};

// 0 allowed; -1 refused (also for a letter outside "LRWCD").
[[nodiscard]] int wComAccess_Check(const ComMessage* request, char letter);
// The uuid a request is known by: 1 with its 16 bytes when it carries a verified signature by
// its source, else 0.
int wComAccess_VerifiedSigner(const ComMessage* request, uint8_t out[16]);
// The request's method text, or NULL when its method is not a STRING.
const char* wComAccess_Method(const ComMessage* request);

// The row of the request's method, or NULL (not a STRING method, or not in the table).
template <typename Row>
const Row* wComAccess_Find(std::span<const Row> table, const ComMessage* request) {
    const char* method = wComAccess_Method(request);
    if (!method) return nullptr;
    for (const Row& row : table)
        if (std::strcmp(row.method, method) == 0) return &row;
    return nullptr;
}
template <typename Row, size_t N>
const Row* wComAccess_Find(const Row (&table)[N], const ComMessage* request) {
    return wComAccess_Find(std::span<const Row>(table), request);
}
