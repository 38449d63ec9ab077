#include "core/Console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

int kbhit() {
    termios saved{};
    const bool tty = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    const int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    const int c = std::getchar();
    if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags);
    if (c == EOF) {
        // Nothing waiting (or no input at all): forget the end-of-file state for the next poll.
        std::clearerr(stdin);
        return 0;
    }
    std::ungetc(c, stdin);
    return 1;
}

int Console_KeyPollDue(ConsoleKeyPoll* poll, uint64_t now) {
    // A clock that stepped back (a test clock, a restored snapshot) must not stop the keys.
    if (poll->started && now >= poll->lastPoll && now - poll->lastPoll < Console_KeyPollIntervalMS) return 0;
    poll->started = 1;
    poll->lastPoll = now;
    return 1;
}

void Console_ClearScreen() {
    std::fputs("\x1b[H\x1b[2J", stdout);
    std::fflush(stdout);
}
