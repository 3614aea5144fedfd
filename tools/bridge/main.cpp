// corvane-bridge: any real board, at any device name, for a program that reads /dev/ttyACM1.
//
// Implemented: finding the board (--device, --usb, or the only USB serial device) through
// libudev; a pseudo-terminal at /dev/ttyACM1 in a private mount namespace for the command,
// fed with the board's bytes unchanged; unplug and replug with automatic resume; bytes dropped
// while the program has its port closed; link health on standard error; open failures
// explained; --record; --check on a board or a capture; --wait for a board not yet plugged in;
// desktop notifications of all this for a user without a terminal.
// Not implemented: writing to the board beyond passing on what the program writes; more than
// one board at a time.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "capture.h"
#include "check.h"
#include "clock.h"
#include "command.h"
#include "device.h"
#include "fakedev.h"
#include "health.h"
#include "notify.h"
#include "serialcomm.h"

static const char *USAGE =
    "Usage: corvane-bridge [options] [-- command [args...]]\n"
    "   or: corvane-bridge --check [--seconds N] [options] [CAPTURE]\n"
    "\n"
    "Opens the board's serial device (115200 baud 8N1, raw), makes a pseudo-terminal appear at\n"
    "/dev/ttyACM1 in a private mount namespace and runs the command there (default:\n"
    "corvane-control), relaying the board's bytes unchanged. The host's /dev is not touched.\n"
    "When the board is unplugged the line stays open and quiet; when the same board comes\n"
    "back the stream resumes by itself. Link health goes to standard error twice a second.\n"
    "\n"
    "Which board (default: the only USB serial device present):\n"
    "  --device PATH        any serial device: /dev/ttyUSB0, /dev/serial/by-id/...\n"
    "  --usb VID:PID[:SERIAL]  the USB device with these ids (hexadecimal)\n"
    "  --list               list the USB serial devices present and exit\n"
    "  --wait               start the command at once, on a quiet line, and relay from the\n"
    "                       moment the board appears (the first USB serial device, or the one\n"
    "                       --device or --usb names), as after a replug\n"
    "\n"
    "  --notify             tell of the board found, unplugged and back, of open failures and\n"
    "                       of a stream not in packet form in desktop notifications as well\n"
    "                       (the default when standard error is not a terminal)\n"
    "  --no-notify          standard error only\n"
    "  --record FILE        write every chunk read from the board, with its time, to FILE\n"
    "  --check              read the board (or the capture CAPTURE, or corvane-control's console\n"
    "                       output) without running anything, and report what is wrong with\n"
    "                       the stream; exit status 0 when clean, 1 with findings\n"
    "  --seconds N          how long --check reads a board (default 5)\n"
    "  -h, --help           this text\n"
    "\n"
    "The default command runs in a working directory that holds the cube's picture: the current\n"
    "one when zozuvivuzura.png is there, else $XDG_DATA_HOME/corvane (~/.local/share/corvane),\n"
    "where the picture is copied and imgui.ini kept.\n"
    "\n"
    "Exit status: the command's; 1 when the board cannot be opened; 2 for a usage error or when\n"
    "several boards are present and none was chosen.\n";

struct BridgeOptions {
    std::string device;
    std::string usb;
    std::string record;
    bool check = false;
    std::string capture;
    double seconds = 5;
    bool list = false;
    bool help = false;
    bool wait = false;
    int notify = -1;  // --notify 1, --no-notify 0, else by standard error
    std::vector<std::string> command;
};

static bool parseArgs(int argc, char **argv, BridgeOptions &o, std::string &error)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            return true;
        }
        if (arg.empty() || arg[0] != '-') {
            if (o.check && o.capture.empty() && i == argc - 1) {
                o.capture = arg;
                return true;
            }
            o.command.assign(argv + i, argv + argc);
            return true;
        }
        if (arg == "-h" || arg == "--help") o.help = true;
        else if (arg == "--check") o.check = true;
        else if (arg == "--list") o.list = true;
        else if (arg == "--wait") o.wait = true;
        else if (arg == "--notify" || arg == "--no-notify") o.notify = arg == "--notify";
        else if (arg == "--device" || arg == "--usb" || arg == "--record" || arg == "--seconds") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = arg + " needs a value";
                return false;
            }
            const std::string value = argv[++i];
            if (arg == "--device") o.device = value;
            else if (arg == "--usb") o.usb = value;
            else if (arg == "--record") o.record = value;
            else {
                char *end = nullptr;
                o.seconds = std::strtod(value.c_str(), &end);
                if (*end != '\0' || !(o.seconds >= 0)) {
                    error = "--seconds needs a number of seconds, not '" + value + "'";
                    return false;
                }
            }
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (!o.device.empty() && !o.usb.empty()) {
        error = "--device and --usb name the board twice: give one";
        return false;
    }
    return true;
}

