#pragma once
// The console of console mode: a key poll that never waits, and screen clearing.
#include <cstdint>

// 1 when a key is waiting on standard input (the next getchar returns it), else 0. Switches the
// terminal to non-canonical input without echo and standard input to non-blocking only for the
// one read, and restores both.
int kbhit();

// Keys are typed by people: looking for one every 50 ms is soon enough, and a look costs several
// system calls that every pass of the main loop would otherwise pay.
inline constexpr uint64_t Console_KeyPollIntervalMS = 50;

// When the console loop may next look for a key; zeroed, the first pass looks at once.
struct ConsoleKeyPoll {
    uint8_t started;
    uint64_t lastPoll;  // monotonic ms of the last look
};

// 1 when Console_KeyPollIntervalMS have passed on the monotonic clock since the last look that
// this answered 1 for (or there was none); the look is then counted as made now. Else 0.
int Console_KeyPollDue(ConsoleKeyPoll* poll, uint64_t now);
// Clears the terminal screen and homes the cursor with an ANSI escape sequence.
void Console_ClearScreen();
