// The TAB-indented text of stored files, byte for byte against two outside writers of the same
// form: `jq --tab .` and Python's json.dumps(o, indent="\t"), over generated ASCII documents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/WAllocator.h"
#include "core/util/jansson_extend.h"
#include "tests/support/TestSupport.h"

namespace {

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::string Object(int depth) {
        std::string s = "{";
        int n = Pick(depth > 3 ? 2 : 5);
        for (int i = 0; i < n; ++i) {
            if (i) s += ", ";
            // Distinct keys: the writers disagree on nothing but they would on duplicates.
            s += "\"k" + std::to_string(i) + Word() + "\": ";
            s += Value(depth + 1);
        }
        return s + "}";
    }

private:
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    std::string Word() {
        static const char kChars[] = "abcXYZ019 _-/'\"\\\n\t";
        std::string w;
        int n = Pick(6);
        for (int i = 0; i < n; ++i) {
            char c = kChars[Pick(sizeof(kChars) - 1)];
            if (c == '"' || c == '\\') w += '\\', w += c;
            else if (c == '\n') w += "\\n";
            else if (c == '\t') w += "\\t";
            else w += c;
        }
        return w;
    }

    std::string Value(int depth) {
        switch (Pick(depth > 3 ? 5 : 7)) {
        case 0: return std::to_string(static_cast<int32_t>(rng_()));
        case 1: {
            // Reals with a fraction and a short exact form, which all three print alike.
            int eighths = Pick(16000) - 8000;
            if (eighths % 8 == 0) ++eighths;
            char b[32];
            std::snprintf(b, sizeof(b), "%.3f", eighths / 8.0);
            std::string t = b;
            while (t.back() == '0') t.pop_back();
            return t;
        }
        case 2: return "\"" + Word() + "\"";
        case 3: return Pick(2) ? "true" : "false";
        case 4: return "null";
        case 5: return Object(depth);
        default: {
            std::string s = "[";
            int n = Pick(4);
            for (int i = 0; i < n; ++i) {
                if (i) s += ", ";
                s += Value(depth + 1);
            }
            return s + "]";
        }
        }
    }

    std::mt19937 rng_;
};

// Splits the output of a writer that put each top-level object on lines of its own: an object
// ends at a line that is exactly "}".
std::vector<std::string> SplitObjects(const std::string& out) {
    std::vector<std::string> docs;
    std::string current;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(at, nl - at);
        if (line == "{}") {
            docs.push_back(line);
        } else {
            current += line;
            if (line == "}") {
                docs.push_back(current);
                current.clear();
            } else {
                current += '\n';
            }
        }
        at = nl + 1;
    }
    return docs;
}

}  // namespace

TEST(jansson_text_peer, TabFormMatchesJqAndPython) {
    Generator gen(4242);
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back(gen.Object(0));
    texts.push_back("{\"a\": [1, 2]}");
    texts.push_back("{}");

    std::vector<std::string> ours;
    std::string all = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        json_error_t e;
        json_t* v = json_loads(texts[i].c_str(), 0, &e);
        ASSERT_NE(nullptr, v) << texts[i] << ": " << e.text;
        char* t = jansson_dumps(v, JSON_INDENT(1));
        ASSERT_NE(nullptr, t);
        ours.push_back(t);
        WAllocator_Free(t);
        json_decref(v);
        all += (i ? ",\n" : "") + texts[i];
    }
    all += "]";
    vz::test::TempWorkDir dir;
    ASSERT_TRUE(vz::test::WriteFile("docs.json", all));

    int status = -1;
    std::vector<std::string> jq = SplitObjects(vz::test::RunCommand("jq --tab '.[]' docs.json", &status));
    EXPECT_EQ(0, status);
    std::vector<std::string> py = SplitObjects(vz::test::RunCommand(
        "/usr/bin/python3 -c 'import json,sys\n"
        "for o in json.load(open(\"docs.json\")): print(json.dumps(o, indent=\"\\t\"))'",
        &status));
    EXPECT_EQ(0, status);
    ASSERT_EQ(ours.size(), jq.size());
    ASSERT_EQ(ours.size(), py.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(jq[i], ours[i]) << texts[i];
        EXPECT_EQ(py[i], ours[i]) << texts[i];
    }
    // The example of the house format: six lines, no line break after the last.
    EXPECT_EQ("{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}", ours[ours.size() - 2]);
}
