#pragma once
// Displays: the display pages of the controller. Logic programs register their page
// descriptions (JSON objects named by their text "uuid") while they run; a remote display client
// lists them on the registry's rOzo session, and fetches a page or the start page
// ("startpage.widget") through the file-transfer client, which publishes a local file and hands
// back a download URL; the client stores a new start page the same way.
//
// Requests ("code" and "data" of the answer):
//   "Discover"      0 {"uuid": device ID}
//   "GetList"       0 {"uuid", "name", "area", "apps": [{"uuid", "path", "description", "icon",
//                   "editable", "time"}], "hash": MD5 of the object's compact text without it};
//                   1 without data when the request's "hash" is that digest already
//   "GetStartpage"  0 {"version", "state", "url"} published; 1 in progress; 2 uploading, with
//                   "progress"; 3 no start page yet, with a default one as "fileData"; -3 failed
//   "SetStartpage"  {"file": page}: 0 stored and queued; -2 not written; -1 no file handle
//   "GetDisplay"    {"uuid"}: as "GetStartpage" (1 also when the page file was just written);
//                   -1 no such page; -2 no file handle
//   "get"           {"uuid"}: -1 no "uuid"; -2 no such page; 0 without data
// Reading and listing need the right R (L for "Discover" and "GetList"); storing the start page
// needs W from a verified signer: anyone else gets Displays_Refused and nothing changes.
//
// The registry refuses to be disposed while pages are registered, so that programs stopped
// after it can still unregister theirs.
#include <jansson.h>

#include <cstdint>
#include <type_traits>

#include "core/util/LinkedList.h"
#include "core/util/wString.h"

struct ComMessage;
struct wComSession;

inline constexpr char Displays_SessionType[] = "383375b8-09c4-4b0e-8add-ace43cf7e2b6";
inline constexpr char Displays_SessionID[] = "STRING(Displays)";
inline constexpr char Displays_SessionInstance[] = "UI8(1)";
inline constexpr char Displays_Folder[] = "Displays";
inline constexpr char Displays_StartpagePath[] = "startpage.widget";
// Where a page is put for publishing, as "<folder>/<uuid>.json".
inline constexpr char Displays_PageFolder[] = "/tmp";
inline constexpr int Displays_Refused = -4;

struct Displays {
    wString folder;
    wComSession* session;  // on the cloud network's device
    LinkedList pages;      // json_t* objects, one reference each
};
static_assert(std::is_trivially_copyable_v<Displays>);

extern Displays* g_Displays;

// 0; -1 the folder could not be made or the session could not be created.
int Displays_Initialize(Displays* registry, const char* folder);
// 0; 1 it exists already; -1 it could not be made.
int Displays_InitializeGlobal();
// 0; -1 allocation; -2 initialisation failed.
[[nodiscard]] int Displays_InitializePtr(const char* folder, Displays** out);
// 0 registered (a reference is taken); 1 that "uuid" is registered already; -1 no text "uuid";
// -2 no registry.
int Displays_RegisterDisplay(Displays* registry, json_t* page);
// Takes out the page registered under the given page's "uuid" and releases it.
void Displays_UnregisterDisplay(Displays* registry, json_t* page);
// The first registered page of that "uuid" (borrowed), or NULL.
json_t* Displays_GetDisplay(Displays* registry, const char* uuidText);
// 1 while pages are registered (nothing released); else 0 after releasing everything.
int Displays_Dispose(Displays* registry);
void Displays_DisposeGlobal();
void Displays_DisposePtr(Displays** registry);
// Walks the folder for files ending ".display"; loads nothing.
void Displays_LoadPath(Displays* registry, const char* folder);
// The session's JSON handler: the answer's code; *answer may receive a new reference.
int Displays_JSONMessageReceived(void* registry, ComMessage* message, json_t* body, json_t** answer, uint64_t now);
