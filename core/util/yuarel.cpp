#include "core/util/yuarel.h"

#include <cstring>

#include "core/WAllocator.h"

namespace {
// Cuts the text at the first `mark` and answers the text after it, or null without a mark.
char* CutAt(char* text, char mark) {
    char* p = std::strchr(text, mark);
    if (!p) return nullptr;
    *p = '\0';
    return p + 1;
}

// A port of 1 to 5 digits, at most 65535.
bool ParsePort(const char* text, int* port) {
    size_t n = std::strlen(text);
    if (n == 0 || n > 5) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (v > 65535) return false;
    *port = v;
    return true;
}
}  // namespace

int yuarel_parse(yuarel* url, char* text) {
    if (!url || !text) return -1;
    // The fragment first: a "?" after the "#" belongs to the fragment.
    url->fragment = CutAt(text, '#');
    url->query = CutAt(text, '?');

    if (*text == '/') {
        url->path = text + 1;
        return 0;
    }

    char* colon = std::strchr(text, ':');
    if (!colon || colon == text || std::strncmp(colon + 1, "//", 2) != 0) return -1;
    *colon = '\0';
    url->scheme = text;
    char* host = colon + 3;
    if (*host == '\0' || *host == '/') return -1;

    url->path = CutAt(host, '/');

    // Credentials end at the last "@", so a host never holds one.
    char* at = std::strrchr(host, '@');
    if (at) {
        if (at == host) return -1;
        *at = '\0';
        char* user = host;
        char* pass = CutAt(user, ':');
        if (!pass) return -1;
        url->username = user;
        url->password = pass;
        host = at + 1;
    }
    if (*host == '\0') return -1;

    char* port = CutAt(host, ':');
    if (port && !ParsePort(port, &url->port)) return -1;
    if (*host == '\0') return -1;
    url->host = host;
    return 0;
}

int yuarel_init(yuarel* url, const char* text) {
    if (!url) return -1;
    std::memset(url, 0, sizeof(*url));
    if (!text) return -1;
    const size_t len = std::strlen(text);
    if (len < 9) return -2;
    auto* copy = static_cast<char*>(WAllocator_Alloc(len + 1));
    if (!copy) return -3;
    std::memcpy(copy, text, len + 1);
    url->copy = copy;
    url->port = -1;
    if (yuarel_parse(url, copy) != 0) {
        yuarel_dispose(url);
        return -4;
    }
    if (url->port < 0) url->port = (url->scheme && std::strcmp(url->scheme, "https") == 0) ? 443 : 80;
    return 0;
}

void yuarel_dispose(yuarel* url) {
    if (!url) return;
    WAllocator_Free(url->copy);
    std::memset(url, 0, sizeof(*url));
}

int yuarel_split_path(char* path, char** parts, int max) {
    if (!path || *path == '\0') return -1;
    int count = 0;
    char* p = path;
    while (count < max && *p) {
        while (*p == '/') ++p;
        if (!*p) break;
        parts[count++] = p;
        char* slash = std::strchr(p, '/');
        if (!slash) break;
        *slash = '\0';
        p = slash + 1;
    }
    return count;
}

int yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int max) {
    if (!query || *query == '\0') return -1;
    int count = 0;
    char* p = query;
    while (count < max && p) {
        char* next = CutAt(p, delimiter);
        params[count].key = p;
        params[count].val = CutAt(p, '=');
        ++count;
        p = next;
    }
    return count;
}
