// libFuzzer target: parseQuaternion on arbitrary text.
//
// It must never throw. Its answer is checked against the first match of the text form
//   qw: N qx: N qy: N qz: N    with N = [+-]?\d*\.?\d+
// found by RE2 and converted with strtof: true only when there is a match and all four numbers
// are in float range, then with exactly those four floats (bit for bit: the form admits no
// NaN); false leaves the quaternion as it was.
//
// RE2 stands apart from the product's own scanner and is linear: a backtracking matcher of the
// same pattern takes tens of seconds on some inputs of a few hundred bytes (the seeds
// backtracking_*), which would starve the fuzzer. Its leftmost-first search finds the same
// match as ECMAScript's; Latin-1 makes any byte a character, as it is for std::regex on a
// std::string.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <re2/re2.h>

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

// The four numbers of the first match, or false.
static bool firstMatch(const std::string &text, std::string numbers[4])
{
    static const RE2 pattern(
        "qw: ([+-]?\\d*\\.?\\d+) qx: ([+-]?\\d*\\.?\\d+) qy: ([+-]?\\d*\\.?\\d+) qz: ([+-]?\\d*\\.?\\d+)", RE2::Latin1);
    return RE2::PartialMatch(text, pattern, &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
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
