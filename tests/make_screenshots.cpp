// Makes the README's pictures, with the same sessions as the end-to-end tests: corvane-spin on
// its own, and corvane-control following the board emulator's tumble.
//   make_screenshots DIR    writes DIR/spin.png and DIR/control.png
#include <cstdio>
#include <string>

#include "board.h"
#include "fakedev.h"
#include "session.h"

static bool shoot(const std::string &program, const std::string &path, int wait_ms)
{
    Session session;
    std::string why;
    xh::RgbImage screen;
    const bool ok = startSession(session, program, true, why) && (xh::SleepMs(wait_ms), grabScreen(session, screen)) &&
                    xh::SavePng(screen, path.c_str());
    if (!ok) std::fprintf(stderr, "make_screenshots: %s: %s\n", path.c_str(), why.c_str());
    endSession(session);
    return ok;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_screenshots DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::string why;
    if (!fakedevEnter(why)) {
        std::fprintf(stderr, "make_screenshots: no private /dev: %s\n", why.c_str());
        return 1;
    }
    const int master = plugBoard(why);
    if (master < 0) {
        std::fprintf(stderr, "make_screenshots: %s\n", why.c_str());
        return 1;
    }

    BoardStream stream;  // the tumble at 100 packets a second
    stream.keepTimes = false;
    startStream(stream, master);

    bool ok = shoot(CORVANE_SPIN, dir + "/spin.png", 1500);
    ok = shoot(CORVANE_CONTROL, dir + "/control.png", 3000) && ok;

    stopStream(stream);
    fakedevHangUp(master);
    return ok ? 0 : 1;
}
