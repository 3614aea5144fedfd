#include "xharness.h"

// Xlib and raylib both name a type Font: Xlib's is renamed in this file.
#define Font XlibFont
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Font

#include "clock.h"
#include "spawn.h"
#include "raylib.h"  // ExportImage only: the harness never opens a raylib window

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace xh {

void SleepMs(int ms)
{
    sleepMs(ms);
}

// Until the child is reaped or the time is up.
static bool Reap(pid_t pid, int timeout_ms)
{
    return waitExit(pid, timeout_ms) != -1;
}

// ---- Xvfb ----------------------------------------------------------------------------------

bool StartXvfb(Xvfb *out, int width, int height, int depth, int timeout_ms)
{
    int fds[2];
    if (pipe(fds) != 0) return false;

    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    const std::string fd_arg = std::to_string(fds[1]);
    // A test that dies must not leave its server behind
    SpawnOptions o;
    o.out = o.err = "/dev/null";
    o.deathSignal = SIGTERM;
    o.prepare = [&] { close(fds[0]); };
    const pid_t pid =
        startProcess({"Xvfb", "-displayfd", fd_arg, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, o);
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    close(fds[1]);

    // Xvfb writes the display number and a newline once it accepts connections
    std::string number;
    const std::int64_t deadline = nowMs() + timeout_ms;
    bool done = false;
    while (!done) {
        const std::int64_t left = deadline - nowMs();
        pollfd p = {fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !done; i++) {
            if (buf[i] == '\n') done = true;
            else number += buf[i];
        }
    }
    close(fds[0]);

    if (!done || number.empty()) {
        kill(pid, SIGKILL);
        Reap(pid, 2000);
        return false;
    }
    out->pid = pid;
    out->display = ":" + number;
    return true;
}

void StopXvfb(Xvfb *server)
{
    if (server->pid <= 0) return;
    kill(server->pid, SIGTERM);
    if (!Reap(server->pid, 5000)) {
        kill(server->pid, SIGKILL);
        Reap(server->pid, 5000);
    }
    server->pid = -1;
}

Display *OpenDisplay(const char *name)
{
    return XOpenDisplay(name);
}
void CloseDisplay(Display *dpy)
{
    if (dpy) XCloseDisplay(dpy);
}

// ---- pixels --------------------------------------------------------------------------------

static int MaskShift(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

static int MaskMax(unsigned long mask)
{
    mask >>= MaskShift(mask);
    return mask == 0 ? 1 : (int)mask;
}

bool Grab(Display *dpy, Window window, RgbImage *out)
{
    if (window == 0) window = DefaultRootWindow(dpy);
    XWindowAttributes attr;
    if (!XGetWindowAttributes(dpy, window, &attr)) return false;
    XImage *img = XGetImage(dpy, window, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
    if (img == nullptr) return false;

    const int rs = MaskShift(img->red_mask), gs = MaskShift(img->green_mask), bs = MaskShift(img->blue_mask);
    const int rm = MaskMax(img->red_mask), gm = MaskMax(img->green_mask), bm = MaskMax(img->blue_mask);
    out->width = img->width;
    out->height = img->height;
    out->pixels.resize((size_t)img->width * img->height * 3);
    unsigned char *dst = out->pixels.data();
    for (int y = 0; y < img->height; y++)
        for (int x = 0; x < img->width; x++) {
            const unsigned long px = XGetPixel(img, x, y);
            *dst++ = (unsigned char)(((px & img->red_mask) >> rs) * 255 / rm);
            *dst++ = (unsigned char)(((px & img->green_mask) >> gs) * 255 / gm);
            *dst++ = (unsigned char)(((px & img->blue_mask) >> bs) * 255 / bm);
        }
    XDestroyImage(img);
    return true;
}

bool SavePng(const RgbImage &image, const char *path)
{
    Image img = {(void *)image.pixels.data(), image.width, image.height, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8};
    return ExportImage(img, path);
}

// ---- input ---------------------------------------------------------------------------------

void MovePointer(Display *dpy, int x, int y)
{
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XSync(dpy, False);
}

void Button(Display *dpy, unsigned int button, bool down)
{
    XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
    XSync(dpy, False);
}

void Click(Display *dpy, int x, int y, unsigned int button, int hold_ms)
{
    MovePointer(dpy, x, y);
    SleepMs(hold_ms);
    Button(dpy, button, true);
    SleepMs(hold_ms);
    Button(dpy, button, false);
}

void Wheel(Display *dpy, int x, int y, unsigned int button, int clicks, int gap_ms)
{
    MovePointer(dpy, x, y);
    for (int i = 0; i < clicks; i++) {
        SleepMs(gap_ms);
        Button(dpy, button, true);
        Button(dpy, button, false);
    }
}

void Key(Display *dpy, unsigned long keysym, bool down)
{
    const KeyCode code = XKeysymToKeycode(dpy, (KeySym)keysym);
    if (code == 0) return;
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
    XSync(dpy, False);
}

void TapKey(Display *dpy, unsigned long keysym, int hold_ms)
{
    Key(dpy, keysym, true);
    SleepMs(hold_ms);
    Key(dpy, keysym, false);
}

void TypeText(Display *dpy, const char *text, int gap_ms)
{
    for (const char *c = text; *c; c++) {
        // Latin-1 keysyms equal their character codes for printable ASCII
        KeySym sym = (KeySym)(unsigned char)*c;
        if (*c == '\n') sym = XK_Return;
        else if (*c == '\t') sym = XK_Tab;
        const KeyCode code = XKeysymToKeycode(dpy, sym);
        if (code == 0) continue;
        int syms_per_code = 0;
        KeySym *syms = XGetKeyboardMapping(dpy, code, 1, &syms_per_code);
        const bool shifted = syms != nullptr && syms_per_code > 1 && syms[0] != sym && syms[1] == sym;
        if (syms) XFree(syms);

        if (shifted) Key(dpy, XK_Shift_L, true);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XSync(dpy, False);
        if (shifted) Key(dpy, XK_Shift_L, false);
        SleepMs(gap_ms);
    }
}

// ---- windows -------------------------------------------------------------------------------

static bool TitleIs(Display *dpy, Window w, const char *title)
{
    // _NET_WM_NAME (UTF-8) first, as GLFW sets both
    static Atom net_wm_name = 0, utf8 = 0;
    if (net_wm_name == 0) {
        net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
        utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    }
    bool match = false;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        match = strcmp((const char *)data, title) == 0;
        XFree(data);
        if (match) return true;
    }
    char *name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        match = strcmp(name, title) == 0;
        XFree(name);
    }
    return match;
}

static Window FindIn(Display *dpy, Window parent, const char *title, int depth)
{
    Window root, up, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, parent, &root, &up, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; i++)
        if (TitleIs(dpy, kids[i], title)) found = kids[i];
    for (unsigned int i = 0; i < n && !found && depth > 0; i++) found = FindIn(dpy, kids[i], title, depth - 1);
    if (kids) XFree(kids);
    return found;
}

Window FindWindow(Display *dpy, const char *title)
{
    return FindIn(dpy, DefaultRootWindow(dpy), title, 2);
}

Window WaitForWindow(Display *dpy, const char *title, int timeout_ms)
{
    const std::int64_t deadline = nowMs() + timeout_ms;
    do {
        const Window w = FindWindow(dpy, title);
        XWindowAttributes attr;
        if (w && XGetWindowAttributes(dpy, w, &attr) && attr.map_state == IsViewable) return w;
        SleepMs(20);
    } while (nowMs() < deadline);
    return 0;
}

bool WindowClass(Display *dpy, Window window, std::string *instance, std::string *klass)
{
    XClassHint hint = {};
    if (!XGetClassHint(dpy, window, &hint)) return false;
    *instance = hint.res_name ? hint.res_name : "";
    *klass = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
    return true;
}

void ToRoot(Display *dpy, Window window, int x, int y, int *root_x, int *root_y)
{
    Window child;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), x, y, root_x, root_y, &child);
}

