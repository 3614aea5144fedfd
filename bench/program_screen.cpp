// bench_program's measurements of what the screen shows and of the panel's buttons: wire to
// the first frame showing a new orientation, and Disconnect and Connect clicked while streaming.
#include <cmath>
#include <cstdlib>
#include <random>

#include "emulator.h"
#include "packet.h"
#include "program.h"
#include "scene.h"
#include "support.h"

namespace {

//----------------------------------------------------------------------------------
// screen: a packet that turns the cube to the first frame that shows it
//----------------------------------------------------------------------------------
int colourDistance(xh::Rgb a, xh::Rgb b)
{
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

constexpr int PROBE = 3;  // a PROBE x PROBE spot

struct Probe {
    int x = -1, y = -1;
    xh::Rgb colour[2][PROBE * PROBE];  // as each orientation shows it
};

bool inPanel(int x, int y)
{
    return x >= PANEL_X0 - 4 && x < PANEL_X1 + 4 && y >= PANEL_Y0 - 4 && y < PANEL_Y1 + 4;
}

// A spot that both orientations show steadily in clearly different colours.
bool findProbe(const xh::RgbImage shots[2][2], Probe &probe)
{
    const xh::RgbImage &a = shots[0][0];
    int best = 0;
    for (int y = 0; y + PROBE <= a.height; y++)
        for (int x = 0; x + PROBE <= a.width; x++) {
            if (inPanel(x, y) || inPanel(x + PROBE, y + PROBE)) continue;
            int worst = 1 << 30;
            for (int dy = 0; dy < PROBE && worst > best; dy++)
                for (int dx = 0; dx < PROBE && worst > best; dx++) {
                    const int px = x + dx, py = y + dy;
                    if (colourDistance(shots[0][0].At(px, py), shots[0][1].At(px, py)) > 6 ||
                        colourDistance(shots[1][0].At(px, py), shots[1][1].At(px, py)) > 6) {
                        worst = 0;
                        break;
                    }
                    worst = std::min(worst, colourDistance(shots[0][0].At(px, py), shots[1][0].At(px, py)));
                }
            if (worst > best) {
                best = worst;
                probe.x = x;
                probe.y = y;
            }
        }
    if (best < 90) return false;
    for (int o = 0; o < 2; o++)
        for (int i = 0; i < PROBE * PROBE; i++)
            probe.colour[o][i] = shots[o][0].At(probe.x + i % PROBE, probe.y + i / PROBE);
    return true;
}

bool probeShows(Display *display, const Probe &probe, int orientation)
{
    XImage *image = XGetImage(display, DefaultRootWindow(display), probe.x, probe.y, PROBE, PROBE, AllPlanes, ZPixmap);
    if (!image) return false;
    bool shows = true;
    for (int i = 0; i < PROBE * PROBE && shows; i++) {
        const unsigned long px = XGetPixel(image, i % PROBE, i / PROBE);
        // Xvfb's 24-bit TrueColor visual: 8 bits a channel.
        const xh::Rgb got = {(unsigned char)(px >> 16), (unsigned char)(px >> 8), (unsigned char)px};
        shows = colourDistance(got, probe.colour[orientation][i]) <= 24;
    }
    XDestroyImage(image);
    return shows;
}

}  // namespace

int commandScreen(int changes)
{
    Rig rig;
    if (!plug(rig) || !startProgram(rig.program, CORVANE_CONTROL, false)) return 1;
    const int master = rig.board;
    Display *display = rig.program.session.display;
    xh::MovePointer(display, WIDTH - 2, HEIGTH - 2);

    // Upright, and 30 degrees about x: the outline and the faces' colours move.
    const float c = std::cos(float(M_PI) / 12), s = std::sin(float(M_PI) / 12);
    const std::vector<std::uint8_t> packets[2] = {encodePacket(1, 0, 0, 0), encodePacket(c, s, 0, 0)};
    xh::RgbImage shots[2][2];
    for (int o = 0; o < 2; o++) {
        writeAll(master, packets[o]);
        sleepMs(400);
        for (int i = 0; i < 2; i++) {
            if (!grabScreen(rig.program.session, shots[o][i])) {
                note("cannot grab the screen");
                return 1;
            }
            sleepMs(100);
        }
    }
    Probe probe;
    if (!findProbe(shots, probe)) {
        note("no spot tells the two orientations apart");
        return 1;
    }
    note("probe at (%d, %d)", probe.x, probe.y);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(0.0, 1000.0 / TARGET_FPS);
    std::vector<double> delays;
    int shown = 1, missed = 0;
    for (int i = 0; i < changes; i++) {
        const int next = 1 - shown;
        writeAll(master, packets[next]);
        const std::int64_t wrote = nowNs();
        bool seen = false;
        while (!(seen = probeShows(display, probe, next)) && nowNs() - wrote < 2000000000LL) {}
        if (seen) delays.push_back(double(nowNs() - wrote) / 1e6);
        else missed++;
        shown = next;
        sleepMs(phase(rng));  // spread the changes over the frame's phase
    }
    const Stats st = statsOf(delays);
    figures("screen_ms", st);
    figure("screen.missed", missed);
    note("wire to screen over %zu changes: p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d not seen", st.n, st.p50, st.p99,
         st.max, missed);
    return st.n ? 0 : 1;
}

namespace {

//----------------------------------------------------------------------------------
// cycles: Disconnect and Connect clicked through the X server while the board streams
//----------------------------------------------------------------------------------
// The panel polls the mouse once a frame: each state is held for a few frames. Returns the
// time of the release, when Dear ImGui's button fires.
std::int64_t clickButton(Display *display, const PanelButton &b, int hold_ms)
{
    xh::MovePointer(display, (b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2);
    sleepMs(hold_ms);
    xh::Button(display, 1, true);
    sleepMs(hold_ms);
    xh::Button(display, 1, false);
    return nowNs();
}

}  // namespace

int commandCycles(int count)
{
    Rig rig;
    if (!plug(rig) || !startProgram(rig.program, CORVANE_CONTROL, false)) return 1;
    Program &program = rig.program;
    const pid_t pid = program.session.child.pid;
    Display *display = program.session.display;

    BoardStream &stream = rig.stream;
    stream.keepTimes = false;
    stream.options.rate = LINE_RATE;
    startStream(stream, rig.board);
    awaitReadings(program.console, 50, 5000);

    xh::MovePointer(display, WIDTH - 2, HEIGTH - 2);
    sleepMs(300);
    xh::RgbImage screen;
    PanelButton connect, disconnect;
    if (!grabScreen(program.session, screen) || !findPanelButtons(screen, connect, disconnect)) {
        note("the panel's buttons are not where they should be");
        return 1;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    const long fds_before = entriesOf(proc + "/fd"), threads_before = entriesOf(proc + "/task");

    const int hold_ms = 40;
    std::vector<double> joins;
    int missed = 0;
    for (int i = 0; i < count; i++) {
        // A missed click is tried again: the program's state is read from its output.
        std::int64_t exited = 0;
        for (int attempt = 0; attempt < 3 && !exited; attempt++) {
            const std::int64_t released = clickButton(display, disconnect, hold_ms);
            exited = awaitNote(program.console, "Serial communication thread exiting", released, 3000);
            if (exited) joins.push_back(double(exited - released) / 1e6);
            else missed++;
        }
        if (!exited) {
            note("Disconnect had no effect at cycle %d", i);
            break;
        }
        const long long before = program.console.readingCount.load();
        bool reading = false;
        for (int attempt = 0; attempt < 3 && !reading; attempt++) {
            clickButton(display, connect, hold_ms);
            const std::int64_t deadline = nowNs() + 3000000000LL;
            while (!(reading = program.console.readingCount.load() > before) && nowNs() < deadline) sleepMs(1);
            if (!reading) missed++;
        }
        if (!reading) {
            note("Connect had no effect at cycle %d", i);
            break;
        }
        if ((i + 1) % 100 == 0) note("%d cycles", i + 1);
    }
    xh::MovePointer(display, WIDTH - 2, HEIGTH - 2);
    sleepMs(500);
    const long fds_after = entriesOf(proc + "/fd"), threads_after = entriesOf(proc + "/task");
    stopStream(stream);

    const Stats s = statsOf(joins);
    figures("cycles.join_ms", s);
    figure("cycles.missed_clicks", missed);
    figure("cycles.fds_before", double(fds_before));
    figure("cycles.fds_after", double(fds_after));
    figure("cycles.threads_before", double(threads_before));
    figure("cycles.threads_after", double(threads_after));
    note(
        "%zu Disconnects: release to exit line p50 %.1f ms, p99 %.1f ms, max %.1f ms; fds %ld -> %ld, threads %ld -> %ld",
        s.n, s.p50, s.p99, s.max, fds_before, fds_after, threads_before, threads_after);
    return s.n ? 0 : 1;
}
