#pragma once
// Capture files for real dissectors: the bytes a test saw on a line, one packet each, written as
// a classic pcap file that tshark reads with `tshark -r`.
#include <cstdint>
#include <string>
#include <vector>

namespace vz::test {

inline constexpr uint32_t kLinkTypeBacnetMstp = 165;  // frames from the 0x55 0xFF preamble on
inline constexpr uint32_t kLinkTypeUser0 = 147;       // mapped to a dissector with a user DLT table

struct PcapPacket {
    uint64_t timeMS = 0;
    std::vector<uint8_t> bytes;
};

// false when the file cannot be written.
bool WritePcap(const std::string& path, uint32_t linkType, const std::vector<PcapPacket>& packets);

// Runs tshark on a capture and answers one line per packet, the fields separated by TAB
// (`tshark -T fields -e ...`); `options` are put before -r (preferences, user DLT tables).
// `status` receives tshark's exit status.
std::vector<std::string> TsharkFields(const std::string& path, const std::vector<std::string>& fields,
                                      const std::string& options = "", int* status = nullptr);

// Splits a text at TAB characters (empty fields kept).
std::vector<std::string> SplitTabs(const std::string& line);

}  // namespace vz::test
