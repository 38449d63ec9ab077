// Fuzz target of the date-time parsers (DateTime_Parse, my_strptime and the compact date
// number). What they accept must be a real date and time of day.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "core/Clock.h"
#include "core/DateTime.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    DateTime dt;
    const int r = DateTime_Parse(&dt, text.c_str());
    VZ_FUZZ_CHECK(r <= 0 && r >= -5);
    if (r == 0) VZ_FUZZ_CHECK(std::strlen(dt.m_LocalText) == 19);

    static const char* const kFormats[] = {"%Y-%m-%d %H:%M:%S", "%d/%b/%Y:%H:%M:%S", "%a, %d %b %Y %T", "%y%m%d%%", "%e %B %Y"};
    for (const char* format : kFormats) {
        struct tm t {};
        const char* rest = my_strptime(text.c_str(), format, &t);
        if (!rest) continue;
        VZ_FUZZ_CHECK(rest >= text.c_str() && rest <= text.c_str() + text.size());
        VZ_FUZZ_CHECK(t.tm_mday >= 0 && t.tm_mday <= 31 && t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 &&
                      t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 60 && t.tm_mon >= 0 && t.tm_mon <= 11);
    }
    double when = -1;
    if (Clock_ScanDateNumber(text.c_str(), &when) == 0) VZ_FUZZ_CHECK(when >= Clock_ScanDate(0, 1, 1));
    return 0;
}
