// Suites that need the private /dev link private_dev_main: its main enters the private /dev
// while the process has a single thread (a user namespace cannot be entered later), then runs
// the tests. The programs such a suite starts inherit it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern bool private_dev_ready;
extern std::string private_dev_reason;  // why there is none

inline bool underCi()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

// A test that cannot run on this machine skips with its reason; under CI=true it fails
// instead, so that a green CI means everything ran.
#define SKIP_OR_FAIL(reason)                  \
    do {                                      \
        if (underCi()) FAIL() << (reason);    \
        GTEST_SKIP() << (reason);             \
    } while (0)

#define REQUIRE_PRIVATE_DEV() \
    do {                      \
        if (!private_dev_ready) SKIP_OR_FAIL("no private /dev: " + private_dev_reason); \
    } while (0)
