// The analog input (type 102): "Raw" is the board's analog input of the "Channel" (peripheral
// type 5, direction 1) as received, "Output" the same converted by the "SensorType" (0 to 21; 22
// or more counts as 0): 3 Pt1000 and 7 LG-Ni1000 resistance in ohms to degrees Celsius, 5 and 6
// 0-10 V onto 0-50 and 0-100; the others unchanged. The sensor type also selects the board
// input's measurement mode, which the block writes into the peripheral's record (stamped and
// saved, and so sent to the board) whenever it differs.
//
// "Error" is on (and both values 0.0) while there is no board, no such input, no analog-input
// record, a value that is not a number, or another block holding the input.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/SystemClock.h"
#include "core/WAllocator.h"
#include "devices/hardware/Hardware.h"
#include "logic/LogicsBlock.h"
#include "logic/blocks/Logics_Hardware.h"

struct Logics_AnalogInput {
    LogicsBlock* block;
    double Output;
    double Raw;
    uint8_t Overriden;
    uint8_t Error;
    uint32_t Channel;
    uint32_t SensorType;
    Logics_HardwareHold hold;
};

int Logics_AnalogInput_Initialize(LogicsBlock* base, void** instance);

// The measurement mode of each sensor type (the last entry is never used).
const uint8_t Logics_AIN_STYPE_TO_MTYPE[23] = {0, 1, 2, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Pt1000 (IEC 60751, R0 = 1000 ohms, alpha = 0.00385) in ohms at -50, -49, ..., +119 degrees.
const float Logics_AnalogInput_PT1000_LookupTable[170] = {
    803.1f, 807.0f, 811.0f, 815.0f, 818.9f, 822.9f, 826.9f, 830.8f, 834.8f, 838.7f,
    842.7f, 846.7f, 850.6f, 854.6f, 858.5f, 862.5f, 866.4f, 870.4f, 874.3f, 878.3f,
    882.2f, 886.2f, 890.1f, 894.0f, 898.0f, 901.9f, 905.9f, 909.8f, 913.7f, 917.7f,
    921.6f, 925.5f, 929.5f, 933.4f, 937.3f, 941.2f, 945.2f, 949.1f, 953.0f, 956.9f,
    960.9f, 964.8f, 968.7f, 972.6f, 976.5f, 980.4f, 984.4f, 988.3f, 992.2f, 996.1f,
    1000.0f, 1003.9f, 1007.8f, 1011.7f, 1015.6f, 1019.5f, 1023.4f, 1027.3f, 1031.2f, 1035.1f,
    1039.0f, 1042.9f, 1046.8f, 1050.7f, 1054.6f, 1058.5f, 1062.4f, 1066.3f, 1070.2f, 1074.0f,
    1077.9f, 1081.8f, 1085.7f, 1089.6f, 1093.5f, 1097.3f, 1101.2f, 1105.1f, 1109.0f, 1112.9f,
    1116.7f, 1120.6f, 1124.5f, 1128.3f, 1132.2f, 1136.1f, 1140.0f, 1143.8f, 1147.7f, 1151.5f,
    1155.4f, 1159.3f, 1163.1f, 1167.0f, 1170.8f, 1174.7f, 1178.6f, 1182.4f, 1186.3f, 1190.1f,
    1194.0f, 1197.8f, 1201.7f, 1205.5f, 1209.4f, 1213.2f, 1217.1f, 1220.9f, 1224.7f, 1228.6f,
    1232.4f, 1236.3f, 1240.1f, 1243.9f, 1247.8f, 1251.6f, 1255.4f, 1259.3f, 1263.1f, 1266.9f,
    1270.8f, 1274.6f, 1278.4f, 1282.2f, 1286.1f, 1289.9f, 1293.7f, 1297.5f, 1301.3f, 1305.2f,
    1309.0f, 1312.8f, 1316.6f, 1320.4f, 1324.2f, 1328.0f, 1331.8f, 1335.7f, 1339.5f, 1343.3f,
    1347.1f, 1350.9f, 1354.7f, 1358.5f, 1362.3f, 1366.1f, 1369.9f, 1373.7f, 1377.5f, 1381.3f,
    1385.0f, 1388.8f, 1392.6f, 1396.4f, 1400.2f, 1404.0f, 1407.8f, 1411.6f, 1415.4f, 1419.1f,
    1422.9f, 1426.7f, 1430.5f, 1434.3f, 1438.0f, 1441.8f, 1445.6f, 1449.4f, 1453.1f, 1456.8f,
};

// LG-Ni1000 in whole ohms at -50, -45, ..., +120 degrees.
const uint16_t Logics_AnalogInput_NI_1000_LG_LookupTable[35] = {
    791,  811,  831,  851,  872,  893,  914,  935,  956,  978,  1000, 1022, 1045, 1068, 1091, 1114, 1138, 1162,
    1186, 1210, 1235, 1260, 1285, 1311, 1337, 1364, 1390, 1417, 1444, 1472, 1500, 1528, 1557, 1586, 1615,
};

namespace {

constexpr uint8_t kType = 5;
constexpr uint32_t kSensorTypes = 22;

constexpr std::array<LogicsPort, 4> kOutputs = {{
    {LogicsPort_DEC, "Output", offsetof(Logics_AnalogInput, Output)},
    {LogicsPort_DEC, "Raw", offsetof(Logics_AnalogInput, Raw)},
    {LogicsPort_BOOL, "Overriden", offsetof(Logics_AnalogInput, Overriden)},
    {LogicsPort_BOOL, "Error", offsetof(Logics_AnalogInput, Error)},
}};

template <typename T, size_t N>
float Lookup(const T (&table)[N], float step, float last, float r) {
    if (r <= static_cast<float>(table[0])) return -50.0f;
    if (r >= static_cast<float>(table[N - 1])) return last;
    for (size_t i = 0; i + 1 < N; ++i) {
        const auto lo = static_cast<float>(table[i]);
        const auto hi = static_cast<float>(table[i + 1]);
        if (lo <= r && r <= hi) return (static_cast<float>(i) * step - 50.0f) + (r - lo) / (hi - lo) * step;
    }
    return last;
}

double Convert(uint32_t sensorType, double v) {
    const float f = Logics_Hardware_Float(v).value.f;
    switch (sensorType) {
        case 3: return Logics_AnalogInput_PT1000_Lookup(f);
        case 5: return f * 50.0f / 10.0f;
        case 6: return f * 100.0f / 10.0f;
        case 7: return Logics_AnalogInput_NI_1000_LG_Lookup(f);
        default: return v;
    }
}

void Fail(Logics_AnalogInput* b) {
    b->Output = 0.0;
    b->Raw = 0.0;
    b->Error = 1;
}

}  // namespace

float Logics_AnalogInput_PT1000_Lookup(float ohms) {
    return Lookup(Logics_AnalogInput_PT1000_LookupTable, 1.0f, 119.0f, ohms);
}

float Logics_AnalogInput_NI_1000_LG_Lookup(float ohms) {
    return Lookup(Logics_AnalogInput_NI_1000_LG_LookupTable, 5.0f, 120.0f, ohms);
}

int Logics_AnalogInput_GetOutputPtr(void* instance, const char* type, const char* name, void** out) {
    return LogicsPort_FindOutput(kOutputs, instance, type, name, out);
}

int Logics_AnalogInput_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_AnalogInput_Work(void* instance, double, int32_t) {
    auto* b = static_cast<Logics_AnalogInput*>(instance);
    b->Overriden = 0;
    if (Logics_Hardware_Find(&b->hold, b, kType, static_cast<uint8_t>(b->Channel), Peripheral_Direction_Input) !=
        Logics_Hardware_Held) {
        Fail(b);
        return;
    }
    Peripheral* p = b->hold.peripheral;
    // The record is looked up on every pass: a synchronisation may have replaced it.
    if (p->m_PIO.m_Type != kType || !p->m_TypeRecord) {
        Fail(b);
        return;
    }
    auto* record = static_cast<Peripheral_AnalogInput*>(p->m_TypeRecord);
    const uint8_t mode = Logics_AIN_STYPE_TO_MTYPE[b->SensorType];
    if (record->m_Mode != mode) {
        record->m_Mode = mode;
        p->m_PIO.m_SaveTime = SystemTimeMS();
        (void)Peripheral_Save(p);
        p->m_SyncState = Peripheral_Sync_Needed;
    }
    const ComValue& v = p->m_ReceivedValue;
    if (!ComValue_IsNumber(&v)) {
        Fail(b);
        return;
    }
    const double raw = ComValue_ToDouble(&v);
    b->Raw = raw;
    b->Output = Convert(b->SensorType, raw);
    b->Error = 0;
}

void Logics_AnalogInput_Dispose(void* instance) {
    auto* b = static_cast<Logics_AnalogInput*>(instance);
    Logics_Hardware_Release(&b->hold, b);
    WAllocator_Free(b);
}

int Logics_AnalogInput_Initialize(LogicsBlock* base, void** instance) {
    auto* b = static_cast<Logics_AnalogInput*>(WAllocator_Calloc(1, sizeof(Logics_AnalogInput)));
    if (!b) return -1;
    b->block = base;
    base->GetOutputPtr = Logics_AnalogInput_GetOutputPtr;
    base->GetInputPtr = Logics_AnalogInput_GetInputPtr;
    base->Work = Logics_AnalogInput_Work;
    base->Dispose = Logics_AnalogInput_Dispose;
    LogicsBlock_GetConstant_ENUM(base, "Channel", &b->Channel);
    LogicsBlock_GetConstant_ENUM(base, "SensorType", &b->SensorType);
    if (b->SensorType >= kSensorTypes) b->SensorType = 0;
    *instance = b;
    return 0;
}
