// libFuzzer target: parseQuaternion on arbitrary text.
//
// It must never throw. Its answer is checked against the first match of the same pattern found
// here and converted with strtof: true only when there is a match and all four groups are in
// float range, then with exactly those four floats (bit for bit: the pattern admits no NaN);
// false leaves the quaternion as it was.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <string>

#include "serialcomm.h"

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

static float fromBits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::cout.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::regex pattern(
        "qw: ([+-]?\\d*\\.?\\d+) qx: ([+-]?\\d*\\.?\\d+) qy: ([+-]?\\d*\\.?\\d+) qz: ([+-]?\\d*\\.?\\d+)");
    const std::string text(reinterpret_cast<const char *>(data), size);

    // NaNs, which no number the pattern admits converts to; a distinct payload in each.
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
    bool expected = false;
    std::smatch match;
    if (std::regex_search(text, match, pattern)) {
        expected = true;
        for (int i = 0; i < 4; i++) {
            const std::string group = match[i + 1].str();
            errno = 0;
            want[i] = std::strtof(group.c_str(), nullptr);
            if (errno == ERANGE) expected = false;
        }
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
