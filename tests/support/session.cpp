#include "session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "raylib.h"
#include "scene.h"
#include "spawn.h"
#include "support.h"

bool prepareSession(Session &session, bool with_picture, bool with_display, std::string &why)
{
    session.workdir = makeTempDir("session");
    if (session.workdir.empty()) {
        why = "no temporary directory";
        return false;
    }
    if (with_picture) {
        std::ifstream in(PICTURE_SOURCE, std::ios::binary);
        std::ofstream out(session.workdir + "/" + PICTURE_FILE, std::ios::binary);
        out << in.rdbuf();
    }
    if (!with_display) return true;
    if (!xh::StartXvfb(&session.server)) {
        why = "Xvfb did not start";
        return false;
    }
    session.display = xh::OpenDisplay(session.server.display.c_str());
    if (!session.display) {
        why = "cannot open " + session.server.display;
        return false;
    }
    return true;
}

bool startSession(Session &session, const std::string &program, bool with_picture, std::string &why)
{
    return startSession(session, std::vector<std::string>{program}, with_picture, why);
}

bool startSession(Session &session, const std::vector<std::string> &command, bool with_picture, std::string &why)
{
    if (!prepareSession(session, with_picture, true, why)) return false;
    if (!xh::StartChild(&session.child, command, session.server.display.c_str(), session.workdir.c_str())) {
        why = "cannot start " + command[0];
        return false;
    }
    session.window = xh::WaitForWindow(session.display, WINDOW_TITLE, 20000);
    if (!session.window || !waitForFirstFrame(session.display)) {
        xh::ReadOutput(&session.child);
        why = std::string(session.window ? "the window showed no frame" : "no window appeared") +
              "; the program said:\n" + session.child.output;
        return false;
    }
    return true;
}

bool waitForFirstFrame(Display *display, int timeout_ms)
{
    // The backdrop at the bottom right corner, where neither the cube nor the panel is drawn.
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        xh::RgbImage screen;
        if (xh::Grab(display, 0, &screen) && screen.width >= 8 && screen.height >= 8) {
            const xh::Rgb p = screen.At(screen.width - 8, screen.height - 8);
            if (p.r == RAYWHITE.r && p.g == RAYWHITE.g && p.b == RAYWHITE.b) {
                xh::SleepMs(700);
                return true;
            }
        }
        xh::SleepMs(20);
    }
    return false;
}

void endSession(Session &session)
{
    if (session.child.pid > 0) xh::KillChild(&session.child);
    if (session.display) xh::CloseDisplay(session.display);
    session.display = nullptr;
    xh::StopXvfb(&session.server);
    if (!session.workdir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(session.workdir, ignored);
        session.workdir.clear();
    }
}

bool grabScreen(Session &session, xh::RgbImage &screen)
{
    return xh::Grab(session.display, 0, &screen);
}

std::string programLines(Session &session)
{
    xh::ReadOutput(&session.child);
    return session.child.output;
}

bool waitForLines(Session &session, const std::string &what, std::size_t n, int timeout_ms)
{
    for (int waited = 0;; waited += 10) {
        if (countOf(programLines(session), what) >= n) return true;
        if (waited >= timeout_ms) return false;
        xh::SleepMs(10);
    }
}

bool findPanelButtons(const xh::RgbImage &screen, PanelButton &connect, PanelButton &disconnect)
{
    // The dark style's button colour over the panel's window background, itself drawn over the
    // light scene: enabled at full alpha, disabled at the style's disabled alpha.
    auto near = [](xh::Rgb p, int r, int g, int b) {
        return std::abs(p.r - r) + std::abs(p.g - g) + std::abs(p.b - b) < 18;
    };
    struct Hit {
        int x, y;
        bool on;
    };
    std::vector<Hit> hits;
    std::vector<int> columns(std::size_t(screen.width) + 2, 0);
    // Below the title bar, above the History box.
    for (int y = PANEL_Y0 + 22; y < PANEL_Y0 + 140; y++)
        for (int x = PANEL_X0; x < PANEL_X1; x++) {
            const xh::Rgb p = screen.At(x, y);
            const bool on = near(p, 44, 78, 117), off = near(p, 38, 58, 82);
            if (!on && !off) continue;
            hits.push_back({x, y, on});
            columns[std::size_t(x)]++;
        }
    // Connect is the first run of columns with button pixels, Disconnect the next one.
    int first_end = -1;
    for (int x = PANEL_X0; x + 2 < PANEL_X1 && first_end < 0; x++)
        if (columns[std::size_t(x)] && !columns[std::size_t(x + 1)] && !columns[std::size_t(x + 2)]) first_end = x;
    for (const Hit &hit : hits) {
        PanelButton &button = first_end >= 0 && hit.x > first_end ? disconnect : connect;
        button.x0 = std::min(button.x0, hit.x);
        button.x1 = std::max(button.x1, hit.x);
        button.y0 = std::min(button.y0, hit.y);
        button.y1 = std::max(button.y1, hit.y);
        (hit.on ? button.enabled : button.disabled)++;
    }
    return connect.x1 >= 0 && disconnect.x1 > connect.x1;
}
