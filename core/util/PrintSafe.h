#pragma once
// PrintSafe: bytes from outside (a peer, a device on a line) as the console shows them.
// Printable ASCII (0x20 to 0x7e) stands as itself, every other byte as "\xNN" (two lower-case
// hex digits), so that what a sender puts in cannot move the cursor, clear the screen, switch
// the terminal's character set or write lines that look like the controller's own.
#include <cstddef>
#include <cstdint>

inline constexpr size_t PrintSafe_MaxPerByte = 4;  // "\xNN"

// The shown form of one byte into out, NUL-terminated; answers its length (1 or 4).
int PrintSafe_Byte(uint8_t byte, char out[PrintSafe_MaxPerByte + 1]);

// The shown form of n bytes into out (size bytes, NUL-terminated when size > 0), stopping before
// a byte whose form does not fit. Answers the number of input bytes shown. A buffer of
// n * PrintSafe_MaxPerByte + 1 bytes always takes them all.
size_t PrintSafe_Text(const void* bytes, size_t n, char* out, size_t size);
