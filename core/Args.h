#pragma once
// The command line as a list of name/value arguments.
#include "core/util/LinkedList.h"

struct Args {
    char* name;   // both texts live behind the record, in the same allocation
    char* value;
};

extern LinkedList g_Args;

// Empties g_Args, adds "app_path" (argv[0], or "./VivaZudizovaza"), then every argument,
// argv[0] included, split at its first "=", else at its first ":".
void Args_Init(int argc, char** argv);
[[nodiscard]] int Args_Add(const char* name, const char* value);
int Args_Exist(const char* name);
Args* Args_Get(const char* name);
const char* Args_Read(const char* name);
void Args_Dispose();
