#pragma once
// Console output: one time-stamped line on standard output.
// "%Y-%m-%d %H:%M:%S: " (UTC) + the message (at most 2047 characters in all) + "\r\n" unless the
// format already ends in "\r\n" or is shorter than two characters. Answers 0, or the result of
// printing the added line end.
int wrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
