#pragma once
// Small text rules shared by the HTTP clients: what may stand in a URL or a header that is written
// into a request, and how a URL is shown on the console.
#include <cstddef>

// 1 when the URL may be put into a request line: 1 to 1023 bytes, none of them a control byte,
// a blank or DEL (a CR or LF would end the request line and start lines of the caller's choice).
[[nodiscard]] int HTTPCommon_IsSafeURL(const char* url);
// 1 when a header name is a token (letters, digits and !#$%&'*+-.^_`|~), 1 to 255 bytes.
[[nodiscard]] int HTTPCommon_IsSafeHeaderName(const char* name);
// 1 when a header value holds no control byte but tab (no CR or LF: it stays one header line).
[[nodiscard]] int HTTPCommon_IsSafeHeaderValue(const char* value);
// The URL as it may be printed: user and password ("scheme://user:pass@host") become "***".
// Cut to fit `size` (the text is for display only). Answers out.
const char* HTTPCommon_DisplayURL(const char* url, char* out, size_t size);
