/*
 * Keeps the command line as name and value pairs in one process-wide list. Args_Init empties the
 * list, stores the program path as app_path and then splits each argument. Lookups compare names
 * exactly and return the first match from the front. The records belong to the list, so pointers
 * from Args_Get and Args_Read must not be used after Args_Dispose or another Args_Init.
 */
#include "core/Args.h"

#include <cstring>

#include "core/WAllocator.h"

LinkedList g_Args = {nullptr, nullptr, 0, 0};

namespace {
int AddSpan(const char* name, size_t nameLen, const char* value, size_t valueLen) {
    // Record, name and value share one block, so a single free releases them. For "port=80" the
    // texts take 5 + 3 bytes behind the struct, terminators included.
    auto* arg = static_cast<Args*>(WAllocator_Alloc(sizeof(Args) + nameLen + 1 + valueLen + 1));
    if (!arg) return -1;
    char* text = reinterpret_cast<char*>(arg + 1);
    std::memcpy(text, name, nameLen);
    text[nameLen] = '\0';
    char* val = text + nameLen + 1;
    if (valueLen) std::memcpy(val, value, valueLen);
    val[valueLen] = '\0';
    arg->name = text;
    arg->value = val;
    if (LinkedList_AddLast(&g_Args, arg) != 0) {
        WAllocator_Free(arg);
        return -1;
    }
    return 0;
}
}  // namespace

int Args_Add(const char* name, const char* value) {
    if (!name) return -1;
    return AddSpan(name, std::strlen(name), value ? value : "", value ? std::strlen(value) : 0);
}

void Args_Init(int argc, char** argv) {
    Args_Dispose();
    const char* appPath = (argc > 0 && argv && argv[0]) ? argv[0] : "./VivaZudizovaza";
    (void)Args_Add("app_path", appPath);
    for (int i = 0; i < argc && argv; i++) {
        const char* a = argv[i];
        if (!a) continue;
        // A colon separates only when there is no equals sign: "a:b=1" gives "a:b" and "1", while
        // "a:b" gives "a" and "b".
        const char* sep = std::strchr(a, '=');
        if (!sep) sep = std::strchr(a, ':');
        if (sep) (void)AddSpan(a, static_cast<size_t>(sep - a), sep + 1, std::strlen(sep + 1));
        else (void)AddSpan(a, std::strlen(a), "", 0);
    }
}

Args* Args_Get(const char* name) {
    if (!name) return nullptr;
    for (LinkedListNode* n = g_Args.first; n; n = n->next) {
        auto* arg = static_cast<Args*>(n->item);
        if (std::strcmp(arg->name, name) == 0) return arg;
    }
    return nullptr;
}

int Args_Exist(const char* name) { return Args_Get(name) ? 1 : 0; }

const char* Args_Read(const char* name) {
    Args* arg = Args_Get(name);
    // A missing name and an empty value both read as ""; Args_Exist tells them apart.
    return arg ? arg->value : "";
}

void Args_Dispose() {
    while (void* arg = LinkedList_RemoveFirst(&g_Args)) WAllocator_Free(arg);
    LinkedList_Dispose(&g_Args);
}
