/* A thin C face of Debian's libjsonparser, so that its json_value never meets ours in one
 * translation unit. Used only by the differential test's peer program and the benchmark. */
#ifndef VZ_JSONPARSER_WRAP_H
#define VZ_JSONPARSER_WRAP_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parses `length` bytes with the library; `comments` switches its comment support on.
 * Answers the library's tree (opaque) or NULL; `error` (128 bytes) receives its text. */
void* jsonparser_peer_parse(const char* text, size_t length, int comments, char* error);
void jsonparser_peer_free(void* tree);
/* Writes the tree in the canonical dump form (see jsonparser_peer.c) into a malloc'ed text. */
char* jsonparser_peer_dump(const void* tree);

#ifdef __cplusplus
}
#endif
#endif
