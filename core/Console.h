#pragma once
// The console of console mode: a key poll that never waits, and screen clearing.

// 1 when a key is waiting on standard input (the next getchar returns it), else 0. Switches the
// terminal to non-canonical input without echo and standard input to non-blocking only for the
// one read, and restores both.
int kbhit();
// Clears the terminal screen and homes the cursor with an ANSI escape sequence.
void Console_ClearScreen();
