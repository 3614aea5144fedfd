// The shared headers on another MCU: tests/portable.c built for a Cortex-M4F with Debian's
// arm-none-eabi GCC and picolibc, run under qemu-system-arm (mps2-an386, semihosting), gives
// the host's packet bytes exactly and the host's filter within float tolerance.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_dev.h"  // SKIP_OR_FAIL only
#include "spawn.h"

namespace {

// The lines a command printed (both streams: qemu gives semihosting's output on stderr), and
// its exit status.
std::vector<std::string> linesOf(const std::string &command, int &status)
{
    std::string output;
    status = runShell(command, output);
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

float fromBits(const std::string &hex)
{
    const std::uint32_t b = std::uint32_t(std::stoul(hex, nullptr, 16));
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

TEST(Portable, CortexM4fGivesTheHostsBytesAndFilter)
{
    if (!std::filesystem::exists(PORTABLE_ELF))
        SKIP_OR_FAIL("no arm-none-eabi-gcc or picolibc: " PORTABLE_ELF " was not built");
    if (!std::strlen(QEMU_ARM)) SKIP_OR_FAIL("no qemu-system-arm");
    int hostStatus = -1, mcuStatus = -1;
    const std::vector<std::string> host = linesOf(PORTABLE_HOST, hostStatus);
    const std::vector<std::string> mcu =
        linesOf(std::string("timeout 60 ") + QEMU_ARM +
                    " -M mps2-an386 -cpu cortex-m4 -semihosting-config enable=on,target=native -nographic -monitor none"
                    " -serial none -kernel " PORTABLE_ELF,
                mcuStatus);
    ASSERT_EQ(hostStatus, 0);
    ASSERT_EQ(mcuStatus, 0) << "qemu did not run it to its end";
    ASSERT_FALSE(host.empty());
    ASSERT_EQ(host.back(), "end");
    ASSERT_EQ(mcu.size(), host.size());
    for (std::size_t i = 0; i < host.size(); i++) {
        if (host[i].rfind("filter ", 0) != 0) {
            EXPECT_EQ(mcu[i], host[i]);  // packets, calibration tags, the bias: bit for bit
            continue;
        }
        std::istringstream h(host[i]), m(mcu[i]);
        std::string word, hw, mw;
        h >> word >> hw;
        m >> word >> mw;
        ASSERT_EQ(mw, hw) << mcu[i];
        for (int k = 0; k < 4; k++) {
            h >> hw;
            m >> mw;
            EXPECT_NEAR(fromBits(mw), fromBits(hw), 1e-4) << "step " << word << ", component " << k;
        }
    }
}

}  // namespace
