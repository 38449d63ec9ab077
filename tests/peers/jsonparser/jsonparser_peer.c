/* Differential-test peer: parses texts with Debian's libjsonparser and prints, for each,
 * "OK <canonical dump>" or "ERR <library error text>" on a line of its own.
 * Input on standard input, repeated: "<flags> <length>\n" then exactly <length> bytes.
 * flags bit 0: comments on. */
#include <stdio.h>
#include <stdlib.h>

#include "jsonparser_wrap.h"

int main(void) {
    unsigned flags;
    unsigned long length;
    while (scanf("%u %lu", &flags, &length) == 2) {
        if (getchar() != '\n') return 2;
        char* text = (char*)malloc(length + 1);
        if (!text) return 3;
        if (fread(text, 1, length, stdin) != length) return 4;
        char error[128] = {0};
        void* tree = jsonparser_peer_parse(text, length, (int)(flags & 1u), error);
        if (tree) {
            char* dump = jsonparser_peer_dump(tree);
            printf("OK %s\n", dump);
            free(dump);
            jsonparser_peer_free(tree);
        } else {
            /* The library's texts may hold line breaks only through %c of a raw byte. */
            for (char* p = error; *p; ++p)
                if (*p == '\n' || *p == '\r') *p = ' ';
            printf("ERR %s\n", error);
        }
        free(text);
    }
    return 0;
}