// ---- status on standard error ---------------------------------------------------------------

static bool g_terminal = false;
static bool g_statusShown = false;  // a status line stands unfinished on the terminal

static void sayLine(const std::string &text)
{
    std::string out = g_statusShown ? "\r\033[K" : "";
    out += "corvane-bridge: " + text + "\n";
    g_statusShown = false;
    if (write(STDERR_FILENO, out.data(), out.size()) < 0) {
    }
}

static void showStatus(const std::string &line)
{
    // Cut to the terminal's width: a wrapped line could not be rewritten in place.
    winsize size = {};
    const std::size_t width = g_terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1
                                  ? std::size_t(size.ws_col - 1)
                                  : line.size();
    std::string out = g_terminal ? "\r" + line.substr(0, width) + "\033[K" : "corvane-bridge: " + line + "\n";
    g_statusShown = g_terminal;
    if (write(STDERR_FILENO, out.data(), out.size()) < 0) {
    }
}

// ---- the default command and its working directory ------------------------------------------

static bool copyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to + ".part", std::ios::binary);
    out << in.rdbuf();
    out.close();
    return out && std::rename((to + ".part").c_str(), to.c_str()) == 0;
}

// Where the default command runs: a folder with the picture, where imgui.ini can stay.
static std::string prepareWorkdir(std::string &why)
{
    const char *picture = "zozuvivuzura.png";
    if (access(picture, R_OK) == 0) return ".";
    std::string base;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) base = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.local/share";
    else base = "/tmp";
    const std::string dir = base + "/corvane";
    mkdir(base.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    const std::string target = dir + "/" + picture;
    if (access(target.c_str(), R_OK) == 0) return dir;
    const std::string self = selfDir();
    for (const std::string &source : {self + "/" + picture, self + "/../share/corvane/" + picture,
                                      self + "/../run/" + picture, std::string(CORVANE_PICTURE_SOURCE)})
        if (access(source.c_str(), R_OK) == 0 && copyFile(source, target)) return dir;
    why = "the cube's picture " + std::string(picture) + " was found neither here nor beside the program";
    return dir;
}

// ---- finding the board ----------------------------------------------------------------------

// Which board, and where it is now. want stays empty of ids when only a path names it.
static int chooseBoard(const BridgeOptions &o, SerialDevice &want, std::string &path)
{
    if (!o.device.empty()) {
        path = o.device;
        describeDevice(path, want);  // ids, when udev knows the device, to recognise it when it comes back
        return 0;
    }
    const std::vector<SerialDevice> present = listUsbSerial();
    if (!o.usb.empty()) {
        if (!parseUsbId(o.usb, want)) {
            std::fprintf(stderr, "corvane-bridge: --usb needs VID:PID or VID:PID:SERIAL in hexadecimal, not '%s'\n",
                         o.usb.c_str());
            return 2;
        }
        for (const SerialDevice &d : present)
            if (sameBoard(want, d)) {
                want = d;
                path = d.node;
                return 0;
            }
        std::fprintf(stderr, "corvane-bridge: no USB serial device %s is present\n%s", o.usb.c_str(),
                     present.empty() ? "  no USB serial device is present at all\n"
                                     : ("  the USB serial devices present:\n" + deviceTable(present)).c_str());
        return 1;
    }
    if (present.size() == 1) {
        want = present[0];
        path = want.node;
        return 0;
    }
    if (present.empty()) {
        std::fprintf(stderr, "corvane-bridge: no USB serial device is present: plug the board in, or name its "
                             "device with --device PATH\n");
        return 1;
    }
    std::fprintf(stderr, "corvane-bridge: %zu USB serial devices are present; choose one with --device PATH or "
                         "--usb VID:PID[:SERIAL]:\n%s",
                 present.size(), deviceTable(present).c_str());
    return 2;
}

