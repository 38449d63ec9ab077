#include "logic/blocks/Logics_PageIO.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "core/WAllocator.h"
#include "core/wrintf.h"
#include "devices/virtual/VirtualDevice.h"
#include "devices/virtual/VirtualPoint.h"
#include "logic/LogicsApp.h"

namespace {

struct TypeInfo {
    const char* port;          // the port type text
    const char* inputName;     // the input type's own name, as its texts show it
    const char* prefix;        // what the input type's texts begin with
    uint32_t outputType;       // the block type an input of this value type links to
    size_t valueOffset;        // the "Value" output field
    uint8_t comType;           // the ComValue type of the published values
};

constexpr std::array<TypeInfo, 3> kTypes = {{
    {LogicsPort_BOOL, "Logics_BooleanInput", "Z2EZ: ", Logics_PageIO_BooleanOutput, offsetof(Logics_PageIO, BoolValue),
     ComValue_Type_BOOL},
    {LogicsPort_DEC, "Logics_DecimalInput", "", Logics_PageIO_DecimalOutput, offsetof(Logics_PageIO, DecValue),
     ComValue_Type_DOUBLE},
    {LogicsPort_STRING, "Logics_StringInput", "", Logics_PageIO_StringOutput, offsetof(Logics_PageIO, TextValue),
     ComValue_Type_STRING},
}};

const TypeInfo& Info(const Logics_PageIO* io) { return kTypes[io->valueType]; }

const char* Text(const wString& s) { return s.text ? s.text : ""; }

bool Published(const Logics_PageIO* io) { return io->scope >= Logics_PageIO_ScopePublished; }

// The block's "Value" as a ComValue of its type. A text beyond what a ComValue holds is cut.
void ToComValue(const Logics_PageIO* io, ComValue* out) {
    ComValue_Clear(out);
    switch (io->valueType) {
        case Logics_PageIO_Bool: out->value.boolean = io->BoolValue == 1 ? 1 : 0; break;
        case Logics_PageIO_Dec: out->value.d = io->DecValue; break;
        default: (void)ComValue_SetString(out, Text(io->TextValue), 1); return;
    }
    out->type = Info(io).comType;
    ComValue_GetSize(out);
}

// Sets "Value" from a ComValue, converted to the block's type.
void FromComValue(Logics_PageIO* io, const ComValue* value) {
    switch (io->valueType) {
        case Logics_PageIO_Bool: io->BoolValue = ComValue_ToBool(value) ? 1 : 0; break;
        case Logics_PageIO_Dec: io->DecValue = ComValue_ToDouble(value); break;
        default: {
            const char* text = value->type == ComValue_Type_STRING ? value->value.text : ComValue_ToString_ex(value);
            if (std::strcmp(text, Text(io->TextValue)) != 0) (void)wString_Set(&io->TextValue, text);
            break;
        }
    }
}

VirtualDevice* DeviceOf(const Logics_PageIO* io) {
    LogicsApp* program = LogicsBlock_GetProgram(io->block);
    return program ? program->virtualDevice : nullptr;
}

// The block's point on its program's virtual device; only a top-level program has a device.
void CreateVirtualPoint(Logics_PageIO* io, const char* name) {
    VirtualDevice* device = DeviceOf(io);
    if (!device) {
        if (!io->isOutput && io->valueType == Logics_PageIO_Bool) wrintf("VirtualDevice not initialized!");
        return;
    }
    json_t* record = json_pack("{s:s, s:i, s:i}", "name", name, "direction",
                               io->isOutput ? VirtualPoint_Output : VirtualPoint_Input, "type", Info(io).comType);
    // The device takes the record over, also when it fails.
    const int r = record ? VirtualDevice_CreatePoint(device, record, &io->virtualPoint) : -2;
    if (r != 0) {
        io->virtualPoint = nullptr;
        wrintf("VirtualDevice_CreatePoint(%s): %i", name, r);
    }
}

// The published point's initial metadata: its path, description and unit, and for an input
// block the text of its constant "Value".
json_t* InitialMetadata(Logics_PageIO* io, const char* name) {
    LogicsBlock* base = io->block;
    LogicsApp* program = LogicsBlock_GetProgram(base);
    wString path;
    if (wString_Initialize(&path, 64) != 0) return nullptr;
    const int written = wString_sprintf(&path, "%s/%s", program ? LogicsApp_GetFullName(program) : "", name);
    const char* description = "";
    LogicsBlock_GetConstant_STRING(base, "Description", &description);
    json_t* metadata = written == 0 ? json_pack("{s:s, s:s}", "path", Text(path), "description", description) : nullptr;
    wString_Dispose(&path);
    if (!metadata) return nullptr;
    bool ok = true;
    if (io->valueType == Logics_PageIO_Dec) {
        const char* unit = "";
        LogicsBlock_GetConstant_STRING(base, "Unit", &unit);
        ok = json_object_set_new(metadata, "unit", json_string(unit)) == 0;
    }
    if (ok && !io->isOutput) {
        ComValue initial;
        ComValue_Clear(&initial);
        initial.type = Info(io).comType;
        switch (io->valueType) {
            case Logics_PageIO_Bool: {
                uint8_t on = 0;
                LogicsBlock_GetConstant_BOOL(base, "Value", &on);
                initial.value.boolean = on;
                break;
            }
            case Logics_PageIO_Dec: {
                double number = 0.0;
                LogicsBlock_GetConstant_WLDEC(base, "Value", &number);
                initial.value.d = number;
                break;
            }
            default: {
                const char* text = "";
                LogicsBlock_GetConstant_STRING(base, "Value", &text);
                (void)ComValue_SetString(&initial, text, 1);
                break;
            }
        }
        ComValue_GetSize(&initial);
        ok = json_object_set_new(metadata, "value", json_string(ComValue_ToString(&initial))) == 0;
    }
    if (!ok) {
        json_decref(metadata);
        return nullptr;
    }
    return metadata;
}

// 0, or the failed Z2EZ_Initialize's code (-3 as well when the metadata could not be made).
int Publish(Logics_PageIO* io, const char* name) {
    ComValue id;
    ComValue_Clear(&id);
    id.type = ComValue_Type_UUID;
    id.length = 16;
    std::memcpy(id.value.uuid, io->block->uuid.data, 16);
    json_t* metadata = InitialMetadata(io, name);
    const int r = metadata ? Z2EZ_Initialize(&io->point, &id, io->isOutput ? Z2EZ_Direction_Output : Z2EZ_Direction_Input,
                                             Info(io).comType, io->scope, metadata)
                           : -3;
    json_decref(metadata);
    io->published = r == 0 ? 1 : 0;
    return r;
}

void DestroyVirtualPoint(Logics_PageIO* io) {
    if (!io->virtualPoint) return;
    if (VirtualDevice* device = DeviceOf(io)) VirtualDevice_DestroyPoint(device, &io->virtualPoint);
    io->virtualPoint = nullptr;
}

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
    ComValue value;
    if (io->Input.source) {
        if (io->published) ToComValue(io, &value);
        CopyIn(io, io->Input.source);
        // The published point follows the block one pass late.
        if (io->published) (void)Z2EZ_SetValue(&io->point, &value);
    } else if (io->published) {
        // Nothing in the program drives the block: what the network wrote is its value.
        FromComValue(io, &io->point.m_Value);
    }
    VirtualPoint* point = io->virtualPoint;
    if (point) {
        ComValue received;
        const bool fresh = VirtualPoint_GetValue(point, &received) == 0;
        bool differs = false;
        if (!fresh && point->connected && received.type == Info(io).comType) {
            ToComValue(io, &value);
            differs = ComValue_Compare(&value, &received) != 0;
        }
        if (fresh || differs) {
            FromComValue(io, &received);
            if (io->published) {
                ToComValue(io, &value);
                (void)Z2EZ_SetValue(&io->point, &value);
            }
        }
    }
    // The network may write the point only while nothing inside the program drives the block.
    if (io->published) Z2EZ_SetWritable(&io->point, !io->Input.source && (!point || !point->connected) ? 1 : 0);
}

