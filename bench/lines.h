// The bench's board lines: a private /dev, and pseudo-terminals of a devpts instance of its own
// where the kernel allows it, so that no other program can open them and take the bytes
// measured. Called while the bench has a single thread: what it starts inherits both.
#pragma once

#include <string>

#include "fakedev.h"
#include "kit.h"

// False, said, when there is no private /dev; the figure lines.private says whose the lines are.
inline bool enterPrivateLines()
{
    std::string why;
    if (!fakedevEnter(why)) {
        note("no private /dev: " + why);
        return false;
    }
    const bool private_lines = fakedevPrivatePtys(why);
    if (!private_lines) note("the board's lines are the host's pseudo-terminals: " + why);
    figure("lines.private", private_lines);
    return true;
}