// Where the same board is now, if it is back.
static bool findAgain(const BridgeOptions &o, const SerialDevice &want, std::string &path)
{
    if (!o.device.empty() && want.vendorId.empty()) {
        path = o.device;
        return access(path.c_str(), F_OK) == 0;
    }
    for (const SerialDevice &d : listUsbSerial())
        if (sameBoard(want, d)) {
            path = d.node;
            return true;
        }
    return false;
}

// ---- --check --------------------------------------------------------------------------------

static int runCheck(const std::vector<CaptureChunk> &chunks)
{
    std::string report;
    const int findings = checkStream(chunks, report);
    std::fputs(report.c_str(), stdout);
    return findings == 0 ? 0 : 1;
}

static int checkBoard(int fd, double seconds, int recordFd)
{
    std::vector<CaptureChunk> chunks;
    const std::int64_t start = nowNs();
    const std::int64_t end = start + std::int64_t(seconds * 1e9);
    std::uint8_t buffer[4096];
    for (std::int64_t now = start; now < end && !g_signal; now = nowNs()) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int((end - now) / 1000000) + 1) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            CaptureChunk c;
            c.ns = nowNs() - start;
            c.bytes.assign(buffer, buffer + n);
            if (recordFd >= 0) captureAppend(recordFd, c.ns, buffer, size_t(n));
            chunks.push_back(std::move(c));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            std::fprintf(stderr, "corvane-bridge: the board went away during the check\n");
            break;
        }
    }
    return runCheck(chunks);
}

// ---- desktop notifications ------------------------------------------------------------------

// The board as a user knows it: its product name from udev, and where it is.
static std::string boardName(const SerialDevice &board, const std::string &path)
{
    const std::string name = board.product.empty() ? board.vendor : board.product;
    return name.empty() ? path : name + " at " + path;
}

// An exit with a reason that a user started from the menu must also see.
static int quitTelling(int status, const std::string &summary, const std::string &body)
{
    notifySend(summary, body, true);
    notifyFinish(2000);
    return status;
}

// ---- the relay ------------------------------------------------------------------------------

// Past this many bytes waiting for the program, the board is left unread: its own buffer holds
// the rest, as when the program reads the device itself.
static const std::size_t PENDING_LIMIT = 256 << 10;

