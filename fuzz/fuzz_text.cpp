// libFuzzer target: parseQuaternion on arbitrary text.
//
// It must never throw. Its answer is checked against the first match of the text form
//   qw: N qx: N qy: N qz: N    with N = [+-]?\d*\.?\d+
// found by the scanner below and converted with strtof: true only when there is a match and all
// four numbers are in float range, then with exactly those four floats (bit for bit: the form
// admits no NaN); false leaves the quaternion as it was.
//
// The scanner is written for this test, apart from the product's matcher, and is linear: a
// backtracking matcher of the same pattern takes tens of seconds on some inputs of a few hundred
// bytes (the seeds backtracking_*), which would starve the fuzzer.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "serialcomm.h"
#include "support.h"

static void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_text: %s\n", what);
    std::abort();
}

static std::uint32_t bitsOf(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

static bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether all of text[begin, end) is one N: a sign, then digits with at most one point, the
// last character a digit.
static bool isWholeNumber(const std::string &text, std::size_t begin, std::size_t end)
{
    std::size_t i = begin;
    if (i < end && (text[i] == '+' || text[i] == '-')) i++;
    if (i == end || !isDigit(text[end - 1])) return false;
    bool point = false;
    for (; i < end; i++) {
        if (text[i] == '.' && !point) point = true;
        else if (!isDigit(text[i])) return false;
    }
    return true;
}

// The longest N at text[at...], as the pattern's greedy groups take it, or 0 for none: a point
// counts only when a digit follows it.
static std::size_t longestNumber(const std::string &text, std::size_t at)
{
    std::size_t i = at;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    const std::size_t digits = i;
    while (i < text.size() && isDigit(text[i])) i++;
    if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
        for (i++; i < text.size() && isDigit(text[i]);) i++;
        return i - at;
    }
    return i > digits ? i - at : 0;
}

// The four numbers of the first match, or false. A match can only start at "qw: ". An N holds
// no space, so each of the first three ends at the first character after it that no N holds,
// and that must begin the next label; the last one is the longest there is.
static bool firstMatch(const std::string &text, std::string numbers[4])
{
    static const char *const labels[4] = {"qw: ", " qx: ", " qy: ", " qz: "};
    auto numberChar = [](char c) { return isDigit(c) || c == '.' || c == '+' || c == '-'; };
    for (std::size_t start = text.find(labels[0]); start != std::string::npos; start = text.find(labels[0], start + 1)) {
        std::size_t at = start + std::strlen(labels[0]);
        bool matched = true;
        for (int i = 0; i < 3 && matched; i++) {
            std::size_t end = at;
            while (end < text.size() && numberChar(text[end])) end++;
            matched = isWholeNumber(text, at, end) && text.compare(end, std::strlen(labels[i + 1]), labels[i + 1]) == 0;
            if (matched) {
                numbers[i] = text.substr(at, end - at);
                at = end + std::strlen(labels[i + 1]);
            }
        }
        if (!matched) continue;
        const std::size_t length = longestNumber(text, at);
        if (length == 0) continue;
        numbers[3] = text.substr(at, length);
        return true;
    }
    return false;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::cout.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    // NaNs, which no number the form admits converts to; a distinct payload in each.
    const Vector4 sentinel = {fromBits(0x7FC0DE01u), fromBits(0x7FC0DE02u), fromBits(0x7FC0DE03u),
                              fromBits(0x7FC0DE04u)};
    Vector4 q = sentinel;
    bool result = false;
    try {
        result = parseQuaternion(text, q);
    } catch (...) {
        fail("parseQuaternion threw");
    }

    float want[4] = {};
    std::string numbers[4];
    bool expected = firstMatch(text, numbers);
    for (int i = 0; i < 4 && expected; i++) {
        errno = 0;
        want[i] = std::strtof(numbers[i].c_str(), nullptr);
        if (errno == ERANGE) expected = false;
    }

    if (result != expected) fail(result ? "true without an in-range match" : "false on an in-range match");
    const float got[4] = {q.w, q.x, q.y, q.z};
    const float before[4] = {sentinel.w, sentinel.x, sentinel.y, sentinel.z};
    for (int i = 0; i < 4; i++) {
        if (result && bitsOf(got[i]) != bitsOf(want[i])) fail("value differs from the first match's");
        if (!result && bitsOf(got[i]) != bitsOf(before[i])) fail("false result changed the quaternion");
    }
    return 0;
}
