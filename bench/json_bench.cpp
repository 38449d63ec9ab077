// Parse throughput of the second JSON reader against libjsonparser on the same texts, in the
// same run. Each case parses and frees one text per iteration; the summary at the end gives
// ours / theirs in bytes per second (above 1: we are faster).
//
//   build/release/bench/json_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "jsonparser_wrap.h"

namespace {

// Texts shaped like what the system reads: stored objects and schedules (nested objects with
// short strings and numbers), alarm lists (arrays of records with longer texts), number series,
// and pretty-printed files (TAB indentation, many line breaks).
std::string Records(int count, bool pretty, uint32_t seed) {
    // mt19937 gives the same sequence for the same seed everywhere, so a case parses texts of the
    // same size in each run and both readers get equal work.
    std::mt19937 rng(seed);
    std::string s;
    // Adds nothing in compact mode, so one sequence of calls yields both layouts. It draws no
    // random number either, so the layout does not change the values.
    auto nl = [&](int depth) {
        if (!pretty) return;
        s += '\n';
        s.append(static_cast<size_t>(depth), '\t');
    };
    auto put = [&](const char* text) { s += text; };
    auto num = [&](uint32_t v) { s += std::to_string(v); };
    put("{");
    nl(1);
    put("\"version\": 1,");
    nl(1);
    put("\"items\": [");
    for (int i = 0; i < count; ++i) {
        if (i) put(",");
        nl(2);
        put("{");
        nl(3);
        char uuid[40];
        // The masks keep each field at its padded width: 8+4+4+4+12 digits and 4 dashes make 36
        // characters, which with the terminator fit the 40 bytes.
        std::snprintf(uuid, sizeof(uuid), "%08x-%04x-4%03x-8%03x-%08x%04x", static_cast<unsigned>(rng()),
                      static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng() & 0xFFF),
                      static_cast<unsigned>(rng() & 0xFFF), static_cast<unsigned>(rng()),
                      static_cast<unsigned>(rng() & 0xFFFF));
        put("\"uuid\": \"");
        put(uuid);
        put("\",");
        nl(3);
        put("\"name\": \"Room ");
        num(rng() % 1000);
        // The doubled backslash leaves a six-character JSON escape in the text, so the reader has
        // to decode it instead of copying the string through.
        put(" \\u00e9tage\",");
        nl(3);
        put("\"enabled\": ");
        put(rng() % 2 ? "true," : "false,");
        nl(3);
        put("\"value\": -");
        num(rng() % 100000);
        put(".");
        num(rng() % 1000);
        put(",");
        nl(3);
        put("\"count\": ");
        num(rng() % 100000);
        put(",");
        nl(3);
        put("\"text\": \"Alarm raised on input \\\"");
        num(rng() % 64);
        put("\\\" at the north wall\\nsee log\",");
        nl(3);
        put("\"tags\": [\"a\", \"b\", null]");
        nl(2);
        put("}");
    }
    nl(1);
    put("]");
    nl(0);
    put("}");
    return s;
}

std::string Numbers(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s = "[";
    for (int i = 0; i < count; ++i) {
        if (i) s += ',';
        // Rotates three number forms, so that integer, fraction and exponent paths all get work:
        // an unsigned value of up to 32 bits, a negative decimal such as -17.2503, and a form such
        // as 42.7e-3. std::to_string writes no leading zeros, which JSON forbids in the integer
        // part.
        if (i % 3 == 0) {
            s += std::to_string(rng());
        } else if (i % 3 == 1) {
            s += '-';
            s += std::to_string(rng() % 1000);
            s += '.';
            s += std::to_string(rng() % 100000);
        } else {
            s += std::to_string(rng() % 100);
            s += '.';
            s += std::to_string(rng() % 1000);
            s += "e-";
            s += std::to_string(rng() % 20);
        }
    }
    s += ']';
    return s;
}

// The name is the second half of the benchmark name. main registers with it and Finalize looks the
// rates up with it, so both must build the same string.
struct Input {
    const char* name;
    std::string text;
};

const std::vector<Input>& Inputs() {
    // Built on the first call and never changed afterwards. The registered benchmarks hold
    // pointers to these texts, so the vector must neither move nor grow before the runs end.
    static const std::vector<Input> inputs = {
        {"packet_1k", Records(4, false, 1)},
        {"records_compact_200k", Records(800, false, 2)},
        {"records_pretty_300k", Records(800, true, 3)},
        {"numbers_100k", Numbers(10000, 4)},
    };
    return inputs;
}

void Ours(benchmark::State& state, const std::string* text) {
    json_settings settings{};
    char error[json_error_max];
    for (auto _ : state) {
        json_value* v = json_parse_ex(&settings, text->data(), text->size(), error);
        if (!v) state.SkipWithError(error);
        benchmark::DoNotOptimize(v);
        // Freeing is inside the timed loop, so the figure covers building and releasing the tree.
        // Theirs does the same, which keeps the ratio fair.
        json_value_free(v);
    }
    // Takes the total over all iterations. The library divides it by the elapsed time and
    // publishes the bytes_per_second counter that RatioReporter reads.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

void Theirs(benchmark::State& state, const std::string* text) {
    char error[128];
    for (auto _ : state) {
        void* v = jsonparser_peer_parse(text->data(), text->size(), 0, error);
        if (!v) state.SkipWithError(error);
        benchmark::DoNotOptimize(v);
        jsonparser_peer_free(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text->size()));
}

// Collects bytes per second per run to print the ratios after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // A repeated run has the same name and overwrites the earlier rate, so the last
            // repetition counts.
            if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nthroughput ratio ours / libjsonparser (same run):\n");
        for (const Input& in : Inputs()) {
            // operator[] yields 0 for a name that has no rate, as when a filter left the case out.
            // The check below then drops the line and also prevents a division by zero. With 300e6
            // and 150e6 bytes per second it prints 2.00 (300 vs 150 MB/s).
            double ours = rate_["ours/" + std::string(in.name)];
            double theirs = rate_["libjsonparser/" + std::string(in.name)];
            if (ours > 0 && theirs > 0)
                std::printf("  %-24s %6.2f  (%.0f vs %.0f MB/s)\n", in.name, ours / theirs, ours / 1e6, theirs / 1e6);
        }
    }

private:
    std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Input& in : Inputs()) {
        // The library copies the name, so the temporary string may go, but it keeps the text
        // pointer as it is. Registering both readers in turn puts the two runs of one text next to
        // each other in the table.
        benchmark::RegisterBenchmark(("ours/" + std::string(in.name)).c_str(), Ours, &in.text);
        benchmark::RegisterBenchmark(("libjsonparser/" + std::string(in.name)).c_str(), Theirs, &in.text);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
