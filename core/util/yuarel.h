#pragma once
// URL splitter. yuarel_init copies the URL and splits the copy in place (NUL characters are
// written into it); every text of the record points into that copy and is null when absent.
//
//   scheme://username:password@host:port/path?query#fragment
//
// The path is the text after the first "/" that follows the host, without that slash. Without
// a port, "https" gets 443 and any other scheme 80. Hosts in brackets (IPv6) are not supported.
#include <type_traits>

struct yuarel {
    char* scheme;
    char* username;
    char* password;
    char* host;
    int port;
    char* path;
    char* query;
    char* fragment;
    char* copy;  // owned by the record from yuarel_init to yuarel_dispose
};
static_assert(std::is_trivially_copyable_v<yuarel>);

struct yuarel_param {
    char* key;
    char* val;  // null when the parameter has no "="
};

// 0; -1 null text; -2 text shorter than 9 characters; -3 the copy cannot be allocated;
// -4 the text is not a URL (nothing is kept).
[[nodiscard]] int yuarel_init(yuarel* url, const char* text);
// Splits `text` in place. 0, or -1 when it is not a URL (the port must be 0..65535 in digits).
// The port is left untouched when the text names none.
[[nodiscard]] int yuarel_parse(yuarel* url, char* text);
// Frees the owned copy; safe to call twice.
void yuarel_dispose(yuarel* url);
// Splits a path at "/", skipping empty pieces. The number of pieces (at most max); -1 for a
// null or empty path.
int yuarel_split_path(char* path, char** parts, int max);
// Splits a query at the delimiter into at most max parameters, each at its first "=".
// The count; -1 for a null or empty query.
int yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int max);
