// The private /dev that the tests' board lives in, and the check each test that needs one makes
// first. Suites whose own process needs it link private_dev_main: its main enters the private
// /dev while the process has a single thread (a user namespace cannot be entered later), then
// runs the tests, and the programs such a suite starts inherit it. Suites that start the tools,
// which make their own, ask privateDevForTools() instead.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern bool private_dev_ready;
extern std::string private_dev_reason;  // why there is none

// Whether a process started from here can make a private /dev of its own, as the board
// emulator and corvane-bridge do; if not, why. Tried once, in a child.
bool privateDevForTools(std::string &reason);

// Whether a tool's standard error says it could not make its private /dev: for a tool run as
// another user, whom the check above does not speak for.
inline bool saysNoPrivateDev(const std::string &err)
{
    return err.find("cannot make a private /dev") != std::string::npos;
}

inline bool underCi()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

// A test that cannot run on this machine skips with its reason; under CI=true it fails
// instead, so that a green CI means everything ran.
#define SKIP_OR_FAIL(reason)                                                                                           \
    do {                                                                                                               \
        if (underCi()) FAIL() << (reason);                                                                             \
        GTEST_SKIP() << (reason);                                                                                      \
    } while (0)

#define REQUIRE_PRIVATE_DEV()                                                                                          \
    do {                                                                                                               \
        if (!private_dev_ready) SKIP_OR_FAIL("no private /dev: " + private_dev_reason);                                \
    } while (0)

#define REQUIRE_PRIVATE_DEV_FOR_TOOLS()                                                                                \
    do {                                                                                                               \
        std::string no_private_dev_;                                                                                   \
        if (!privateDevForTools(no_private_dev_)) SKIP_OR_FAIL("no private /dev: " + no_private_dev_);                 \
    } while (0)
