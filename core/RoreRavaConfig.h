#pragma once
// The device configuration "config.json" and the log files "vore.log" and "daemon.log".
//
// The configuration is one JSON object held in the core record (g_RoreRava.config), read and
// repaired at start-up (device ID, network id, rights) and written back, atomically and with one
// TAB per nesting level, whenever it changed. A file that does not parse is kept beside it as
// "config.json.bad" before the default replaces it.
//
// Log lines: "<UTC %Y-%m-%d %H:%M:%S> - <message>\r\n", appended; at most 1023 characters, the
// line end always included (a long message loses its end, never the line end).
#include <jansson.h>

inline constexpr char RoreRava_ConfigFile[] = "config.json";
inline constexpr char RoreRava_ConfigBadFile[] = "config.json.bad";
inline constexpr char RoreRava_LogFile[] = "vore.log";
inline constexpr char Daemon_LogFile[] = "daemon.log";
inline constexpr char RoreRava_DefaultName[] = "REV04";
inline constexpr char RoreRava_DefaultRights[] = "00000000-0000-0000-0000-000000000000#LRWCD;";

// With a configuration held and out given: answers it through out. Otherwise reads
// "config.json" (writing the default when it is missing or unreadable), repairs it, holds it and
// answers it through out (when given). 0.
int RoreRava_ReadConfig(json_t** out);
// With an object: it becomes the held configuration (referenced; the old one released). Without
// one: the held configuration, or the default built now. Writes "config.json".
// 0; -1 nothing to write; -2 writing the file failed.
int RoreRava_WriteConfig(json_t* config);
// Merges update into a deep copy of the configuration and writes the copy (it becomes the held
// configuration). 0; -1 a null update; -2 the copy could not be made, merged or written.
int RoreRava_UpdateConfig(json_t* update);
// Merges source into target: both objects, else -1. 0.
int _RoreRava_UpdateConfigNode(json_t* source, json_t* target);
// Releases the held configuration.
void RoreRava_DisposeConfig();

// Appends one log line to "vore.log" / "daemon.log"; a file that cannot be opened loses the line.
void RoreRava_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Daemon_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
