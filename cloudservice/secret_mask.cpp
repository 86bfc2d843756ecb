// Masking what a call sent wherever a reply shows it back.  A server may
// echo the request body in an error page, quote the token cut short, list
// the key it was asked about as a member name or as a number, in whatever
// encoding its framework prefers.  Rather than guess where and how, every
// text that is shown is compared with everything that was sent:
//
// 1. Both sides are decoded: percent escapes, JSON escapes (and up to
//    kDecodePasses of them stacked), then ASCII letters folded to lower
//    case.  Each decoded byte remembers the stretch of the text it came
//    from, so a match is masked in the text as written.  Both sides are
//    also compared as written (folded alike), as decoding may join what
//    stands before a run into an escape.
// 2. A suffix automaton of the sent texts in both forms gives, for every end
//    position in the decoded text, the longest run ending there that occurs
//    in a sent text (matching statistics: linear in the text).
// 3. A run is masked when the stretch it covers in the text, with any
//    escape cut off at either end that stands for the sent text's character
//    next to the run, is kSharedRunMasked characters or more.
// 4. What a person reads back without the escapes is compared too, by its
//    letters and digits alone: the decoded text's letters and digits (what
//    is put between them, a "+" for a blank, a soft hyphen, a line break, a
//    NUL, invalid bytes, does not hide them) against those of every sent
//    text, in order and turned around; and the bytes that the text's runs
//    of base64 (either alphabet, wrapped lines joined) and of hex digits
//    (blanks and colons between them left out) stand for, at every
//    alignment, against the sent texts.  There kSharedRunMasked letters or
//    digits, or bytes, are masked, with the whole stretch they come from.
//
// Sent texts are at most a few KiB (the form body has 2 KiB), replies at
// most 64 KiB: the automaton has at most twice as many states as sent bytes,
// and the text's decoded copy is a few times the text.
#include "secret_mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// Stacked escapes beyond this are left as they are: "%25252B" decodes to
// "%2B" and no further.  No encoder stacks more than two.
constexpr int kDecodePasses = 4;
// The longest escape cut at a run's end that still counts with it: the
// five characters "u002f" of "\u002f" without its backslash.
constexpr size_t kLongestCut = 5;
// Between the sent texts in the automaton: no byte of a text equals it.
constexpr uint16_t kSeparator = 256;

struct Unit {
    unsigned char byte;
    uint32_t begin;  // the stretch of the text it decodes from
    uint32_t end;
};

int HexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of n hex digits at units[at], or -1.
long HexAt(const std::vector<Unit> &units, size_t at, size_t n)
{
    if (at + n > units.size())
        return -1;
    long value = 0;
    for (size_t i = at; i < at + n; i++) {
        int digit = HexValue(units[i].byte);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

void PushUtf8(unsigned long code, uint32_t begin, uint32_t end, std::vector<Unit> *out)
{
    unsigned char bytes[4];
    size_t n;
    if (code < 0x80) {
        bytes[0] = static_cast<unsigned char>(code);
        n = 1;
    } else if (code < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 2;
    } else if (code < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 4;
    }
    for (size_t i = 0; i < n; i++)
        out->push_back({bytes[i], begin, end});
}

int JsonSimpleEscape(int c)
{
    switch (c) {
    case '"':
    case '\\':
    case '/':
        return c;
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return -1;
    }
}

// The length of the HTML character reference at units[i] ("&#115;",
// "&#x73;", "&amp;", "&shy;") and what it stands for, appended to out; 0
// when none starts there.  An error page in HTML escapes what it quotes.
size_t DecodeEntity(const std::vector<Unit> &in, size_t i, std::vector<Unit> *out)
{
    static const struct {
        const char *name;
        unsigned long code;
    } kNamed[] = {{"amp", '&'},   {"lt", '<'},    {"gt", '>'},  {"quot", '"'},
                  {"apos", '\''}, {"nbsp", 0xA0}, {"shy", 0xAD}};
    // The longest reference read: "&#x10FFFF;" and "&#1114111;".
    constexpr size_t kLongest = 10;
    size_t semi = i + 1;
    while (semi < in.size() && semi - i < kLongest && in[semi].byte != ';')
        semi++;
    if (semi >= in.size() || in[semi].byte != ';' || semi == i + 1)
        return 0;
    std::string name;
    for (size_t j = i + 1; j < semi; j++)
        name.push_back(static_cast<char>(in[j].byte));
    unsigned long code = 0;
    bool found = false;
    if (name[0] == '#') {
        bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        size_t from = hex ? 2 : 1;
        found = name.size() > from;
        for (size_t j = from; found && j < name.size(); j++) {
            int digit = hex ? HexValue(static_cast<unsigned char>(name[j]))
                            : (name[j] >= '0' && name[j] <= '9' ? name[j] - '0' : -1);
            found = digit >= 0;
            code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit < 0 ? 0 : digit);
        }
        found = found && code <= 0x10FFFF;
    } else {
        for (const auto &named : kNamed)
            if (name == named.name) {
                code = named.code;
                found = true;
            }
    }
    if (!found)
        return 0;
    PushUtf8(code, in[i].begin, in[semi].end, out);
    return semi - i + 1;
}

// The length of the escape at units[i] and what it stands for, appended to
// out; 0 when none starts there.
size_t DecodeEscape(const std::vector<Unit> &in, size_t i, std::vector<Unit> *out)
{
    uint32_t begin = in[i].begin;
    if (in[i].byte == '&')
        return DecodeEntity(in, i, out);
    if (in[i].byte == '%') {
        // A code point as old web servers' escape() writes it: "%u002F".
        long code = i + 1 < in.size() && in[i + 1].byte == 'u' ? HexAt(in, i + 2, 4) : -1;
        if (code >= 0) {
            PushUtf8(static_cast<unsigned long>(code), begin, in[i + 5].end, out);
            return 6;
        }
        long value = HexAt(in, i + 1, 2);
        if (value < 0)
            return 0;
        out->push_back({static_cast<unsigned char>(value), begin, in[i + 2].end});
        return 3;
    }
    if (in[i].byte != '\\' || i + 1 >= in.size())
        return 0;
    int simple = JsonSimpleEscape(in[i + 1].byte);
    if (simple >= 0) {
        out->push_back({static_cast<unsigned char>(simple), begin, in[i + 1].end});
        return 2;
    }
    // C's, and a byte string's as Python shows it: "\x2f".
    long byte = in[i + 1].byte == 'x' ? HexAt(in, i + 2, 2) : -1;
    if (byte >= 0) {
        out->push_back({static_cast<unsigned char>(byte), begin, in[i + 3].end});
        return 4;
    }
    long code = in[i + 1].byte == 'u' ? HexAt(in, i + 2, 4) : -1;
    if (code < 0)
        return 0;
    // A surrogate pair is one character.
    if (code >= 0xD800 && code < 0xDC00 && i + 11 < in.size() && in[i + 6].byte == '\\' &&
        in[i + 7].byte == 'u') {
        long low = HexAt(in, i + 8, 4);
        if (low >= 0xDC00 && low < 0xE000) {
            unsigned long joined = 0x10000 + ((static_cast<unsigned long>(code) - 0xD800) << 10) +
                                   (static_cast<unsigned long>(low) - 0xDC00);
            PushUtf8(joined, begin, in[i + 11].end, out);
            return 12;
        }
    }
    PushUtf8(static_cast<unsigned long>(code), begin, in[i + 5].end, out);
    return 6;
}

// The full-width forms of ASCII (U+FF01 to U+FF5E, "ｓｔｏ"), which read as
// the letters they stand for, as those letters, each with its stretch.
void FoldFullWidth(std::vector<Unit> *units)
{
    std::vector<Unit> &in = *units;
    size_t out = 0;
    for (size_t i = 0; i < in.size(); i++) {
        unsigned long code = 0;
        if (i + 2 < in.size() && in[i].byte == 0xEF &&
            (in[i + 1].byte == 0xBC || in[i + 1].byte == 0xBD) && (in[i + 2].byte & 0xC0) == 0x80)
            code = 0xF000 | (in[i + 1].byte & 0x3FUL) << 6 | (in[i + 2].byte & 0x3FUL);
        if (code >= 0xFF01 && code <= 0xFF5E) {
            in[out++] = {static_cast<unsigned char>(code - 0xFF01 + 0x21), in[i].begin,
                         in[i + 2].end};
            i += 2;
        } else {
            in[out++] = in[i];
        }
    }
    in.resize(out);
}

unsigned char Folded(unsigned char c)
{
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// text decoded (up to `passes` times) and folded to lower case, each byte
// with its stretch.
std::vector<Unit> Decoded(const std::string &text, int passes, bool fold = true)
{
    std::vector<Unit> units;
    units.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++)
        units.push_back({static_cast<unsigned char>(text[i]), static_cast<uint32_t>(i),
                         static_cast<uint32_t>(i + 1)});
    for (int pass = 0; pass < passes; pass++) {
        std::vector<Unit> out;
        out.reserve(units.size());
        bool changed = false;
        for (size_t i = 0; i < units.size();) {
            size_t n = DecodeEscape(units, i, &out);
            if (n == 0)
                out.push_back(units[i++]);
            else
                i += n;
            changed = changed || n > 0;
        }
        units.swap(out);
        if (!changed)
            break;
    }
    FoldFullWidth(&units);
    if (fold)
        for (Unit &u : units)
            u.byte = Folded(u.byte);
    return units;
}

// Clears what units held of a sent text or of a reply before they go.
void Wipe(std::vector<Unit> *units)
{
    if (!units->empty())
        explicit_bzero(units->data(), units->size() * sizeof(Unit));
}

bool IsAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The letters and digits of units, in order: what a reader takes from a
// text whatever stands between them.
std::vector<Unit> LettersAndDigits(const std::vector<Unit> &units)
{
    std::vector<Unit> out;
    out.reserve(units.size());
    for (const Unit &u : units)
        if (IsAlnum(u.byte))
            out.push_back(u);
    return out;
}

// The suffix automaton of the decoded sent texts, joined by kSeparator.
class Automaton {
  public:
    // Of the sent texts as written and decoded; with `skeleton`, of their
    // letters and digits alone, in order and turned around.
    Automaton(const SentTexts &sent, bool skeleton)
    {
        states_.push_back({0, -1, {}});
        std::fill(std::begin(root_), std::end(root_), -1);
        for (const std::string &text : sent.texts()) {
            for (int passes : {0, kDecodePasses}) {
                if (skeleton) {
                    // Each name and value of a form apart: "key=stored-..."
                    // would make "key" of "key stored-..." part of the run.
                    for (size_t at = 0; at < text.size();) {
                        size_t end = text.find_first_of("&=", at);
                        end = end == std::string::npos ? text.size() : end;
                        std::string part = text.substr(at, end - at);
                        std::vector<Unit> letters = LettersAndDigits(Decoded(part, passes));
                        Add(letters.begin(), letters.end());
                        Add(letters.rbegin(), letters.rend());
                        explicit_bzero(&part[0], part.size());
                        Wipe(&letters);
                        at = end + 1;
                    }
                } else {
                    std::vector<Unit> units = Decoded(text, passes);
                    Add(units.begin(), units.end());
                    Wipe(&units);
                }
            }
        }
    }

    // The state reached from `state` by c, or -1.
    int Next(int state, uint16_t c) const
    {
        if (state == 0)
            return root_[c];
        for (const auto &edge : states_[state].next)
            if (edge.first == c)
                return edge.second;
        return -1;
    }
    int Link(int state) const { return states_[state].link; }
    int Length(int state) const { return states_[state].len; }
    // The state reached from `state` by the units [from, to), or -1.
    int Walk(int state, const std::vector<Unit> &units, size_t from, size_t to) const
    {
        for (size_t i = from; state >= 0 && i < to; i++)
            state = Next(state, units[i].byte);
        return state;
    }

  private:
    template <typename It>
    void Add(It from, It to)
    {
        for (It u = from; u != to; ++u)
            Extend(u->byte);
        Extend(kSeparator);
    }

    struct State {
        int len;
        int link;
        std::vector<std::pair<uint16_t, int>> next;
    };

    void SetNext(int state, uint16_t c, int to)
    {
        if (state == 0) {
            root_[c] = to;
            return;
        }
        for (auto &edge : states_[state].next) {
            if (edge.first == c) {
                edge.second = to;
                return;
            }
        }
        states_[state].next.emplace_back(c, to);
    }

    void Extend(uint16_t c)
    {
        int cur = static_cast<int>(states_.size());
        states_.push_back({states_[last_].len + 1, 0, {}});
        int p = last_;
        while (p >= 0 && Next(p, c) < 0) {
            SetNext(p, c, cur);
            p = states_[p].link;
        }
        if (p >= 0) {
            int q = Next(p, c);
            if (states_[p].len + 1 == states_[q].len) {
                states_[cur].link = q;
            } else {
                int clone = static_cast<int>(states_.size());
                State copy = states_[q];
                copy.len = states_[p].len + 1;
                states_.push_back(std::move(copy));
                while (p >= 0 && Next(p, c) == q) {
                    SetNext(p, c, clone);
                    p = states_[p].link;
                }
                states_[q].link = clone;
                states_[cur].link = clone;
            }
        }
        last_ = cur;
    }

    std::vector<State> states_;
    // The first state's edges, which every mismatch falls back to, by
    // character: the text's every byte looks one up.
    int root_[kSeparator + 1];
    int last_ = 0;
};

bool HexRun(const std::string &text, size_t at, size_t n)
{
    if (at + n > text.size())
        return false;
    for (size_t i = at; i < at + n; i++)
        if (HexValue(static_cast<unsigned char>(text[i])) < 0)
            return false;
    return true;
}

unsigned long HexOf(const std::string &text, size_t at, size_t n)
{
    unsigned long value = 0;
    for (size_t i = at; i < at + n; i++)
        value =
            value * 16 + static_cast<unsigned long>(HexValue(static_cast<unsigned char>(text[i])));
    return value;
}

// The characters of text before `at` that can be the end of an escape whose
// start was cut off: "X" and "XY" of "%XY", up to "u00XY" of "\u00XY".  The
// longest of k characters (k from kLongestCut down) for which `fits` accepts
// a character the escape may have stood for; 0 when none.  fits gets a
// character and whether it is only one of the 16 a single digit leaves open.
template <typename Fits>
size_t CutBefore(const std::string &text, size_t at, Fits fits)
{
    for (size_t k = std::min(kLongestCut, at); k >= 1; k--) {
        size_t from = at - k;
        size_t digits = k == kLongestCut ? k - 1 : k;
        if (k == kLongestCut && text[from] != 'u')
            continue;
        if (!HexRun(text, at - digits, digits))
            continue;
        unsigned long code = HexOf(text, at - digits, digits);
        if (digits == 1) {
            for (unsigned long high = 0; high < 16; high++)
                if (fits(static_cast<unsigned char>(high * 16 + code)))
                    return k;
        } else if ((digits == 2 || code < 0x80) && fits(static_cast<unsigned char>(code))) {
            return k;
        }
    }
    return 0;
}

// The characters of text from `at` that can be the start of an escape whose
// end was cut off: "%", "%X", "\", "\u" up to "\u00X".  The longest for
// which `fits` accepts a character the escape may stand for; 0 when none.
template <typename Fits>
size_t CutAfter(const std::string &text, size_t at, Fits fits)
{
    auto any = [&](unsigned lo, unsigned hi) {
        for (unsigned c = lo; c <= hi; c++)
            if (fits(static_cast<unsigned char>(c)))
                return true;
        return false;
    };
    if (at >= text.size())
        return 0;
    if (text[at] == '%') {
        // A whole escape was read as one character, which did not continue
        // the run.
        if (HexRun(text, at + 1, 2))
            return 0;
        if (HexRun(text, at + 1, 1)) {
            unsigned high = static_cast<unsigned>(HexOf(text, at + 1, 1));
            if (any(high * 16, high * 16 + 15))
                return 2;
        }
        return any(0, 255) ? 1 : 0;
    }
    if (text[at] != '\\')
        return 0;
    if (at + 1 < text.size() && text[at + 1] == 'u') {
        if (HexRun(text, at + 2, 4))
            return 0;
        // "\u", "\u0", "\u00", "\u00X": characters below 0x80 as written.
        size_t digits = 0;
        while (digits < 3 && HexRun(text, at + 2 + digits, 1))
            digits++;
        for (; digits > 0; digits--) {
            unsigned long code = HexOf(text, at + 2, digits);
            unsigned long lo = code << (4 * (4 - digits));
            unsigned long hi = lo + (1UL << (4 * (4 - digits))) - 1;
            if (lo < 0x80 &&
                any(static_cast<unsigned>(lo), static_cast<unsigned>(std::min(hi, 0x7FUL))))
                return 2 + digits;
        }
        if (any(0, 0x7F))
            return 2;
    }
    return any(0, 255) ? 1 : 0;
}

// How many characters right before `at` are hex digits or a "u": the most
// that an escape cut off at its start can reach.
size_t CutReach(const std::string &text, size_t at)
{
    size_t n = 0;
    while (n < kLongestCut && n < at &&
           (HexValue(static_cast<unsigned char>(text[at - n - 1])) >= 0 || text[at - n - 1] == 'u'))
        n++;
    return n;
}

// For every end position in view, the longest run ending there that occurs
// in a text of `in` (matching statistics): run(from, to, state) for each
// such run [from, to) where the next unit does not continue it, with the
// state it reaches.
template <typename Run>
void EachLongestRun(const std::vector<Unit> &view, const Automaton &in, Run run)
{
    int state = 0;
    size_t length = 0;
    for (size_t i = 0; i < view.size(); i++) {
        uint16_t c = view[i].byte;
        int next = in.Next(state, c);
        // The longest run ending at i-1 ends there unless c continues it.
        if (length > 0 && next < 0)
            run(i - length, i, state);
        while (state > 0 && next < 0) {
            state = in.Link(state);
            length = static_cast<size_t>(in.Length(state));
            next = in.Next(state, c);
        }
        if (next >= 0) {
            state = next;
            length++;
        } else {
            state = 0;
            length = 0;
        }
    }
    if (length > 0)
        run(view.size() - length, view.size(), state);
}

// Finds the stretches of text that share a run with a sent text.
class Stretches {
  public:
    Stretches(const std::string &text, const Automaton &sent, const Automaton &letters)
        : text_(text), sent_(sent), letters_(letters)
    {
    }

    // The stretches to mask, in no order: those of the text decoded, and
    // those of the text as written, where decoding may have joined a
    // character before a run into an escape ("%ff" + "fuzz...").  In each,
    // also those of its letters and digits alone; in the decoded text, also
    // those of what its runs of hex digits and of base64 stand for.
    std::vector<std::pair<size_t, size_t>> Find()
    {
        for (int passes : {kDecodePasses, 0}) {
            units_ = Decoded(text_, passes, false);
            if (passes == kDecodePasses)
                FindBase64(units_);
            for (Unit &u : units_)
                u.byte = Folded(u.byte);
            FindInUnits();
            std::vector<Unit> letters = LettersAndDigits(units_);
            Shared(letters, letters_, nullptr);
            if (passes == kDecodePasses)
                FindHex(letters);
        }
        return std::move(marks_);
    }

  private:
    // Marks each run of kSharedRunMasked units or more of view that occurs
    // in a text of `in`.  With `whole` (the stretch of text that view reads),
    // a run that reaches an end of view takes the stretch up to its end: the
    // digits of a cut group stand for part of a secret's byte.
    void Shared(const std::vector<Unit> &view, const Automaton &in,
                const std::pair<size_t, size_t> *whole)
    {
        auto ends = [&](size_t from, size_t to) {
            if (to - from < kSharedRunMasked)
                return;
            size_t begin = view[from].begin;
            size_t end = view[to - 1].end;
            if (whole != nullptr && from == 0)
                begin = whole->first;
            if (whole != nullptr && to == view.size())
                end = whole->second;
            marks_.emplace_back(begin, end);
        };
        EachLongestRun(view, in, [&](size_t from, size_t to, int) { ends(from, to); });
    }

    // A byte a run of hex or base64 stands for, folded, onto bytes; a NUL
    // is left out, so that text in UTF-16 reads as its letters.
    static void PushByte(int byte, uint32_t begin, uint32_t end, std::vector<Unit> *bytes)
    {
        if (byte != 0)
            bytes->push_back({Folded(static_cast<unsigned char>(byte)), begin, end});
    }

    // What each run of hex digits among the letters and digits stands for,
    // at both alignments: a hex dump, "73:74:6f", "73746F", "0x73, 0x74".
    void FindHex(const std::vector<Unit> &all)
    {
        // The "0x" before each byte of a C dump is left out.
        std::vector<Unit> letters;
        letters.reserve(all.size());
        for (size_t i = 0; i < all.size(); i++) {
            if (all[i].byte == '0' && i + 1 < all.size() && all[i + 1].byte == 'x')
                i++;
            else
                letters.push_back(all[i]);
        }
        for (size_t i = 0; i < letters.size();) {
            size_t j = i;
            while (j < letters.size() && HexValue(letters[j].byte) >= 0)
                j++;
            if (j - i >= 2 * kSharedRunMasked) {
                std::pair<size_t, size_t> whole(letters[i].begin, letters[j - 1].end);
                for (size_t offset = 0; offset < 2; offset++) {
                    std::vector<Unit> bytes;
                    for (size_t q = i + offset; q + 1 < j; q += 2)
                        PushByte(HexValue(letters[q].byte) * 16 + HexValue(letters[q + 1].byte),
                                 letters[q].begin, letters[q + 1].end, &bytes);
                    Shared(bytes, sent_, &whole);
                    Wipe(&bytes);
                }
            }
            i = j > i ? j : i + 1;
        }
        Wipe(&letters);
    }

    static int Base64Value(unsigned char c)
    {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+' || c == '-')
            return 62;
        if (c == '/' || c == '_')
            return 63;
        return -1;
    }

    // What each run of base64 (either alphabet; line breaks inside it left
    // out, as wrapped base64 has them) stands for, at each of the four
    // alignments a cut may leave.  units keep their case.
    void FindBase64(const std::vector<Unit> &units)
    {
        // The fewest characters that stand for kSharedRunMasked bytes.
        constexpr size_t kFewest = (kSharedRunMasked * 4 + 2) / 3;
        for (size_t i = 0; i < units.size();) {
            std::vector<std::pair<int, size_t>> run;  // each digit's value and unit
            size_t j = i;
            for (; j < units.size(); j++) {
                unsigned char c = units[j].byte;
                if (c == '\r' || c == '\n')
                    continue;
                int value = Base64Value(c);
                if (value < 0)
                    break;
                run.emplace_back(value, j);
            }
            if (run.size() >= kFewest) {
                std::pair<size_t, size_t> whole(units[run.front().second].begin,
                                                units[run.back().second].end);
                // The padding goes with the run.
                for (size_t k = j, pads = 0; k < units.size() && pads < 2; k++) {
                    if (units[k].byte == '=') {
                        pads++;
                        whole.second = units[k].end;
                    } else if (units[k].byte != '\r' && units[k].byte != '\n') {
                        break;
                    }
                }
                for (size_t offset = 0; offset < 4; offset++) {
                    std::vector<Unit> bytes;
                    for (size_t g = offset; g + 2 <= run.size(); g += 4) {
                        size_t n = std::min<size_t>(4, run.size() - g);
                        unsigned long group = 0;
                        for (size_t q = 0; q < 4; q++)
                            group = group << 6 |
                                    (q < n ? static_cast<unsigned long>(run[g + q].first) : 0);
                        uint32_t begin = units[run[g].second].begin;
                        uint32_t end = units[run[g + n - 1].second].end;
                        for (size_t q = 0; q + 1 < n; q++)
                            PushByte(static_cast<int>((group >> (16 - 8 * q)) & 0xFF), begin, end,
                                     &bytes);
                    }
                    Shared(bytes, sent_, &whole);
                    Wipe(&bytes);
                }
            }
            i = j > i ? j : i + 1;
        }
    }

    void FindInUnits()
    {
        EachLongestRun(units_, sent_,
                       [&](size_t from, size_t to, int state) { RunEnds(from, to, state); });
    }

    // The units [from, to) are the longest run ending at to that occurs in
    // a sent text, reaching `state`.
    void RunEnds(size_t from, size_t to, int state)
    {
        auto any = [](unsigned char) { return true; };
        size_t begin = units_[from].begin;
        size_t end = units_[to - 1].end;
        if (end - begin >= kSharedRunMasked) {
            // Masked anyway: an escape cut off next to it goes with it.
            marks_.emplace_back(begin - CutBefore(text_, begin, any),
                                end + CutAfter(text_, end, any));
            return;
        }
        if (end - begin + CutReach(text_, begin) + CutAfter(text_, end, any) < kSharedRunMasked)
            return;
        // A short run counts with the escapes cut off at its ends, if they
        // stand for the characters that continue it in a sent text.  The
        // end of a cut escape is hex digits, which the run may have read as
        // its own first characters: each start the digits allow is tried.
        for (size_t j = from; j < to && units_[j].begin - begin <= kLongestCut; j++) {
            if (j > from && units_[j - 1].end - units_[j - 1].begin != 1)
                break;
            int at = j == from ? state : sent_.Walk(0, units_, j, to);
            if (at < 0)
                continue;
            size_t start = units_[j].begin;
            size_t before = CutBefore(text_, start, [&](unsigned char c) {
                return sent_.Walk(sent_.Next(0, Folded(c)), units_, j, to) >= 0;
            });
            size_t after = CutAfter(
                text_, end, [&](unsigned char c) { return sent_.Next(at, Folded(c)) >= 0; });
            if (end - start + before + after >= kSharedRunMasked) {
                marks_.emplace_back(std::min(begin, start - before), end + after);
                return;
            }
        }
    }

    const std::string &text_;
    const Automaton &sent_;
    const Automaton &letters_;
    std::vector<Unit> units_;
    std::vector<std::pair<size_t, size_t>> marks_;
};

}  // namespace

