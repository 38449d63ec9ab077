// Fuzz target of the schedule item reader, fed as a channel 12 "SetItem" body would be: whatever
// it accepts must write back as valid JSON that reads again, and its calendar must stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "core/util/json.h"
#include "core/util/json_extend.h"
#include "core/util/wString.h"
#include "fuzz/FuzzSupport.h"
#include "services/schedules/wScheduleV2Item.h"

// The item is evaluated in local time, so the zone is fixed once here and tzset makes the C
// library take up the new TZ. Without it the same input could behave differently from machine to
// machine.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzQuietStdout();
    setenv("TZ", "Europe/Stockholm", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    json_value* json = json_parse_packet(data, size);
    if (!json) return 0;
    wScheduleV2Item* item = nullptr;
    const int r = wScheduleV2Item_Initialize(nullptr, json, &item);
    // Freed before the item is used, so the item has to stand on its own data from here on.
    json_value_free(json);
    VZ_FUZZ_CHECK(r >= -2 && r <= 1);
    // A negative code must leave the pointer null; 0 and 1 both count as accepted and go on to the
    // round trip.
    if (r < 0) {
        VZ_FUZZ_CHECK(item == nullptr);
        return 0;
    }
    wString text;
    if (wString_Initialize(&text, 512) != 0) std::abort();
    wScheduleV2Item_Write(item, &text);
    json_value* again = json_parse(text.text, text.length);
    VZ_FUZZ_CHECK(again != nullptr);
    wScheduleV2Item* copy = nullptr;
    VZ_FUZZ_CHECK(wScheduleV2Item_Initialize(nullptr, again, &copy) >= 0);
    json_value_free(again);
    wScheduleV2Item_Dispose(copy);

    wScheduleV2Item_ProcessResult result;
    // 1709542800 is 09:00 UTC, which the Stockholm zone set above turns into 10:00.
    wScheduleV2Item_Process(item, 1709542800u, &result, 0);  // 2024-03-04 10:00 local
    VZ_FUZZ_CHECK(result.m_State <= wScheduleV2Item_State_Ended);
    wString_Clear(&text);
    text.length = 0;
    (void)wScheduleV2Item_GetEvents(item, "2024-03-01", "2024-04-01", 0, 0, &text, 1);
    // The events come as list elements without the enclosing brackets, so they are wrapped before
    // parsing.
    if (text.length > 0) {
        wString list;
        if (wString_Initialize(&list, text.length + 8) != 0) std::abort();
        wString_Put(&list, "[");
        wString_Put(&list, text.text);
        wString_Put(&list, "]");
        json_value* events = json_parse(list.text, list.length);
        VZ_FUZZ_CHECK(events != nullptr);
        json_value_free(events);
        wString_Dispose(&list);
    }
    wString_Dispose(&text);
    wScheduleV2Item_Dispose(item);
    return 0;
}
