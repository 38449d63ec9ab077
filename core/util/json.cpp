/*
 * Parses JSON text into a tree of json_value nodes and frees such trees, both without recursion,
 * so deep nesting costs heap and not stack. A Reader walks the text twice: the first pass checks
 * the syntax, creates the nodes as a chain in text order and counts members and bytes; the second
 * sizes containers and strings from those counts and takes the nodes off the chain to link them.
 * The second pass relies on the first for validity, so a change to what one accepts has to be
 * matched in the other. A failure gives null and the first error message. A tree must be released
 * with the free function that matches its allocator.
 */
#include "core/util/json.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/WAllocator.h"

// Holds the message of the latest json_parse that failed and is empty after one that succeeded.
// The next json_parse clears it, so a caller that needs the text longer has to copy it.
char json_error_buffer[json_error_max];

// The allocator used when the settings supply none. A request for 0 bytes becomes one for 16, so
// it still asks for a real block; zero selects cleared memory, which the node code depends on.
void* default_alloc(size_t size, int zero, void* /*user_data*/) {
    if (size == 0) size = 16;
    return zero ? WAllocator_Calloc(1, size) : WAllocator_Alloc(size);
}

void default_free(void* block, void* /*user_data*/) { WAllocator_Free(block); }

namespace {

// Lengths and counts are 32-bit in the tree; keep clear of the very top of the range.
constexpr uint64_t kMaxLength = 4294967287u;
// Fraction digits beyond these cannot change a double; taking more would only overflow.
constexpr int kMaxFractionDigits = 300;
// Exponents are saturated here: any larger magnitude is already infinity or zero.
constexpr int64_t kMaxExponent = 100000;
// Fraction digits accumulated exactly before the rest is accumulated as a double.
constexpr int kExactFractionDigits = 16;

// A byte has one class only, so the scanning loops decide with a single table lookup and one
// compare.
enum CharClass : uint8_t {
    kOther = 0,
    kSpace = 1,        // blank, tab, carriage return, line feed
    kStringStop = 2,   // '"', '\\' and NUL end a run of plain string bytes
};

constexpr std::array<uint8_t, 256> MakeClasses() {
    std::array<uint8_t, 256> t{};
    // Line feeds and tabs are kSpace and not kStringStop, so a raw one inside a string passes as a
    // plain byte.
    t[' '] = t['\t'] = t['\r'] = t['\n'] = kSpace;
    t['"'] = t['\\'] = t[0] = kStringStop;
    return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

constexpr std::array<int8_t, 256> MakeHex() {
    std::array<int8_t, 256> t{};
    // -1 marks a byte that is no hex digit; Hex4 relies on that value being negative.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<int8_t>(10 + i);
        t['A' + i] = static_cast<int8_t>(10 + i);
    }
    return t;
}
constexpr std::array<int8_t, 256> kHex = MakeHex();

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsSpace(unsigned char c) { return kClass[c] == kSpace; }

// Gives the number of bytes PutUtf8 writes for the same code point. The first pass measures with
// this and the second writes with PutUtf8, so the limits in both must stay the same or a string
// would overrun its block.
inline unsigned Utf8Length(uint32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

// Writes cp and returns the position after it, without a terminator. The lead byte carries the top
// bits and each following byte six more: 0x20AC gives 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82
// AC.
inline char* PutUtf8(char* out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Reads four hex digits, or gives -1 if one is not a digit. The caller must make sure that four
// bytes are readable. "00e9" gives 0, 0, 14, 9 and so 0xE9.
inline int Hex4(const unsigned char* p) {
    int a = kHex[p[0]], b = kHex[p[1]], c = kHex[p[2]], d = kHex[p[3]];
    // One -1 has all bits set and makes the whole OR negative, so a single test covers the four
    // digits.
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
}

// Holds the state of one parse: allocator, text bounds, node chain and first error. Parse is meant
// to be called once per object; the tree it returns then belongs to the caller, as there is no
// destructor to free it.
class Reader {
public:
    Reader(const json_settings* settings, const char* text, size_t length) {
        if (settings) {
            alloc_ = settings->mem_alloc;
            free_ = settings->mem_free;
            user_ = settings->user_data;
            maxMemory_ = settings->max_memory;
            comments_ = (settings->settings & json_enable_comments) != 0;
            // value_extra bytes follow each node in the same allocation and start out zeroed like
            // the node itself.
            nodeSize_ = sizeof(json_value) + settings->value_extra;
        }
        // Each missing callback is replaced on its own, so settings that give just one of the two
        // get the default for the other.
        if (!alloc_) alloc_ = default_alloc;
        if (!free_) free_ = default_free;
        // Null text is read as empty text, which fails in the first pass with an error at 1:0.
        begin_ = reinterpret_cast<const unsigned char*>(text ? text : "");
        end_ = begin_ + (text ? length : 0);
        start_ = begin_;
        // A UTF-8 byte order mark is skipped by moving start_ alone. begin_ stays put, so columns
        // on the first line count the three mark bytes.
        if (end_ - begin_ >= 3 && begin_[0] == 0xEF && begin_[1] == 0xBB && begin_[2] == 0xBF) start_ += 3;
        error_[0] = '\0';
    }

    json_value* Parse() {
        // After a failed first pass the nodes are only chained, and an object's values field may
        // hold a byte count instead of a pointer. They therefore have to go through FreeChain and
        // not FreeTree.
        if (!FirstPass()) {
            FreeChain(first_);
            return nullptr;
        }
        if (!SecondPass()) {
            // Nodes already reached are linked into the tree; the rest are still chained.
            json_value* rest = cursor_;
            FreeTree(first_, free_, user_);
            FreeChain(rest);
            return nullptr;
        }
        return first_;
    }

    // error_ is a member, so the text is valid only as long as the Reader; json_parse_ex copies it
    // out for that reason.
    const char* Error() const { return error_[0] ? error_ : "Unknown error"; }

    static void FreeTree(json_value* root, void (*release)(void*, void*), void* user);

private:
    // ---- allocation -----------------------------------------------------------------------
    void* Alloc(size_t size, bool zero) {
        // A max_memory of 0 means no limit. The test subtracts instead of adding so that it cannot
        // overflow: with a limit of 100, 90 used and 20 wanted, 90 > 80 refuses the request.
        if (maxMemory_ != 0 && (size > maxMemory_ || used_ > maxMemory_ - size)) {
            Message("Memory allocation failure");
            return nullptr;
        }
        void* p = alloc_(size, zero ? 1 : 0, user_);
        if (!p) {
            Message("Memory allocation failure");
            return nullptr;
        }
        // Counts the requested bytes of both passes, nodes as well as blocks, and is not lowered
        // again.
        used_ += size;
        return p;
    }

    // Creates a node in the first pass and appends it to the chain. The chain order is the order
    // in which values start in the text, a container before its children, and the second pass
    // depends on exactly that order to match nodes to values.
    json_value* NewNode(json_value* parent, json_value_type type) {
        // Array elements are counted here, as each one passes through this call. Object members
        // are counted when their name is read.
        if (parent && parent->type == json_type_array) {
            if (parent->u.array.length >= kMaxLength) {
                Fail("%d:%d: Too long (caught overflow)", pos_);
                return nullptr;
            }
            ++parent->u.array.length;
        }
        // Zeroing matters: false and null nodes, empty containers and strings without text yet are
        // all recognised by their zero fields. A custom allocator has to honour the zero flag.
        auto* node = static_cast<json_value*>(Alloc(nodeSize_, true));
        if (!node) return nullptr;
        node->parent = parent;
        node->type = type;
        if (last_) last_->_reserved.next_alloc = node;
        else first_ = node;
        last_ = node;
        return node;
    }

    void FreeChain(json_value* node) {
        while (node) {
            // The link is read before the node is released, since it lives inside the node.
            json_value* next = node->_reserved.next_alloc;
            free_(node, user_);
            node = next;
        }
    }

    // ---- errors ---------------------------------------------------------------------------
    [[gnu::format(printf, 2, 3)]] void Message(const char* format, ...) {
        // An empty error_ means that nothing has failed yet, so the buffer doubles as the flag.
        if (error_[0]) return;  // the first failure is the one to report
        va_list ap;
        va_start(ap, format);
        // A message longer than error_ is cut and still terminated.
        std::vsnprintf(error_, sizeof(error_), format, ap);
        va_end(ap);
    }

    // Line (from 1) and column (from 0, restarting after each line feed) of a position. Found
    // only when a parse fails, so the scanning loops need not count lines.
    void Where(const unsigned char* at, int& line, int& col) const {
        line = 1;
        const unsigned char* lineStart = begin_;
        for (const unsigned char* q = begin_; q < at; ++q) {
            if (*q == '\n') {
                ++line;
                lineStart = q + 1;
            }
        }
        // The column counts bytes, so a character of several UTF-8 bytes advances it by more than
        // one.
        col = static_cast<int>(at - lineStart);
    }

    // Messages of the form "%d:%d: ..." with an optional character or code after the position.
    void Fail(const char* format, const unsigned char* at) {
        // The format reaches Message as a variable and must take exactly two ints, line and
        // column; FailChar's must take a third argument printed with %c or %u.
        int line, col;
        Where(at, line, col);
        Message(format, line, col);
    }
    void FailChar(const char* format, const unsigned char* at, unsigned char c) {
        int line, col;
        Where(at, line, col);
        Message(format, line, col, c);
    }

    // Lookahead that gives 0 at or past the end. As 0 is no digit, sign, point or exponent letter,
    // the number code can test the next byte without a separate end check.
    unsigned char At(const unsigned char* p) const { return p < end_ ? *p : 0; }

    // ---- comments -------------------------------------------------------------------------
    // p is at '/'. Skips the comment; false after reporting a malformed one.
    bool SkipComment(const unsigned char*& p) {
        const unsigned char* q = p + 1;
        if (q >= end_) {
            Fail("%d:%d: EOF unexpected2", q);
            return false;
        }
        if (*q == '/') {
            while (q < end_ && *q != '\n') ++q;
            // The line feed is left in place and skipped as white space afterwards. A line comment
            // may also end with the text.
            p = q;
            return true;
        }
        if (*q == '*') {
            for (++q; q + 1 < end_; ++q) {
                if (q[0] == '*' && q[1] == '/') {
                    p = q + 2;
                    return true;
                }
            }
            Fail("%d:%d: Unexpected1 EOF in block comment", end_);
            return false;
        }
        FailChar("%d:%d: Unexpected3 %c in comment opening sequence", q, *q);
        return false;
    }

    // ---- strings --------------------------------------------------------------------------
    // p is after the escape's 'u'. Reads one \uXXXX, or a pair for a surrogate, into cp.
    bool ReadUnicodeEscape(const unsigned char*& p, uint32_t& cp) {
        // Both halves of a pair report an error at the first escape's 'u', not at the digit that
        // is wrong.
        const unsigned char* escape = p - 1;
        // The length test comes first because Hex4 reads four bytes without checking the end.
        int first = end_ - p >= 4 ? Hex4(p) : -1;
        if (first < 0) {
            FailInvalidEscape(escape);
            return false;
        }
        p += 4;
        if (first < 0xD800 || first > 0xDFFF) {
            cp = static_cast<uint32_t>(first);
            return true;
        }
        // A surrogate must be followed by a second \u escape; only the low 10 bits of each
        // count, so the result is always a code point that UTF-8 can carry.
        int second = (end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') ? Hex4(p + 2) : -1;
        if (second < 0) {
            FailInvalidEscape(escape);
            return false;
        }
        p += 6;
        cp = 0x10000u + ((static_cast<uint32_t>(first) & 0x3FFu) << 10) + (static_cast<uint32_t>(second) & 0x3FFu);
        return true;
    }

    void FailInvalidEscape(const unsigned char* at) {
        int line, col;
        Where(at, line, col);
        // Here the character comes before the position, an argument order that FailChar does not
        // produce.
        Message("Invalid character value %c (at %d:%d)", 'u', line, col);
    }

    void FailStringEnd(const unsigned char* at) {
        int line, col;
        Where(at, line, col);
        Message("Unexpected0 EOF in string (at %d:%d)", line, col);
    }

    // First pass: p is after the opening quote. Checks the string and counts its decoded bytes.
    bool MeasureString(const unsigned char*& p, unsigned int& length) {
        uint64_t n = 0;
        for (;;) {
            const unsigned char* run = p;
            while (p < end_ && kClass[*p] != kStringStop) ++p;
            n += static_cast<uint64_t>(p - run);
            // A NUL byte inside the string is treated like the end of the text.
            if (p >= end_ || *p == 0) {
                FailStringEnd(p);
                return false;
            }
            if (*p == '"') {
                ++p;
                break;
            }
            ++p;  // the backslash
            if (p >= end_ || *p == 0) {
                FailStringEnd(p);
                return false;
            }
            if (*p++ == 'u') {
                uint32_t cp;
                if (!ReadUnicodeEscape(p, cp)) return false;
                n += Utf8Length(cp);
            } else {
                ++n;
            }
        }
        if (n > kMaxLength) {
            Fail("%d:%d: Too long (caught overflow)", p);
            return false;
        }
        length = static_cast<unsigned int>(n);
        return true;
    }

    // Second pass: the string is known to be well formed. Decodes it into out (NUL-terminated)
    // and answers its length.
    unsigned int DecodeString(const unsigned char*& p, char* out) {
        char* o = out;
        for (;;) {
            const unsigned char* run = p;
            while (kClass[*p] != kStringStop) ++p;
            size_t n = static_cast<size_t>(p - run);
            std::memcpy(o, run, n);
            o += n;
            if (*p == '"') {
                ++p;
                break;
            }
            ++p;
            unsigned char e = *p++;
            switch (e) {
            case 'b': *o++ = '\b'; break;
            case 'f': *o++ = '\f'; break;
            case 'n': *o++ = '\n'; break;
            case 'r': *o++ = '\r'; break;
            case 't': *o++ = '\t'; break;
            case 'u': {
                // The digits were checked in the first pass, so Hex4 cannot give -1 here and the
                // cast keeps the value.
                uint32_t first = static_cast<uint32_t>(Hex4(p));
                p += 4;
                uint32_t cp = first;
                if (first >= 0xD800 && first <= 0xDFFF) {
                    uint32_t second = static_cast<uint32_t>(Hex4(p + 2));
                    p += 6;
                    cp = 0x10000u + ((first & 0x3FFu) << 10) + (second & 0x3FFu);
                }
                o = PutUtf8(o, cp);
                break;
            }
            // Covers the quote, backslash and slash, and also unknown letters: the byte after the
            // backslash is taken as it stands.
            default: *o++ = static_cast<char>(e); break;
            }
        }
        *o = '\0';
        return static_cast<unsigned int>(o - out);
    }

    // ---- numbers --------------------------------------------------------------------------
    // First pass: p at '-' or a digit. Reads the number into node.
    bool ReadNumber(const unsigned char*& p, json_value* node) {
        const unsigned char* q = p;
        bool negative = false;
        if (*q == '-') {
            negative = true;
            ++q;
        }
        if (!IsDigit(At(q))) {
            if (At(q) == '.') Fail("%d:%d: Expected digit before .", q);
            else FailChar("%d:%d: Unexpected5 asc(%u) when seeking value", q, At(q));
            return false;
        }
        // Integers are exact while they fit in 64 bits; a longer one is read as a double
        // rather than wrapped into a wrong value.
        int64_t whole = 0;
        double wholeD = 0.0;
        bool big = false;
        // A leading 0 must stand alone, so 0, 0.5 and 0e1 are accepted and 01 is refused.
        if (*q == '0') {
            ++q;
            if (IsDigit(At(q))) {
                FailChar("%d:%d: Unexpected7 0 before %c", q, *q);
                return false;
            }
        } else {
            while (q < end_ && IsDigit(*q)) {
                int d = *q - '0';
                // Tests for overflow before multiplying. 9223372036854775807 passes: before its
                // last digit whole is 922337203685477580, equal to (INT64_MAX - 7) / 10. With a
                // last digit of 8 the limit is one lower, and the number goes on as a double.
                if (!big && whole > (INT64_MAX - d) / 10) {
                    big = true;
                    // wholeD takes over the digits read so far, and whole is not used for the
                    // result from here on.
                    wholeD = static_cast<double>(whole);
                }
                if (big) wholeD = wholeD * 10.0 + d;
                else whole = whole * 10 + d;
                ++q;
            }
        }
        bool isDouble = big;
        double value = big ? wholeD : static_cast<double>(whole);
        if (At(q) == '.') {
            ++q;
            if (!IsDigit(At(q))) {
                Fail("%d:%d: Expected digit after .", q);
                return false;
            }
            // The fraction digits are gathered as one integer and scaled once at the end, instead
            // of adding a rounded tenth, hundredth and so on. In 0.05 the zero counts too:
            // fraction is 5, digits is 2, and 5 / 100 is added.
            int64_t fraction = 0;
            double fractionD = 0.0;
            int digits = 0;
            while (q < end_ && IsDigit(*q)) {
                int d = *q - '0';
                if (digits < kExactFractionDigits) {
                    fraction = fraction * 10 + d;
                    fractionD = static_cast<double>(fraction);
                    ++digits;
                } else if (digits < kMaxFractionDigits) {
                    fractionD = fractionD * 10.0 + d;
                    ++digits;
                }
                // Digits past the limit are still consumed, otherwise they would be taken for text
                // after the number.
                ++q;
            }
            value += fractionD / std::pow(10.0, digits);
            isDouble = true;
        }
        if (At(q) == 'e' || At(q) == 'E') {
            ++q;
            bool negativeExp = false;
            if (At(q) == '+') {
                ++q;
            } else if (At(q) == '-') {
                negativeExp = true;
                ++q;
            }
            if (!IsDigit(At(q))) {
                Fail("%d:%d: Expected digit after e", q);
                return false;
            }
            // Growth stops once the limit is reached: 1234567 stays at 123456, which already means
            // infinity or zero, and longer runs cannot overflow the integer.
            int64_t exponent = 0;
            while (q < end_ && IsDigit(*q)) {
                if (exponent < kMaxExponent) exponent = exponent * 10 + (*q - '0');
                ++q;
            }
            // Zero stays zero: 0 times an overflowing power would be NaN.
            if (value != 0.0) value *= std::pow(10.0, static_cast<double>(negativeExp ? -exponent : exponent));
            // An exponent makes a double even when the value is whole: 1e2 is 100.0 and not the
            // integer 100.
            isDouble = true;
        }
        if (comments_ && At(q) == '/') {
            Fail("%d:%d: Comment not allowed here", q);
            return false;
        }
        // The sign is applied last, so -0 gives the integer 0 and -0.0 a negative zero double.
        if (isDouble) {
            node->type = json_type_double;
            node->u.dbl = negative ? -value : value;
        } else {
            node->type = json_type_integer;
            node->u.integer = negative ? -whole : whole;
        }
        p = q;
        return true;
    }

    // Steps over a number in the second pass without reading it again. Taking any run of these
    // characters is enough, because the first pass let only a separator, white space, a comment, a
    // bracket or the end follow a number.
    static const unsigned char* SkipNumber(const unsigned char* p, const unsigned char* end) {
        while (p < end) {
            unsigned char c = *p;
            if (IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') ++p;
            else break;
        }
        return p;
    }

    // Compares the word only. What follows is left to the next state, so "truex" passes here and
    // is refused as an unexpected x.
    bool Literal(const unsigned char*& p, const char* word, size_t n) {
        if (static_cast<size_t>(end_ - p) < n || std::memcmp(p, word, n) != 0) {
            Fail("%d:%d: Unknown value", p);
            return false;
        }
        p += n;
        return true;
    }

    // ---- the two passes -------------------------------------------------------------------
    bool FirstPass();
    bool SecondPass();

    void* (*alloc_)(size_t, int, void*) = nullptr;
    void (*free_)(void*, void*) = nullptr;
    void* user_ = nullptr;
    unsigned long maxMemory_ = 0;
    size_t used_ = 0;
    size_t nodeSize_ = sizeof(json_value);
    bool comments_ = false;

    const unsigned char* begin_ = nullptr;
    const unsigned char* start_ = nullptr;
    const unsigned char* end_ = nullptr;
    const unsigned char* pos_ = nullptr;  // where the current value starts (for messages)

    json_value* first_ = nullptr;  // the root; head of the allocation chain
    json_value* last_ = nullptr;
    // Nodes before it are reachable from the root and nodes from it onwards only through the
    // chain, which is what lets Parse clean up a half-built tree without freeing a node twice.
    json_value* cursor_ = nullptr;  // second pass: the next node to take
    char error_[json_error_max];
};

// A state machine over the tokens: each turn skips white space and comments, then state says what
// may come next. For [1] it goes from kValue at the bracket to kValue at 1, then to kAfterValue,
// where the closing bracket ends the array and the end of text ends the parse.
bool Reader::FirstPass() {
    enum State { kValue, kAfterValue, kName, kAfterName };
    const unsigned char* p = start_;
    json_value* top = nullptr;  // the open array or object; its parent link is the stack
    State state = kValue;
    bool fresh = false;  // just after "[" or "{": the closing bracket may follow

    for (;;) {
        while (p < end_ && IsSpace(*p)) ++p;
        const bool atEnd = p >= end_;
        // c is 0 at the end of the text but also for a NUL byte within it; atEnd tells them apart.
        // The length must therefore not include a terminator, or it is reported as trailing
        // garbage.
        const unsigned char c = atEnd ? 0 : *p;
        if (c == '/' && comments_) {
            if (!SkipComment(p)) return false;
            continue;
        }

        switch (state) {
        case kValue: {
            pos_ = p;
            json_value* node = nullptr;
            switch (c) {
            case '[':
            case '{':
                node = NewNode(top, c == '[' ? json_type_array : json_type_object);
                if (!node) return false;
                ++p;
                top = node;
                state = c == '[' ? kValue : kName;
                fresh = true;
                continue;
            case ']':
                // fresh separates [] from [1,]: after a comma it is false, so a closing bracket
                // there is an error.
                if (top && top->type == json_type_array && fresh) {
                    ++p;
                    top = top->parent;
                    state = kAfterValue;
                    fresh = false;
                    continue;
                }
                if (top && top->type == json_type_array) FailChar("%d:%d: Unexpected5 asc(%u) when seeking value", p, c);
                else Fail("%d:%d: Unexpected4 ]", p);
                return false;
            case '"': {
                node = NewNode(top, json_type_string);
                if (!node) return false;
                ++p;
                // Only the length is stored now; the text gets its block in the second pass.
                if (!MeasureString(p, node->u.string.length)) return false;
                break;
            }
            case 't':
                if (!Literal(p, "true", 4)) return false;
                node = NewNode(top, json_type_boolean);
                if (!node) return false;
                node->u.boolean = 1;
                break;
            case 'f':
                if (!Literal(p, "false", 5)) return false;
                // The zeroed node already means false, so no value is set.
                node = NewNode(top, json_type_boolean);
                if (!node) return false;
                break;
            case 'n':
                if (!Literal(p, "null", 4)) return false;
                node = NewNode(top, json_type_null);
                if (!node) return false;
                break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                // The type is provisional: ReadNumber changes it to double when the number turns
                // out to be one.
                node = NewNode(top, json_type_integer);
                if (!node) return false;
                if (!ReadNumber(p, node)) return false;
                break;
            case '.':
                Fail("%d:%d: Expected digit before .", p);
                return false;
            default:
                FailChar("%d:%d: Unexpected5 asc(%u) when seeking value", p, c);
                return false;
            }
            state = kAfterValue;
            fresh = false;
            continue;
        }

        case kAfterValue:
            // No container is open, so the root is complete and only white space or comments may
            // follow it.
            if (!top) {
                if (atEnd) return true;
                FailChar("%d:%d: Trailing garbage: %c", p, c);
                return false;
            }
            if (c == ',') {
                ++p;
                // fresh is false at this point, so a name or value has to follow and {"a":1,} is
                // refused.
                state = top->type == json_type_array ? kValue : kName;
                continue;
            }
            if (top->type == json_type_array) {
                if (c == ']') break;  // close below
                FailChar("%d:%d: Expected , before %c", p, c);
                return false;
            }
            if (c == '}') break;
            if (c == '"') Fail("%d:%d: Expected , before \"", p);
            else if (c == ']') Fail("%d:%d: Unexpected4 ]", p);
            else FailChar("%d:%d: Unexpected6 %c in object", p, c);
            return false;

        case kName:
            if (c == '"') {
                ++p;
                unsigned int length = 0;
                if (!MeasureString(p, length)) return false;
                // Names are counted without looking for repeats: {"a":1,"a":2} gives an object
                // with two members, in text order.
                if (top->u.object.length >= kMaxLength) {
                    Fail("%d:%d: Too long (caught overflow)", p);
                    return false;
                }
                ++top->u.object.length;
                // Until the second pass the member array's pointer holds the bytes the names
                // need, terminators included.
                uint64_t names = std::bit_cast<uintptr_t>(top->u.object.values) + uint64_t{length} + 1;
                if (names > kMaxLength) {
                    Fail("%d:%d: Too long (caught overflow)", p);
                    return false;
                }
                // For {"ab":1,"c":2} the sum ends at 3 + 2 = 5 and length at 2, from which the
                // second pass computes a single block for the object.
                top->u.object.values = std::bit_cast<json_object_entry*>(static_cast<uintptr_t>(names));
                state = kAfterName;
                fresh = false;
                continue;
            }
            if (c == '}' && fresh) break;
            if (c == ']') Fail("%d:%d: Unexpected4 ]", p);
            else FailChar("%d:%d: Unexpected6 %c in object", p, c);
            return false;

        case kAfterName:
            if (c == ':') {
                ++p;
                state = kValue;
                continue;
            }
            FailChar("%d:%d: Expected : before %c", p, c);
            return false;
        }

        // Closing bracket of the open container.
        ++p;
        // The root has no parent, so closing it leaves top null and kAfterValue then expects the
        // end.
        top = top->parent;
        state = kAfterValue;
        fresh = false;
    }
}

// Walks the checked text again and gives each value the next node of the chain. The lengths
// counted before are read, set back to 0 and then grow as children are linked, so a container's
// length covers only filled entries at each moment. FreeTree needs this when an allocation fails
// halfway.
bool Reader::SecondPass() {
    const unsigned char* p = start_;
    json_value* top = nullptr;
    // True when the next string in the open object is a member name. Names have no node, so taking
    // one for a value would shift the rest of the chain.
    bool expectName = false;
    cursor_ = first_;

    for (;;) {
        // There is no end test: the first pass proved the root complete, and the loop returns as
        // soon as the root is finished.
        unsigned char c = *p;
        if (IsSpace(c)) {
            ++p;
            continue;
        }
        switch (c) {
        case '/':  // a comment (only reachable with comments on; the first pass checked it)
            if (p[1] == '/') {
                p += 2;
                while (p < end_ && *p != '\n') ++p;
            } else {
                p += 2;
                while (!(p[0] == '*' && p[1] == '/')) ++p;
                p += 2;
            }
            continue;
        case ',':
            ++p;
            expectName = top->type == json_type_object;
            continue;
        case ':':
            ++p;
            continue;
        case ']':
        case '}':
            ++p;
            top = top->parent;
            // The rest of the text is not looked at, as the first pass found nothing but white
            // space and comments there.
            if (!top) return true;
            continue;
        case '"':
            if (expectName) {
                ++p;
                json_object_entry* entries = top->u.object.values;
                unsigned int i = top->u.object.length;
                json_object_entry& e = entries[i];
                // Names are packed one after another behind the member array, each with its
                // terminator: with "ab" at offset 0, the next name starts at 0 + 2 + 1 = 3.
                e.name = i == 0 ? static_cast<char*>(top->_reserved.object_mem)
                                : entries[i - 1].name + entries[i - 1].name_length + 1;
                e.name_length = DecodeString(p, e.name);
                // The block was not zeroed, so the pointer is cleared until the value that follows
                // is linked.
                e.value = nullptr;
                top->u.object.length = i + 1;
                expectName = false;
                continue;
            }
            break;
        default:
            break;
        }

        // A value: take the next node in allocation order and link it to its container.
        json_value* node = cursor_;
        // Moves on before anything below can fail, so this node is then freed with the tree and
        // not a second time with the chain. The link is also read before the object case writes to
        // _reserved.
        cursor_ = node->_reserved.next_alloc;
        if (top) {
            if (top->type == json_type_array) top->u.array.values[top->u.array.length++] = node;
            else top->u.object.values[top->u.object.length - 1].value = node;
        }
        switch (node->type) {
        case json_type_array: {
            // The count must be taken before the length is reset to serve as the fill position. An
            // empty array gets no block and keeps a null values pointer.
            unsigned int count = node->u.array.length;
            node->u.array.length = 0;
            node->u.array.values = nullptr;
            if (count) {
                size_t bytes = 0;
                if (__builtin_mul_overflow(size_t{count}, sizeof(json_value*), &bytes)) {
                    Message("Memory allocation failure");
                    return false;
                }
                void* block = Alloc(bytes, false);
                if (!block) return false;
                node->u.array.values = static_cast<json_value**>(block);
            }
            ++p;
            top = node;
            expectName = false;
            continue;
        }
        case json_type_object: {
            unsigned int count = node->u.object.length;
            // Takes back the byte count that the first pass left in the pointer field, before the
            // field is cleared and later given the real address.
            size_t names = static_cast<size_t>(std::bit_cast<uintptr_t>(node->u.object.values));
            node->u.object.length = 0;
            node->u.object.values = nullptr;
            node->_reserved.object_mem = nullptr;
            if (count) {
                size_t entries = 0;
                size_t total = 0;
                if (__builtin_mul_overflow(size_t{count}, sizeof(json_object_entry), &entries) ||
                    __builtin_add_overflow(entries, names, &total)) {
                    // The sizes are checked because a product of count and entry size can exceed
                    // size_t where that type has 32 bits.
                    Message("Memory allocation failure");
                    return false;
                }
                void* block = Alloc(total, false);
                if (!block) return false;
                // Member array and names in one block; the names start after the array.
                node->u.object.values = static_cast<json_object_entry*>(block);
                node->_reserved.object_mem = static_cast<char*>(block) + entries;
            }
            ++p;
            top = node;
            expectName = true;
            continue;
        }
        case json_type_string: {
            unsigned int length = node->u.string.length;
            // One extra byte for the terminator; an empty string thus still gets a block of its
            // own.
            auto* text = static_cast<char*>(Alloc(size_t{length} + 1, false));
            if (!text) return false;
            node->u.string.ptr = text;
            ++p;
            DecodeString(p, text);
            break;
        }
        case json_type_integer:
        case json_type_double: p = SkipNumber(p, end_); break;
        case json_type_boolean: p += node->u.boolean ? 4 : 5; break;
        case json_type_null: p += 4; break;
        default: break;
        }
        // Without an open container the value just read was the root.
        if (!top) return true;
    }
}

// Frees without recursion: descend into the last remaining child of each container, free
// leaves and emptied containers, climb back through the parent links.
void Reader::FreeTree(json_value* root, void (*release)(void*, void*), void* user) {
    if (!root) return;
    // The container that held a subtree is not touched, so it still points to the freed value
    // unless the caller unlinks it first.
    root->parent = nullptr;  // a subtree's walk ends at its own top
    json_value* v = root;
    while (v) {
        json_value* child = nullptr;
        // The length serves as the progress mark: each visit takes one child off the end, and a
        // container is freed on the visit that finds none left. For [1,[2]] the inner 2 goes
        // first, then its array, then 1, then the outer array.
        switch (v->type) {
        case json_type_array:
            while (!child && v->u.array.length > 0) child = v->u.array.values[--v->u.array.length];
            if (!child && v->u.array.values) release(v->u.array.values, user);
            break;
        case json_type_object:
            while (!child && v->u.object.length > 0) child = v->u.object.values[--v->u.object.length].value;
            if (!child && v->u.object.values) release(v->u.object.values, user);
            break;
        case json_type_string:
            if (v->u.string.ptr) release(v->u.string.ptr, user);
            break;
        default: break;
        }
        if (child) {
            v = child;
            continue;
        }
        // The parent is read before the node is released. Climbing to it resumes with the children
        // it still has.
        json_value* parent = v->parent;
        release(v, user);
        v = parent;
    }
}

}  // namespace

// settings may be null, which selects the defaults. error may be null too; otherwise it needs
// json_error_max bytes and is written only on failure.
json_value* json_parse_ex(json_settings* settings, const char* json, size_t length, char* error) {
    Reader reader(settings, json, length);
    json_value* root = reader.Parse();
    if (!root && error) {
        std::snprintf(error, json_error_max, "%s", reader.Error());
    }
    return root;
}

json_value* json_parse(const char* json, size_t length) {
    std::memset(json_error_buffer, 0, sizeof(json_error_buffer));
    // Zeroed settings mean the default allocator, no memory limit and comments switched off.
    json_settings settings{};
    return json_parse_ex(&settings, json, length, json_error_buffer);
}

// Needs the same mem_free and user_data as the parse, since the blocks belong to that allocator. A
// null value is ignored.
void json_value_free_ex(json_settings* settings, json_value* value) {
    void (*release)(void*, void*) = settings && settings->mem_free ? settings->mem_free : default_free;
    Reader::FreeTree(value, release, settings ? settings->user_data : nullptr);
}

// For trees made with the default allocator, such as those from json_parse.
void json_value_free(json_value* value) { Reader::FreeTree(value, default_free, nullptr); }
