#pragma once
// Settings of the installation: host names, ports, paths and addresses that differ between
// installations or that tests redirect. Each is given on the command line as name=value and has
// a documented default (listed in the README). An empty value disables what needs the setting.
#include <cstddef>
#include <cstdint>

struct SettingInfo {
    const char* name;
    const char* defaultValue;
    const char* description;
};

// The value given on the command line (g_Args), else the default. Never NULL; "" when disabled.
// An unknown name is a programming error: it is printed once and answers "".
const char* Settings_Get(const char* name);
// 1 when the setting has a non-empty value.
int Settings_IsSet(const char* name);
// The value as an integer in [min, max]; `fallback` when it is empty, not a number or out of range.
int64_t Settings_GetInt(const char* name, int64_t fallback, int64_t min, int64_t max);
// Every known setting, in the order of the README.
const SettingInfo* Settings_List(size_t* count);
