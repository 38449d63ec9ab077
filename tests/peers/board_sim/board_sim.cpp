// board_sim: an I/O board on a pseudo-terminal, for tests of the real program.
//
//   board_sim LINK CONFIG LOG CONTROL SECONDS
//
// LINK     a path made a symbolic link to the pseudo-terminal the controller opens (the
//          controller's setting "board_serial")
// CONFIG   JSON: {"settings": {"saveTime", "count", "target", "release"},
//                 "records": [{"saveTime", "type", "channel", "direction", "name", "data": hex}]}
//          (the count defaults to the number of records)
// LOG      one JSON object per line, each with "ms" (since start):
//            {"kind": "request", "method", "type", "bytes", "body": hex, "code"}
//            {"kind": "value", "index", "value": "TYPE(value)"}
//            {"kind": "record", "index", "type", "mode"}   (a record the board took)
// CONTROL  a file the test appends lines to: "value INDEX TYPE(value)" sends a value message
// SECONDS  the simulator ends by itself after this long
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "core/types/ComValue.h"
#include "core/util/hex.h"
#include "tests/support/BoardSimulator.h"
#include "tests/support/StreamPair.h"

using vz::test::BoardRecord;
using vz::test::BoardSimulator;

namespace {

uint64_t NowMS() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    if (!bytes.empty()) hex_toString(bytes.data(), bytes.size(), out.data(), out.size());
    out.resize(bytes.size() * 2);
    return out;
}

bool LoadConfig(const char* path, BoardSimulator* sim) {
    json_error_t error;
    json_t* root = json_load_file(path, 0, &error);
    if (!root) {
        std::fprintf(stderr, "board_sim: %s: %s\n", path, error.text);
        return false;
    }
    json_t* records = json_object_get(root, "records");
    size_t i;
    json_t* r;
    json_array_foreach(records, i, r) {
        BoardRecord rec;
        rec.saveTime = static_cast<uint64_t>(json_integer_value(json_object_get(r, "saveTime")));
        rec.type = static_cast<uint8_t>(json_integer_value(json_object_get(r, "type")));
        rec.channel = static_cast<uint8_t>(json_integer_value(json_object_get(r, "channel")));
        rec.direction = static_cast<uint8_t>(json_integer_value(json_object_get(r, "direction")));
        const char* name = json_string_value(json_object_get(r, "name"));
        rec.name = name ? name : "";
        const char* data = json_string_value(json_object_get(r, "data"));
        if (data) {
            rec.data.resize(std::strlen(data) / 2);
            if (hex_parse(data, std::strlen(data), rec.data.data(), rec.data.size()) < 0) rec.data.clear();
        }
        sim->Add(rec);
    }
    json_t* s = json_object_get(root, "settings");
    if (json_is_object(s)) {
        sim->settings.saveTime = static_cast<uint64_t>(json_integer_value(json_object_get(s, "saveTime")));
        if (json_is_integer(json_object_get(s, "count")))
            sim->settings.count = static_cast<uint16_t>(json_integer_value(json_object_get(s, "count")));
        sim->settings.target = static_cast<uint32_t>(json_integer_value(json_object_get(s, "target")));
        const char* release = json_string_value(json_object_get(s, "release"));
        if (release) sim->settings.release = release;
    }
    json_decref(root);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: board_sim LINK CONFIG LOG CONTROL SECONDS\n");
        return 2;
    }
    vz::test::PtyPair pty;
    if (!pty.Ok()) {
        std::fprintf(stderr, "board_sim: no pseudo-terminal\n");
        return 1;
    }
    (void)unlink(argv[1]);
    if (symlink(ttyname(pty.slave), argv[1]) != 0) {
        std::perror("board_sim: symlink");
        return 1;
    }
    vz::test::FdStream stream;
    stream.fd = pty.master;
    BoardSimulator sim(&stream, vz::test::FdStream::Read, vz::test::FdStream::Write);
    if (!LoadConfig(argv[2], &sim)) return 1;
    FILE* log = std::fopen(argv[3], "w");
    if (!log) return 1;
    const uint64_t start = NowMS();
    const uint64_t end = start + static_cast<uint64_t>(std::atoll(argv[5])) * 1000;
    size_t requests = 0, values = 0;
    std::map<uint16_t, uint64_t> taken;  // save time of each record last logged
    for (const auto& [index, rec] : sim.records) taken[index] = rec.saveTime;
    std::streamoff offset = 0;
    while (NowMS() < end) {
        const uint64_t now = NowMS();
        sim.Work(now);
        for (; requests < sim.requests.size(); ++requests) {
            const auto& r = sim.requests[requests];
            std::fprintf(log,
                         "{\"ms\": %llu, \"kind\": \"request\", \"method\": \"%s\", \"type\": %u, \"bytes\": %zu, "
                         "\"body\": \"%s\", \"code\": %d}\n",
                         static_cast<unsigned long long>(r.at - start), r.method.c_str(), r.type, r.body.size(),
                         Hex(r.body).c_str(), r.code);
        }
        for (; values < sim.values.size(); ++values) {
            const auto& v = sim.values[values];
            std::fprintf(log, "{\"ms\": %llu, \"kind\": \"value\", \"index\": %u, \"value\": \"%s\"}\n",
                         static_cast<unsigned long long>(v.at - start), v.index, ComValue_ToString(&v.value));
        }
        for (auto& [index, rec] : sim.records) {
            if (taken[index] == rec.saveTime) continue;
            taken[index] = rec.saveTime;
            std::fprintf(log, "{\"ms\": %llu, \"kind\": \"record\", \"index\": %u, \"type\": %u, \"mode\": %d}\n",
                         static_cast<unsigned long long>(now - start), index, rec.type,
                         rec.data.size() > 1 ? rec.data[1] : -1);
        }
        std::fflush(log);
        // New control lines.
        std::ifstream in(argv[4]);
        if (in) {
            in.seekg(offset);
            std::string line;
            while (std::getline(in, line)) {
                if (in.eof()) break;  // a line still being written
                offset = in.tellg();
                unsigned index = 0;
                char text[200] = {};
                if (std::sscanf(line.c_str(), "value %u %199s", &index, text) == 2) {
                    ComValue value;
                    if (ComValue_Parse(text, &value) > 0) sim.SendValue(static_cast<uint16_t>(index), value);
                }
            }
        }
        usleep(1000);
    }
    std::fclose(log);
    (void)unlink(argv[1]);
    return 0;
}
