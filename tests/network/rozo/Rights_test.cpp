/*
 * Checks how a rights text, a run of "uuid#letters;" entries, is read and judged. The first test
 * walks texts with Rights_GetNext and compares the entries it hands out; the second asks
 * Rights_Match about one uuid and one letter position, where 0 means denied, 2 granted and 1
 * undecided. Both are table driven and include texts in which a damaged entry stands before a good
 * one, because losing the later entry could lose a denial.
 */
#include "network/rozo/Rights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* kA = "a3d1e733-06cb-4741-8570-15393e262402";
const char* kB = "5e0f7d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f";
const char* kZero = "00000000-0000-0000-0000-000000000000";
const char* kDefault = "00000000-0000-0000-0000-000000000000#LRWCD;";

// A text that does not parse is reported but does not stop the caller, because a gtest ASSERT
// cannot be used in a function that returns a value. Pass only well-formed uuids.
uuid Id(const char* text) {
    uuid u;
    EXPECT_EQ(uuid_Parse(&u, text), 0) << text;
    return u;
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every entry Rights_GetNext hands out, as "uuid#letters".
std::vector<std::string> All(const std::string& text) {
    std::vector<std::string> out;
    uuid u;
    // Five letters and the terminating zero.
    char letters[6];
    // Each answer is the position where the next search starts, so the loop feeds it straight back
    // in; nullptr ends it, whether the text is used up or holds only entries that are skipped.
    for (const char* p = text.c_str(); (p = Rights_GetNext(p, &u, letters)) != nullptr;)
        out.push_back(std::string(u.text) + "#" + letters);
    return out;
}

}  // namespace

TEST(Rights, GetNextHandsOutTheValidEntriesInOrder) {
    const std::string a = kA, b = kB;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"default", kDefault, {std::string(kZero) + "#LRWCD"}},
        {"empty", "", {}},
        {"two entries, prefixes removed", "U-" + a + "#LRXCD;G-" + b + "#L-W--;", {a + "#LRXCD", b + "#L-W--"}},
        {"upper-case hex comes out canonical", Upper(a) + "#LRWCD;", {a + "#LRWCD"}},
        {"stray separators are ignored", ";;" + a + "#LRWCD;;;" + b + "#LRWCD", {a + "#LRWCD", b + "#LRWCD"}},
        {"a sixth character ends the entry", a + "#LRWCDx" + b + "#LRWCD;", {a + "#LRWCD", b + "#LRWCD"}},
        {"too few rights skipped, the next one kept", a + "#LRW;" + b + "#LRWCD;", {b + "#LRWCD"}},
        {"not a uuid skipped", "nobody#LRWCD;" + b + "#LRWCD;", {b + "#LRWCD"}},
        {"uuid with trailing junk skipped", a + "0#LRWCD;" + b + "#LRWCD;", {b + "#LRWCD"}},
        {"unknown prefix skipped", "Q-" + a + "#LRWCD;" + b + "#LRWCD;", {b + "#LRWCD"}},
        // A damaged entry without its "#" must not swallow the entry after it.
        {"entry without # does not hide the next", "garbage;" + b + "#LRWCD;", {b + "#LRWCD"}},
        {"overlong uuid part does not hide the next", a + a + "#LRWCD;" + b + "#LRWCD;", {b + "#LRWCD"}},
        {"text ending inside a uuid part", a + "#LRWCD;" + b, {a + "#LRWCD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(All(c.text), c.want);
    }
    uuid u;
    char letters[6];
    EXPECT_EQ(Rights_GetNext(nullptr, &u, letters), nullptr);
    // The answered position is right after the entry's terminator.
    std::string two = a + "#LRWCD;" + b + "#LRWCD;";
    const char* p = Rights_GetNext(two.c_str(), &u, letters);
    ASSERT_NE(p, nullptr);
    // The uuid takes 36 characters, and "#", five letters and ";" take 7 more, so the second entry
    // starts at offset 43.
    EXPECT_EQ(p - two.c_str(), 36 + 7);
}

// Where a text both grants and denies, the granting entry stands first. A match that stopped at
// the first fitting entry would answer 2 there instead of 0.
TEST(Rights, MatchDeniesBeforeItGrants) {
    const std::string a = kA, b = kB;
    uuid idA = Id(kA), idB = Id(kB), zero = Id(kZero);
    struct Case {
        const char* name;
        std::string text;
        const uuid* who;
        // Index into the five letters. A right is granted only by its own capital at its own place
        // and denied by "X" there: "LRXCD" denies W, while "WLRCD" has an R in that place and
        // leaves W open.
        int position;
        int want;
    } cases[] = {
        {"default grants anyone W", kDefault, &idA, Rights_Write, 2},
        {"default grants anyone D", kDefault, &idB, Rights_Delete, 2},
        {"empty text decides nothing", "", &idA, Rights_Write, 1},
        {"own entry denies W", "U-" + a + "#LRXCD;", &idA, Rights_Write, 0},
        {"own entry grants R", "U-" + a + "#LRXCD;", &idA, Rights_Read, 2},
        {"someone else's entry does not count", "U-" + a + "#LRWCD;", &idB, Rights_Write, 1},
        {"deny for one uuid beats grant for everyone", std::string(kZero) + "#LRWCD;" + a + "#LRXCD;", &idA,
         Rights_Write, 0},
        {"the others keep the grant for everyone", std::string(kZero) + "#LRWCD;" + a + "#LRXCD;", &idB,
         Rights_Write, 2},
        {"deny for everyone beats own grant", a + "#LRWCD;" + kZero + "#LRXCD;", &idA, Rights_Write, 0},
        {"other characters leave it open", a + "#L-?CD;", &idA, Rights_Write, 1},
        {"lower-case letter does not grant", a + "#lrwcd;", &idA, Rights_Write, 1},
        {"a letter at the wrong place does not grant", a + "#WLRCD;", &idA, Rights_Write, 1},
        {"upper-case entry grants", Upper(a) + "#LRWCD;", &idA, Rights_Write, 2},
        {"upper-case entry denies", std::string(kZero) + "#LRWCD;U-" + Upper(a) + "#LRXCD;", &idA, Rights_Write,
         0},
        {"malformed entry does not hide a later deny", std::string(kZero) + "#LRWCD;junk;" + a + "#LRXCD;", &idA,
         Rights_Write, 0},
        {"short entry is skipped", a + "#LRW;", &idA, Rights_Write, 1},
        {"unsigned sender matches only the everyone entry", a + "#LRWCD;", &zero, Rights_Write, 1},
        {"position out of range grants nothing", kDefault, &idA, 5, 1},
        {"negative position grants nothing", kDefault, &idA, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rights_Match(c.who->data, c.text.c_str(), c.position), c.want);
    }
    // No text at all is treated like an empty one: nothing is decided.
    EXPECT_EQ(Rights_Match(idA.data, nullptr, Rights_Read), 1);
}