void OutputWork(void* instance, double /*now*/, int32_t /*pulse*/) {
    auto* io = static_cast<Logics_PageIO*>(instance);
    if (!io->Input.source) return;
    CopyIn(io, io->Input.source);
    if (!io->published && !io->virtualPoint) return;
    ComValue value;
    ToComValue(io, &value);
    if (io->published) (void)Z2EZ_SetValue(&io->point, &value);
    if (io->virtualPoint) (void)VirtualPoint_SetValue(io->virtualPoint, &value);
}

void Dispose(void* instance) {
    auto* io = static_cast<Logics_PageIO*>(instance);
    if (!io) return;
    DestroyVirtualPoint(io);
    if (io->published) Z2EZ_Dispose(&io->point);
    io->published = 0;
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
    const char* name = "NoName";
    LogicsBlock_GetConstant_STRING(base, "Name", &name);
    if (Published(io)) {
        const int r = Publish(io, name);
        if (r != 0) {
            wrintf("Z2EZ_Initialize(%s): %i", base->uuid.text, r);
            Dispose(io);
            return -2;
        }
        CreateVirtualPoint(io, name);
    }

    base->GetOutputPtr = isOutput ? OutputGetOutputPtr : InputGetOutputPtr;
    base->GetInputPtr = isOutput ? OutputGetInputPtr : InputGetInputPtr;
    base->Work = isOutput ? OutputWork : InputWork;
    base->Dispose = Dispose;
    *instance = io;
    return 0;
}