SentTexts::~SentTexts()
{
    for (std::string &text : texts_)
        explicit_bzero(&text[0], text.size());
}

void SentTexts::Add(const char *text)
{
    if (text == nullptr || text[0] == '\0')
        return;
    // Grown by hand, so that no copy is left behind unwiped.
    if (texts_.size() == texts_.capacity()) {
        std::vector<std::string> bigger;
        bigger.reserve(texts_.size() * 2 + 4);
        for (const std::string &t : texts_)
            bigger.push_back(t);
        for (std::string &t : texts_)
            explicit_bzero(&t[0], t.size());
        texts_.swap(bigger);
    }
    texts_.emplace_back(text);
}

std::string MaskSent(const std::string &text, const SentTexts &sent)
{
    if (sent.texts().empty() || text.empty())
        return text;
    Automaton automaton(sent, false);
    Automaton letters(sent, true);
    std::vector<std::pair<size_t, size_t>> marks = Stretches(text, automaton, letters).Find();
    std::sort(marks.begin(), marks.end());
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (size_t m = 0; m < marks.size();) {
        size_t begin = marks[m].first;
        size_t end = marks[m].second;
        // Overlapping and touching stretches are one mask.
        for (m++; m < marks.size() && marks[m].first <= end; m++)
            end = std::max(end, marks[m].second);
        out.append(text, at, begin - at);
        out += "***";
        at = end;
    }
    out.append(text, at, std::string::npos);
    return out;
}
