/*
 * Builds a whole capture in memory and writes it in one go, then has tshark decode a capture and
 * cuts the text it prints into lines and fields. Numbers pass through Put16 and Put32, which emit
 * the low byte first whatever the host's byte order is. Packets go out in the order of the vector;
 * their times are neither sorted nor checked.
 */
#include "tests/support/Pcap.h"

#include <cstdio>

#include "tests/support/TestSupport.h"

namespace vz::test {

namespace {

void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));  // little-endian file
}

void Put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

bool WritePcap(const std::string& path, uint32_t linkType, const std::vector<PcapPacket>& packets) {
    std::string out;
    Put32(out, 0xA1B2C3D4u);
    Put16(out, 2);
    Put16(out, 4);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 65535);
    Put32(out, linkType);
    for (const PcapPacket& p : packets) {
        Put32(out, static_cast<uint32_t>(p.timeMS / 1000));
        // Whole seconds and the rest go into separate words: 1234 ms gives 1 and 234000
        // microseconds.
        Put32(out, static_cast<uint32_t>((p.timeMS % 1000) * 1000));
        Put32(out, static_cast<uint32_t>(p.bytes.size()));
        Put32(out, static_cast<uint32_t>(p.bytes.size()));
        out.append(p.bytes.begin(), p.bytes.end());
    }
    return WriteFile(path, out);
}

std::vector<std::string> TsharkFields(const std::string& path, const std::vector<std::string>& fields,
                                      const std::string& options, int* status) {
    // The options stay unquoted so that they can hold several arguments; path and field names are
    // quoted.
    std::string command = "tshark -n " + options + " -r " + ShellQuote(path) + " -T fields -E separator=/t";
    for (const std::string& f : fields) command += " -e " + ShellQuote(f);
    command += " 2>/dev/null";
    const std::string text = RunCommand(command, status);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts; start then lands past the end and stops the
        // loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // "a", two TABs and "b" give "a", "" and "b"; an empty line gives one empty field.
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

}  // namespace vz::test