int main(int argc, char **argv)
{
    BridgeOptions o;
    std::string error;
    if (!parseArgs(argc, argv, o, error)) {
        std::fprintf(stderr, "corvane-bridge: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    // The codec logs framing to standard output, which belongs to the command.
    std::cout.rdbuf(nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (o.list) {
        const std::vector<SerialDevice> present = listUsbSerial();
        std::fputs(present.empty() ? "no USB serial device is present\n" : deviceTable(present).c_str(), stdout);
        return 0;
    }
    if (o.check && !o.capture.empty()) {
        std::vector<CaptureChunk> chunks;
        std::string note;
        if (!captureLoad(o.capture, 100, chunks, note, error)) {
            std::fprintf(stderr, "corvane-bridge: %s\n", error.c_str());
            return 2;
        }
        if (!note.empty()) std::printf("note: %s\n", note.c_str());
        return runCheck(chunks);
    }

    if (!o.check) notifyEnable(o.notify > 0 || (o.notify < 0 && !isatty(STDERR_FILENO)));
    SerialDevice want;
    std::string path;
    // With --wait and no board yet the command starts at once, on a quiet line.
    bool waiting = o.wait && !o.check && !waitedBoardPresent(o.device, o.usb);
    if (!waiting)
        if (int status = chooseBoard(o, want, path))
            return quitTelling(status, "Corvane: no board to show",
                               status == 1   ? "The board is not plugged in: plug it in and start again."
                               : o.usb.empty() ? "Several USB serial devices are present: choose one with corvane-bridge "
                                                 "--device PATH or --usb VID:PID (see corvane-bridge --list)."
                                               : "--usb needs VID:PID or VID:PID:SERIAL in hexadecimal.");
    int board = waiting ? -1 : openBoard(path);
    int startError = 0;  // explained already
    if (board < 0 && !waiting) {
        const int openError = startError = errno;
        const std::string why = explainOpenFailure(path, openError);
        std::fputs(("corvane-bridge: " + why).c_str(), stderr);
        notifyProblem(why);
        if (!o.wait) {
            notifyFinish(2000);
            return 1;
        }
        waiting = true;  // and tried again, as after a replug
    }
    if (board >= 0) std::fputs(otherHolders(path).c_str(), stderr);
    int recordFd = -1;
    if (!o.record.empty() && (recordFd = captureCreate(o.record, error)) < 0) {
        std::fprintf(stderr, "corvane-bridge: %s\n", error.c_str());
        return 1;
    }

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    if (o.check) return checkBoard(board, o.seconds, recordFd);

    // The line the command will find at /dev/ttyACM1.
    std::string slave;
    const int master = fakedevOpenPty(slave, error);
    if (master < 0) {
        std::fprintf(stderr, "corvane-bridge: %s\n", error.c_str());
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    std::string workdir, workdirWhy;
    if (o.command.empty()) {
        o.command.push_back(defaultCommand());
        workdir = prepareWorkdir(workdirWhy);
        if (!workdirWhy.empty()) std::fprintf(stderr, "corvane-bridge: %s\n", workdirWhy.c_str());
    }

    sa.sa_handler = onChild;
    sigaction(SIGCHLD, &sa, nullptr);
    int report[2];  // the child's failure before exec, if any; closed by exec otherwise
    if (pipe2(report, O_CLOEXEC) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "corvane-bridge: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::string why, message;
        if (!fakedevEnter(why))
            message = "cannot make a private /dev: " + why +
                      ". Run as root, allow user namespaces (sysctl kernel.unprivileged_userns_clone=1), or link "
                      "the board to /dev/ttyACM1 with the udev rule of the README\n";
        else if (!fakedevPlaceFile(SERIAL_PORT_PATH, slave, why))
            message = "cannot put the line at " + std::string(SERIAL_PORT_PATH) + ": " + why + "\n";
        else if (!workdir.empty() && chdir(workdir.c_str()) != 0)
            message = "cannot enter " + workdir + ": " + std::strerror(errno) + "\n";
        if (message.empty()) {
            std::vector<char *> args;
            for (std::string &a : o.command) args.push_back(&a[0]);
            args.push_back(nullptr);
            execvp(args[0], args.data());
            message = "cannot run " + o.command[0] + ": " + std::strerror(errno) + "\n";
        }
        if (write(report[1], message.data(), message.size()) < 0) {
        }
        _exit(127);
    }
    close(report[1]);
    {
        std::string message;
        char buf[512];
        ssize_t n;
        while ((n = read(report[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) message.append(buf, size_t(n));
        close(report[0]);
        if (!message.empty()) {
            std::fprintf(stderr, "corvane-bridge: %s", message.c_str());
            waitpid(child, nullptr, 0);
            return quitTelling(1, "Corvane cannot start", message);
        }
    }

    g_terminal = isatty(STDERR_FILENO);
    const int monitor = monitorOpen();
    LinkHealth health;
    const std::int64_t start = nowNs();
    healthStart(health, start);
    std::int64_t nextStatus = start + STATUS_PERIOD_NS, nextLook = 0;
    enum { PRESENT, UNPLUGGED, REOPENING, AWAITED } state = waiting ? AWAITED : PRESENT;
    const char *stateNames[] = {"present", "unplugged", "reopening", "not yet found"};
    bool formTold = false;  // that the stream is not in packet form, since the board was opened
    long long formPackets = 0, formDropped = 0;  // the counts when it was
    std::vector<std::uint8_t> pending;  // for the program, not yet taken by the pty
    int lastOpenError = startError;
    std::int64_t failingSince = -1;  // reopening has failed since then
    std::uint8_t buffer[4096];
    if (waiting) {
        const std::string which = !o.device.empty() ? o.device : !o.usb.empty() ? "the board " + o.usb : "a board";
        sayLine("waiting for " + which + "; " + o.command[0] + " runs meanwhile");
        notifySend("Corvane: waiting for " + which, "Plug the board in: the cube follows it as soon as it is found.");
    } else {
        sayLine("relaying " + path + " to " + SERIAL_PORT_PATH + " for " + o.command[0]);
        notifySend("Corvane: board connected", boardName(want, path));
    }

    while (!g_childExited) {
        if (g_signal) {
            kill(child, g_signal);
            g_signal = 0;
        }
        pollfd fds[3];
        int nfds = 0;
        fds[nfds++] = {master, short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        const int boardAt = board >= 0 ? nfds : -1;
        if (board >= 0) fds[nfds++] = {board, short(pending.size() < PENDING_LIMIT ? POLLIN : 0), 0};
        const int monitorAt = monitor >= 0 ? nfds : -1;
        if (monitor >= 0) fds[nfds++] = {monitor, POLLIN, 0};
        std::int64_t now = nowNs();
        std::int64_t wake = nextStatus;
        if (state != PRESENT) wake = std::min(wake, nextLook);
        poll(fds, nfds_t(nfds), int(std::max<std::int64_t>(0, wake - now) / 1000000) + 1);
        now = nowNs();

        if (boardAt >= 0 && fds[boardAt].revents) {
            const ssize_t n = read(board, buffer, sizeof buffer);
            if (n > 0) {
                if (fakedevLineHeld(master)) pending.insert(pending.end(), buffer, buffer + n);
                if (!pending.empty()) {
                    const ssize_t w = write(master, pending.data(), pending.size());
                    if (w > 0) pending.erase(pending.begin(), pending.begin() + w);
                }
                if (recordFd >= 0) captureAppend(recordFd, now - start, buffer, size_t(n));
                healthFeed(health, buffer, size_t(n), now);
                if (!formTold && health.packets == formPackets && health.droppedBytes - formDropped >= 2048) {
                    formTold = true;
                    sayLine("the board sends bytes, but not in packet form; corvane-bridge --check tells what they are");
                    notifySend("Corvane: the board's stream is not in packet form",
                               "Its bytes arrive but hold no orientation packet. Run corvane-bridge --check to see "
                               "what it sends.", true);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(board);
                board = -1;
                state = UNPLUGGED;
                health.unplugs++;
                nextLook = now;
                sayLine("board unplugged from " + path + "; waiting for it to come back");
                notifySend("Corvane: board unplugged", "Plug it back in: the cube follows it again by itself.");
            }
        }
        if (fds[0].revents & POLLOUT && !pending.empty()) {
            const ssize_t w = write(master, pending.data(), pending.size());
            if (w > 0) pending.erase(pending.begin(), pending.begin() + w);
        }
        if (fds[0].revents & POLLIN) {
            // What the program writes goes to the board, when there is one.
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0 && board >= 0 && write(board, buffer, size_t(n)) < 0) {
            }
        }
        if (!fakedevLineHeld(master)) pending.clear();  // the port closed: a real line keeps nothing

        if (monitorAt >= 0 && fds[monitorAt].revents && monitorDrain()) nextLook = now;
        if (state != PRESENT && now >= nextLook) {
            nextLook = now + 200000000;
            std::string again;
            if (waiting ? findWaitedBoard(o.device, o.usb, want, again) : findAgain(o, want, again)) {
                state = REOPENING;
                board = openBoard(again);
                if (board >= 0) {
                    state = PRESENT;
                    path = again;
                    lastOpenError = 0;
                    failingSince = -1;
                    if (waiting) {
                        sayLine("board found at " + path + "; relaying it to " + SERIAL_PORT_PATH);
                        notifySend("Corvane: board connected", boardName(want, path));
                    } else {
                        sayLine("board back at " + path + "; relaying again");
                        notifySend("Corvane: board back", boardName(want, path));
                    }
                    waiting = false;
                    formTold = false;
                    formPackets = health.packets;
                    formDropped = health.droppedBytes;
                } else if (errno != ENOENT) {
                    // udev sets the node's group a moment after it appears: explain only what lasts.
                    const int openError = errno;
                    if (failingSince < 0) failingSince = now;
                    if (openError != lastOpenError && now - failingSince >= 1000000000) {
                        lastOpenError = openError;
                        const std::string why = explainOpenFailure(again, openError);
                        sayLine(why);
                        notifyProblem(why);
                    }
                }
            } else {
                state = waiting ? AWAITED : UNPLUGGED;
            }
        }
        if (now >= nextStatus) {
            showStatus(healthStatus(health, stateNames[state], now));
            nextStatus += STATUS_PERIOD_NS;
            if (nextStatus <= now) nextStatus = now + STATUS_PERIOD_NS;
        }
    }

    int status = 0;
    waitpid(child, &status, 0);
    sayLine("summary: " + healthSummary(health, nowNs()));
    if (board >= 0) close(board);
    if (recordFd >= 0) close(recordFd);
    fakedevHangUp(master);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