bool RequestClose(Display *dpy, Window window)
{
    XEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    const Status ok = XSendEvent(dpy, window, False, NoEventMask, &ev);
    XSync(dpy, False);
    return ok != 0;
}

// ---- child processes -----------------------------------------------------------------------

bool StartChild(Child *out, const std::vector<std::string> &argv, const char *display, const char *workdir,
                const char *err)
{
    if (argv.empty()) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;

    SpawnOptions o;
    o.stdio = {STDIO_FILE, fds[1], err ? STDIO_FILE : STDIO_INHERIT};
    if (err) o.err = err;
    o.display = display;
    o.workdir = workdir;
    o.deathSignal = SIGKILL;
    const pid_t pid = startProcess(argv, o);
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    out->pid = pid;
    out->out_fd = fds[0];
    out->output.clear();
    return true;
}

bool ReadOutput(Child *child)
{
    if (child->out_fd < 0) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(child->out_fd, buf, sizeof(buf));
        if (n > 0) child->output.append(buf, (size_t)n);
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        else {
            close(child->out_fd);
            child->out_fd = -1;
            return false;
        }
    }
}

bool WaitForOutput(Child *child, const char *needle, int timeout_ms)
{
    const std::int64_t deadline = nowMs() + timeout_ms;
    for (;;) {
        const bool open = ReadOutput(child);
        if (child->output.find(needle) != std::string::npos) return true;
        const std::int64_t left = deadline - nowMs();
        if (!open || left <= 0) return false;
        pollfd p = {child->out_fd, POLLIN, 0};
        poll(&p, 1, (int)(left < 50 ? left : 50));
    }
}

int WaitChild(Child *child, int timeout_ms)
{
    if (child->pid <= 0) return -1;
    const std::int64_t deadline = nowMs() + timeout_ms;
    for (;;) {
        // Keep draining so a chatty child never blocks on a full pipe
        ReadOutput(child);
        const int status = waitExit(child->pid, 0);
        if (status != -1) {
            child->pid = -1;
            ReadOutput(child);
            return status < 0 ? -1 : status;
        }
        if (nowMs() >= deadline) return -1;
        SleepMs(10);
    }
}

void KillChild(Child *child)
{
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        Reap(child->pid, 5000);
        child->pid = -1;
    }
    if (child->out_fd >= 0) {
        close(child->out_fd);
        child->out_fd = -1;
    }
}

}  // namespace xh
