/* C face of libjsonparser for the differential test and the benchmark. */
#include "jsonparser_wrap.h"

#include <json-parser/json.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Parses a text with libjsonparser and turns the resulting tree into one line of canonical text,
   so that parsers can be compared by comparing strings. A caller parses, dumps and then frees the
   tree, in that order, because the dump reads names and strings straight out of the tree. The dump
   grows one heap buffer through put, which putf and putbytes also end in, and the caller releases
   it with free. A failed parse comes back as NULL, while running out of memory during a dump
   aborts the process. */
void* jsonparser_peer_parse(const char* text, size_t length, int comments, char* error) {
    json_settings settings;
    /* Zeroed settings leave the library on its default allocator, which json_value_free counts on
       when it releases the tree. */
    memset(&settings, 0, sizeof(settings));
    if (comments) settings.settings = json_enable_comments;
    return json_parse_ex(&settings, text, length, error);
}

void jsonparser_peer_free(void* tree) { json_value_free((json_value*)tree); }

/* Growable text. */
typedef struct {
    char* p;
    size_t len, cap;
} Text;

/* Appends n bytes, which may include NULs, and keeps a terminator after them that len does not
   count. Capacity starts at 256 and doubles until it fits: with len 250 and n 10, 261 bytes are
   needed, so 256 becomes 512. */
static void put(Text* t, const char* s, size_t n) {
    if (t->len + n + 1 > t->cap) {
        size_t cap = t->cap ? t->cap * 2 : 256;
        while (cap < t->len + n + 1) cap *= 2;
        t->p = (char*)realloc(t->p, cap);
        if (!t->p) abort();
        t->cap = cap;
    }
    memcpy(t->p + t->len, s, n);
    t->len += n;
    t->p[t->len] = 0;
}

/* fmt must take exactly one unsigned long long and give fewer than 64 characters: snprintf returns
   the untruncated length, and put copies that many bytes. */
static void putf(Text* t, const char* fmt, unsigned long long a) {
    char b[64];
    int n = snprintf(b, sizeof(b), fmt, a);
    put(t, b, (size_t)n);
}

/* The prefix counts raw bytes, not hex digits: "Az" becomes 2:417a. The casts keep bytes from 0x80
   up from giving a negative index. */
static void putbytes(Text* t, const char* s, unsigned len) {
    static const char hex[] = "0123456789abcdef";
    putf(t, "%llu:", len);
    for (unsigned i = 0; i < len; ++i) {
        char h[2] = {hex[(unsigned char)s[i] >> 4], hex[(unsigned char)s[i] & 15]};
        put(t, h, 2);
    }
}

/* The canonical dump, written without recursion (trees may be nested 100,000 deep):
 *   n  null        b0 b1  booleans    i<decimal>  integer    d<hex of the IEEE bits>  double
 *   s<len>:<hex bytes>   string
 *   a<n>[ v,v ]          array
 *   o<n>{ <len>:<hex name>=v, ... }   object
 * The same form is written for our own tree by the test, so equal texts mean equal trees. */
char* jsonparser_peer_dump(const void* tree) {
    Text t = {0, 0, 0};
    const json_value* v = (const json_value*)tree;
    /* Explicit stack of (container, next index). */
    size_t cap = 64, depth = 0;
    const json_value** stack = (const json_value**)malloc(cap * sizeof(*stack));
    unsigned* index = (unsigned*)malloc(cap * sizeof(*index));
    if (!stack || !index) abort();
    /* Allocates the buffer up front, so a NULL tree gives an empty string instead of NULL. */
    put(&t, "", 0);
    for (;;) {
        if (v) {
            switch (v->type) {
            case json_null: put(&t, "n", 1); break;
            case json_boolean: put(&t, v->u.boolean ? "b1" : "b0", 2); break;
            case json_integer: {
                char b[32];
                int n = snprintf(b, sizeof(b), "i%lld", (long long)v->u.integer);
                put(&t, b, (size_t)n);
                break;
            }
            case json_double: {
                uint64_t bits;
                /* Comparing bits instead of printed decimals tells 0.0 from -0.0 and hides no
                   rounding; 1.0 gives d3ff0000000000000. */
                memcpy(&bits, &v->u.dbl, sizeof(bits));
                putf(&t, "d%016llx", (unsigned long long)bits);
                break;
            }
            case json_string:
                put(&t, "s", 1);
                putbytes(&t, v->u.string.ptr, v->u.string.length);
                break;
            case json_array:
            case json_object:
                /* Objects are read through u.array too, which relies on both union members
                   starting with their length. */
                putf(&t, v->type == json_array ? "a%llu[" : "o%llu{", v->u.array.length);
                if (depth == cap) {
                    cap *= 2;
                    stack = (const json_value**)realloc(stack, cap * sizeof(*stack));
                    index = (unsigned*)realloc(index, cap * sizeof(*index));
                    if (!stack || !index) abort();
                }
                stack[depth] = v;
                index[depth] = 0;
                ++depth;
                break;
            default: put(&t, "?", 1); break;
            }
        }
        v = NULL;
        /* Pick the next child, closing finished containers. */
        while (depth > 0) {
            const json_value* c = stack[depth - 1];
            unsigned i = index[depth - 1];
            if (i < c->u.array.length) {
                if (i > 0) put(&t, ",", 1);
                /* Advanced before descending, so that the parent goes on with the next sibling
                   once this child is finished. */
                index[depth - 1] = i + 1;
                if (c->type == json_array) {
                    v = c->u.array.values[i];
                } else {
                    putbytes(&t, c->u.object.values[i].name, c->u.object.values[i].name_length);
                    put(&t, "=", 1);
                    v = c->u.object.values[i].value;
                }
                break;
            }
            put(&t, c->type == json_array ? "]" : "}", 1);
            --depth;
        }
        /* No child was picked and the stack is empty, so the root is complete. */
        if (!v) break;
    }
    free(stack);
    free(index);
    return t.p;
}
