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
#include <cstdint>

struct ComMessage;

// 0 allowed; -1 refused (also for a letter outside "LRWCD").
[[nodiscard]] int wComAccess_Check(const ComMessage* request, char letter);
// The uuid a request is known by: 1 with its 16 bytes when it carries a verified signature by
// its source, else 0.
int wComAccess_VerifiedSigner(const ComMessage* request, uint8_t out[16]);
