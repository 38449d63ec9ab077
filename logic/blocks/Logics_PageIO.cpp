#include "logic/blocks/Logics_PageIO.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "logic/LogicsApp.h"

namespace {

struct TypeInfo {
    const char* port;          // the port type text
    const char* inputName;     // the input type's own name, as its texts show it
    const char* prefix;        // what the input type's texts begin with
    uint32_t outputType;       // the block type an input of this value type links to
    size_t valueOffset;        // the "Value" output field
};

constexpr std::array<TypeInfo, 3> kTypes = {{
    {LogicsPort_BOOL, "Logics_BooleanInput", "Z2EZ: ", Logics_PageIO_BooleanOutput, offsetof(Logics_PageIO, BoolValue)},
    {LogicsPort_DEC, "Logics_DecimalInput", "", Logics_PageIO_DecimalOutput, offsetof(Logics_PageIO, DecValue)},
    {LogicsPort_STRING, "Logics_StringInput", "", Logics_PageIO_StringOutput, offsetof(Logics_PageIO, TextValue)},
}};

const TypeInfo& Info(const Logics_PageIO* io) { return kTypes[io->valueType]; }

const char* Text(const wString& s) { return s.text ? s.text : ""; }

// The Error output of both kinds and the Online output of the output blocks.
constexpr LogicsPort kError = {LogicsPort_BOOL, "Error", offsetof(Logics_PageIO, Error)};
constexpr LogicsPort kOnline = {LogicsPort_BOOL, "Online", offsetof(Logics_PageIO, Online)};

bool IsValuePort(const Logics_PageIO* io, const char* type, const char* name) {
    return type && name && std::strcmp(name, "Value") == 0 && std::strcmp(type, Info(io).port) == 0;
}

// The output "Value" of a Scope 1 input block: the linked output block's own "Value", so that
// consumers read it directly; the block's own "Value" (and "Error" on) when the link fails.
void* ResolveLink(Logics_PageIO* io) {
    const TypeInfo& info = Info(io);
    if (!io->linkTried) {
        io->linkTried = 1;
        const char* link = json_string_value(json_object_get(io->block->json, "link"));
        LogicsApp* program = LogicsBlock_GetProgram(io->block);
        io->linked = program && link ? LogicsApp_GetBlockByUUID(program, link) : nullptr;
    }
    void* address = nullptr;
    if (!io->linked) {
        wrintf("%s%s: Failed to find linked block!", info.prefix, info.inputName);
    } else if (io->linked->type != info.outputType) {
        wrintf("%s%s: Linked block is not a %s!", info.prefix, info.inputName, info.port);
    } else if (LogicsBlock_GetOutput(io->linked, info.port, "Value", &address) != 1 || !address) {
        wrintf("%s%s: Failed to get output from linked block!", info.prefix, info.inputName);
        address = nullptr;
    } else {
        io->Input.source = address;
        wrintf("%s%s: Connected to linked block!", info.prefix, info.inputName);
        return address;
    }
    io->Error = 1;
    return Logics_PageIO_ValueAddress(io);
}

int InputGetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    auto* io = static_cast<Logics_PageIO*>(instance);
    if (!io || !out) return 0;
    if (IsValuePort(io, type, name)) {
        *out = io->scope == Logics_PageIO_ScopeLinked ? ResolveLink(io) : Logics_PageIO_ValueAddress(io);
        return 1;
    }
    return LogicsPort_FindOutput(std::span(&kError, 1), instance, type, name, out);
}

int InputGetInputPtr(void*, const char*, const char*, void***) { return 0; }

int OutputGetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    auto* io = static_cast<Logics_PageIO*>(instance);
    if (!io || !out) return 0;
    if (IsValuePort(io, type, name)) {
        *out = Logics_PageIO_ValueAddress(io);
        return 1;
    }
    const std::array<LogicsPort, 2> ports = {kOnline, kError};
    return LogicsPort_FindOutput(ports, instance, type, name, out);
}

int OutputGetInputPtr(void* instance, const char* type, const char* name, void*** slot) {
    auto* io = static_cast<Logics_PageIO*>(instance);
    if (!io || !slot || !IsValuePort(io, type, name)) return 0;
    *slot = &io->Input.source;
    return 1;
}

// Copies a value of the block's type from `source` into its "Value". A text is copied only when
// it differs, so a steady text costs a comparison and no allocation; a failed copy (no memory)
// keeps the old text and the next pass tries again.
void CopyIn(Logics_PageIO* io, const void* source) {
    switch (io->valueType) {
        case Logics_PageIO_Bool: io->BoolValue = *static_cast<const uint8_t*>(source); break;
        case Logics_PageIO_Dec: io->DecValue = *static_cast<const double*>(source); break;
        default: {
            const char* text = static_cast<const wString*>(source)->text;
            if (!text) text = "";
            if (std::strcmp(text, Text(io->TextValue)) != 0) (void)wString_Set(&io->TextValue, text);
            break;
        }
    }
}

void InputWork(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* io = static_cast<Logics_PageIO*>(instance);
    // A failed link leaves the block without a source until its program loads again.
    if (io->Error) return;
    if (io->Input.source) CopyIn(io, io->Input.source);
}

void OutputWork(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* io = static_cast<Logics_PageIO*>(instance);
    if (!io->Input.source) return;
    CopyIn(io, io->Input.source);
}

void Dispose(void* instance) {
    auto* io = static_cast<Logics_PageIO*>(instance);
    if (!io) return;
    wString_Dispose(&io->TextValue);
    WAllocator_Free(io);
}

}  // namespace

void* Logics_PageIO_ValueAddress(Logics_PageIO* io) { return reinterpret_cast<char*>(io) + Info(io).valueOffset; }

const char* Logics_PageIO_PortType(Logics_PageIO_ValueType valueType) { return kTypes[valueType].port; }

int Logics_PageIO_Initialize(LogicsBlock* base, void** instance, Logics_PageIO_ValueType valueType, bool isOutput) {
    auto* io = static_cast<Logics_PageIO*>(WAllocator_Calloc(1, sizeof(Logics_PageIO)));
    if (!io) return -1;
    io->block = base;
    io->valueType = valueType;
    io->isOutput = isOutput ? 1 : 0;
    if (wString_Initialize(&io->TextValue, 16) != 0) {
        Dispose(io);
        return -1;
    }
    uint32_t scope = 0;
    LogicsBlock_GetConstant_ENUM(base, "Scope", &scope);
    io->scope = scope <= Logics_PageIO_ScopeMax ? scope : 0;

    base->GetOutputPtr = isOutput ? OutputGetOutputPtr : InputGetOutputPtr;
    base->GetInputPtr = isOutput ? OutputGetInputPtr : InputGetInputPtr;
    base->Work = isOutput ? OutputWork : InputWork;
    base->Dispose = Dispose;
    *instance = io;
    return 0;
}
