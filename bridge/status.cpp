// Status output that never blocks: a queue of lines, flushed when standard error has room.

#include "status.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"

static const std::size_t QUEUE_LIMIT = 16384;  // lines past this are counted and dropped

static int g_fd = STDERR_FILENO;
static bool g_guarded = true;  // g_fd blocks: write only what poll says fits
static bool g_terminal = false;
static bool g_shown = false;  // a status line stands unfinished on the terminal
static bool g_gone = false;   // the output failed for good (closed pipe, hung-up terminal)
static std::string g_out;     // being written: it goes out before anything else
static std::string g_lines;   // lines waiting, each whole
static std::string g_status;  // the newest status line not yet written
static long long g_dropped = 0;

void statusOpen()
{
    g_terminal = isatty(STDERR_FILENO);
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return;
    // A new open file description: O_NONBLOCK on it leaves the shared one alone. A regular file
    // never stalls; a socket cannot be reopened and stays guarded by poll.
    const std::string self = "/proc/self/fd/" + std::to_string(STDERR_FILENO);
    const int fd = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_APPEND);
    if (fd < 0) return;
    g_fd = fd;
    g_guarded = false;
}

void statusSay(const std::string &line)
{
    statusText("corvane-bridge: " + line + "\n");
}

void statusText(const std::string &text)
{
    if (g_gone) return;
    if (g_lines.size() + text.size() > QUEUE_LIMIT) {
        for (char c : text) g_dropped += c == '\n';
    } else {
        g_lines += text;
    }
    statusFlush();
}

void statusShow(const std::string &line)
{
    if (g_gone) return;
    g_status = line;
    statusFlush();
}

// The next piece of output, from what waits: the lines first, then the status line.
static void compose()
{
    if (g_dropped > 0 && g_lines.size() < QUEUE_LIMIT) {
        g_lines += "corvane-bridge: " + std::to_string(g_dropped) + " line" + (g_dropped == 1 ? "" : "s") +
                   " not shown: standard error did not take them\n";
        g_dropped = 0;
    }
    if (!g_lines.empty()) {
        g_out = (g_shown ? "\r\033[K" : "") + g_lines;
        g_lines.clear();
        g_shown = false;
    } else if (!g_status.empty()) {
        // Cut to the terminal's width: a wrapped line could not be rewritten in place.
        winsize size = {};
        const std::size_t width = g_terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1
                                      ? std::size_t(size.ws_col - 1)
                                      : g_status.size();
        g_out = g_terminal ? "\r" + g_status.substr(0, width) + "\033[K" : "corvane-bridge: " + g_status + "\n";
        g_shown = g_terminal;
        g_status.clear();
    }
}

void statusFlush()
{
    while (!g_gone) {
        if (g_out.empty()) compose();
        if (g_out.empty()) return;
        std::size_t room = g_out.size();
        if (g_guarded) {
            pollfd p = {g_fd, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0) return;
            if (!(p.revents & POLLOUT)) {
                g_gone = p.revents & (POLLERR | POLLHUP | POLLNVAL);
                return;
            }
            room = std::min<std::size_t>(room, PIPE_BUF);  // fits once poll says there is room
        }
        const ssize_t n = write(g_fd, g_out.data(), room);
        if (n > 0) {
            g_out.erase(0, std::size_t(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            g_gone = true;
        } else {
            return;
        }
    }
}

int statusWaitingFd()
{
    return !g_gone && (!g_out.empty() || !g_lines.empty() || !g_status.empty()) ? g_fd : -1;
}

void statusDrain(int ms)
{
    const std::int64_t end = nowNs() + std::int64_t(ms) * 1000000;
    for (statusFlush(); statusWaitingFd() >= 0; statusFlush()) {
        const std::int64_t left = (end - nowNs()) / 1000000;
        if (left <= 0) return;
        pollfd p = {g_fd, POLLOUT, 0};
        if (poll(&p, 1, int(left)) < 0 && errno != EINTR) return;
    }
}
