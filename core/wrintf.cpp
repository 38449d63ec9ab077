#include "core/wrintf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/SystemClock.h"

int wrintf(const char* format, ...) {
    static char s_line[2048];
    if (!format) return 0;
    time_t secs = static_cast<time_t>(SystemTimeMS() / 1000u);
    tm t{};
    gmtime_r(&secs, &t);
    size_t used = std::strftime(s_line, sizeof(s_line), "%Y-%m-%d %H:%M:%S: ", &t);
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(s_line + used, sizeof(s_line) - used, format, ap);
    va_end(ap);
    (void)n;
    std::fputs(s_line, stdout);
    size_t len = std::strlen(format);
    // The answer is that of printing the line end when one is added (2), else 0.
    if (len >= 2 && !(format[len - 2] == '\r' && format[len - 1] == '\n')) return std::printf("\r\n");
    return 0;
}
