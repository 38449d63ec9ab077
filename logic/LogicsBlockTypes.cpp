/*
 * Maps the block type number found in a program file to a name, a constructor and a pulse divider.
 * One macro list is expanded with three pairs of row macros: to declare the constructors, to fill
 * a constant table and to count the rows still planned, so the three cannot drift apart.
 * Compile-time checks hold the table to its expected size and to strictly ascending numbers, which
 * the binary search in LogicsBlockTypes_Find depends on. The table is built at compile time, so
 * look-ups need no set-up call.
 */
#include "logic/LogicsBlockTypes.h"

#include <algorithm>
#include <array>

// One line per block type, in ascending number order: BUILT(number, name, divider) for a type
// whose module logic/blocks/Logics_<name>.cpp exists (it defines Logics_<name>_Initialize),
// PLANNED(number, name, divider) for one not built yet. Building a type turns its PLANNED into
// BUILT; a release has every type built, which the build checks below. The divider is 1 for
// the types that work only on pulses.
#define LOGICS_BLOCK_TYPES(BUILT, PLANNED)      \
    BUILT(0, InlinePage, 0)                     \
    BUILT(2, BooleanInput, 0)                   \
    BUILT(3, BooleanOutput, 0)                  \
    BUILT(4, DecimalInput, 0)                   \
    BUILT(5, DecimalOutput, 0)                  \
    BUILT(6, StringInput, 0)                    \
    BUILT(7, StringOutput, 0)                   \
    BUILT(101, DigitalInput, 0)                 \
    BUILT(102, AnalogInput, 0)                  \
    BUILT(103, DigitalOutput, 0)                \
    BUILT(104, AnalogOutput, 0)                 \
    BUILT(105, RGB, 0)                          \
    BUILT(106, InternalDigtalOutput, 0)         \
    BUILT(201, AND, 0)                          \
    BUILT(202, OR, 0)                           \
    BUILT(203, XOR, 0)                          \
    BUILT(204, NOT, 0)                          \
    BUILT(301, ToggleSwitch, 0)                 \
    BUILT(302, DecimalSelector, 0)              \
    BUILT(303, StringSelector, 0)               \
    BUILT(304, Inverter, 0)                     \
    BUILT(305, BinaryAlarm, 0)                  \
    BUILT(306, BinarySequencer, 0)              \
    BUILT(307, Dimmer, 0)                       \
    BUILT(308, OnOff, 0)                        \
    BUILT(309, 16Bitstate, 0)                   \
    BUILT(310, Sequencer, 0)                    \
    BUILT(311, Hand0Auto, 0)                    \
    BUILT(501, SecondsToString, 1)              \
    BUILT(502, Alarm, 0)                        \
    BUILT(503, Converter, 0)                    \
    BUILT(504, TimeToString, 1)                 \
    BUILT(505, Memory, 0)                       \
    BUILT(506, StringConcat, 1)                 \
    BUILT(601, Timer, 0)                        \
    BUILT(602, Pulser, 0)                       \
    BUILT(603, SystemTime, 0)                   \
    BUILT(604, SystemMonotonic, 0)              \
    BUILT(606, PWM, 0)                          \
    BUILT(607, IncreaseDecrease, 0)             \
    BUILT(608, DAVBokning, 1)                   \
    BUILT(609, Solar, 1)                        \
    BUILT(610, MultiStage, 0)                   \
    BUILT(611, TimeCounter, 0)                  \
    BUILT(612, TimeSinceBoot, 0)                \
    BUILT(613, TimeSinceStart, 0)               \
    BUILT(614, MinOnMinOff, 0)                  \
    BUILT(615, PreheatPlanner, 0)               \
    BUILT(701, Math, 0)                         \
    BUILT(702, If, 0)                           \
    BUILT(703, Span, 0)                         \
    BUILT(704, Min, 0)                          \
    BUILT(705, MAX, 0)                          \
    BUILT(706, PulseCounter, 0)                 \
    BUILT(707, Dewpoint, 0)                     \
    BUILT(708, Constant, 0)                     \
    BUILT(709, Damper, 0)                       \
    BUILT(710, AnalogScaler, 0)                 \
    BUILT(711, Average, 0)                      \
    BUILT(712, InstantaneousCounter, 0)         \
    BUILT(713, SineWave, 0)                     \
    BUILT(714, AnalogFilter, 0)                 \
    BUILT(801, ScheduleV2, 1)                   \
    BUILT(1001, Thermostat, 0)                  \
    BUILT(1002, PIDRegulator, 0)                \
    BUILT(1003, PIDRegulatorv2, 0)              \
    BUILT(1101, SerialCarrier, 0)               \
    BUILT(1102, TCPCarrier, 0)                  \
    BUILT(1111, MSTPDataLink, 0)                \
    BUILT(1112, wComDataLink, 0)                \
    BUILT(1113, ASCIIDataLink, 0)               \
    BUILT(1114, UDPDataLink, 0)                 \
    BUILT(1115, ModbusRTU, 0)                   \
    BUILT(1121, wComNetwork, 0)                 \
    BUILT(1201, Window, 0)                      \
    BUILT(1303, AnalogAlarm, 0)                 \
    BUILT(1304, MoldRisk, 0)                    \
    BUILT(1401, Spotprice, 1)                   \
    BUILT(1402, SpotpriceDisplacement, 1)       \
    BUILT(1403, SpotpriceSelector, 1)           \
    BUILT(1501, NeuralNetwork, 0)

// The constructors of the built types.
#define LOGICS_DECLARE_BUILT(number, name, divider) int Logics_##name##_Initialize(LogicsBlock* base, void** instance);
// Expands to nothing: a planned type has no constructor, so there is nothing to declare.
#define LOGICS_DECLARE_PLANNED(number, name, divider)
// Stands outside the unnamed namespace because the constructors are defined in other modules and
// need external linkage to be found by the linker.
LOGICS_BLOCK_TYPES(LOGICS_DECLARE_BUILT, LOGICS_DECLARE_PLANNED)

namespace {

// The name serves both as text and as part of an identifier: the row for 309 gives "16Bitstate"
// and Logics_16Bitstate_Initialize. A name starting with a digit works because the Logics_ prefix
// is pasted in front. Operands of # and ## are not macro-expanded, so a macro that happens to
// share a row's name does not change it.
#define LOGICS_ENTRY_BUILT(number, name, divider) LogicsBlockType{number, #name, &Logics_##name##_Initialize, divider},
// Keeps number and name known, while the null constructor marks the type as not built.
#define LOGICS_ENTRY_PLANNED(number, name, divider) LogicsBlockType{number, #name, nullptr, divider},
// The array size is deduced from the rows, and constexpr lets the checks below read the entries
// during the build.
constexpr std::array kTypes = {LOGICS_BLOCK_TYPES(LOGICS_ENTRY_BUILT, LOGICS_ENTRY_PLANNED)};

// Adding or removing a row means changing LogicsBlockTypes_Count too, or the build stops here.
static_assert(kTypes.size() == LogicsBlockTypes_Count);
// is_sorted fails as soon as the comparison holds for a later element against the one before it.
// With <= that includes equal numbers: 201 followed by 201 is rejected as well as 202 followed by
// 201, so each number has one row.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const LogicsBlockType& a, const LogicsBlockType& b) { return a.number <= b.number; }),
              "block types must be listed once each, in ascending number order");
// A program file may use any of the numbers: one that loads on no controller would be lost.
#define LOGICS_COUNT_BUILT(number, name, divider)
// Each planned row adds one term to the sum below.
#define LOGICS_COUNT_PLANNED(number, name, divider) +1
// The leading 0 makes the expansion a valid expression even without planned rows. Two of them
// would give 0 +1 +1 == 0, which is false and stops the build.
static_assert(0 LOGICS_BLOCK_TYPES(LOGICS_COUNT_BUILT, LOGICS_COUNT_PLANNED) == 0,
              "every block type is built: none may stay PLANNED");

}  // namespace

// Answers a pointer into the constant table, valid for the whole run and not to be freed, or null
// for a number without a row.
const LogicsBlockType* LogicsBlockTypes_Find(uint32_t number) {
    auto it = std::lower_bound(kTypes.begin(), kTypes.end(), number,
                               [](const LogicsBlockType& t, uint32_t n) { return t.number < n; });
    // lower_bound gives the first row not below the number, which need not be a match: 605 lands
    // on the row for 606 and answers null, and a number above 1501 reaches the end, which must be
    // tested before the row is read.
    return it != kTypes.end() && it->number == number ? &*it : nullptr;
}

// A view of the table itself, in ascending number order; nothing is copied, and the span stays
// valid for the whole run.
std::span<const LogicsBlockType> LogicsBlockTypes_All() { return kTypes; }
