// corvane-bridge: any real board, at any device name, for a program that reads /dev/ttyACM1.
//
// Implemented: finding the board (--device, --usb, or the only USB serial device) through
// libudev; a pseudo-terminal at /dev/ttyACM1 in a private mount namespace for the command,
// fed with the board's bytes unchanged; unplug and replug with automatic resume; bytes dropped
// while the program has its port closed; link health on standard error, which never holds the
// relay; open failures explained; --record; --check on a board or a capture; --wait for a board
// not yet plugged in; desktop notifications of all this for a user without a terminal; --from:
// the teapot, text and ypr streams of other firmware decoded into packets.
// Not implemented: writing to the board beyond passing on what the program writes; more than
// one board at a time.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "check.h"
#include "clock.h"
#include "command.h"
#include "decode.h"
#include "device.h"
#include "fakedev.h"
#include "health.h"
#include "notify.h"
#include "options.h"
#include "serialcomm.h"
#include "status.h"
#include "workdir.h"

// ---- our own standard output ----------------------------------------------------------------

// The program's codec prints its framing notes on standard output and waits there for room as
// long as it takes: in the bridge a stalled reader of the command's output would stop the relay
// and the exit. So the bridge's descriptor 1 becomes /dev/null; its own output (a report, the
// list) goes to g_out, and the command gets the original back.
static int g_out = STDOUT_FILENO;

static void detachCodecOutput()
{
    std::cout.rdbuf(nullptr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    g_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (null < 0 || g_out < 0 || dup2(null, STDOUT_FILENO) < 0) g_out = STDOUT_FILENO;
    if (null >= 0) close(null);
}

// A signal ends the wait of a stalled reader.
static bool writeOut(const std::string &text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(g_out, text.data() + done, text.size() - done);
        if (n > 0) done += std::size_t(n);
        else if (n < 0 && errno == EINTR && !g_signal) continue;
        else return false;
    }
    return true;
}

// Every way out: what standard error and the notification service take within a moment, then
// the status.
static int leave(int status)
{
    notifyFinish(2000);
    statusDrain(200);
    return status;
}

// ---- desktop notifications ------------------------------------------------------------------

// The board as a user knows it: its product name from udev, and where it is.
static std::string boardName(const SerialDevice &board, const std::string &path)
{
    const std::string name = board.product.empty() ? board.vendor : board.product;
    return name.empty() ? path : name + " at " + path;
}

// Why there is no board to show, for a user started from the menu; status is chooseBoard's.
static void notifyNoBoard(int status, const BridgeOptions &o)
{
    notifySend("Corvane: no board to show",
               status == 1     ? "The board is not plugged in: plug it in and start again."
               : o.usb.empty() ? "Several USB serial devices are present: choose one with corvane-bridge "
                                 "--device PATH or --usb VID:PID (see corvane-bridge --list)."
                               : "--usb needs VID:PID or VID:PID:SERIAL in hexadecimal.",
               true);
}

// ---- the default command's working directory ------------------------------------------------

static Workdir defaultWorkdir(std::string &why)
{
    const std::string self = selfDir(), picture = "zozuvivuzura.png";
    return prepareWorkdir({self + "/" + picture, self + "/../share/corvane/" + picture, self + "/../run/" + picture,
                           std::string(CORVANE_PICTURE_SOURCE)},
                          why);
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
            statusSay("--usb needs VID:PID or VID:PID:SERIAL in hexadecimal, not '" + o.usb + "'");
            return 2;
        }
        for (const SerialDevice &d : present)
            if (sameBoard(want, d)) {
                want = d;
                path = d.node;
                return 0;
            }
        statusSay("no USB serial device " + o.usb + " is present");
        statusText(present.empty() ? "  no USB serial device is present at all\n"
                                   : "  the USB serial devices present:\n" + deviceTable(present));
        return 1;
    }
    if (present.size() == 1) {
        want = present[0];
        path = want.node;
        return 0;
    }
    if (present.empty()) {
        statusSay("no USB serial device is present: plug the board in, or name its device with --device PATH");
        return 1;
    }
    statusSay(std::to_string(present.size()) +
              " USB serial devices are present; choose one with --device PATH or --usb VID:PID[:SERIAL]:");
    statusText(deviceTable(present));
    return 2;
}

// Where the same board is now, if it is back. A path without USB ids must lead to the same
// device as at the first open: a pseudo-terminal's number is soon another program's.
static bool findAgain(const BridgeOptions &o, const SerialDevice &want, const NodeIdentity &first,
                      std::string &path, std::string &notSame)
{
    if (!o.device.empty() && want.vendorId.empty()) {
        path = o.device;
        if (access(path.c_str(), F_OK) != 0) return false;
        std::string why;
        if (sameNode(first, path, why)) return true;
        if (why != notSame) statusSay(why);  // once for each thing that differs
        notSame = why;
        return false;
    }
    for (const SerialDevice &d : listUsbSerial())
        if (sameBoard(want, d)) {
            path = d.node;
            return true;
        }
    return false;
}

// ---- --record -------------------------------------------------------------------------------

// The form as a capture keeps it.
static std::string formOf(const BridgeOptions &o)
{
    return std::string(formName(o.from)) + (o.from == FORM_TEXT && o.xyzw ? " xyzw" : "");
}

static bool startRecord(const BridgeOptions &o, CaptureWriter &record)
{
    if (o.record.empty()) return true;
    std::string why;
    if (captureWriterCreate(record, o.record, o.force, why, formOf(o))) return true;
    record.failure = why;
    statusSay(why);
    return false;
}

static void recordChunk(CaptureWriter &record, std::int64_t ns, const std::uint8_t *bytes, std::size_t n)
{
    if (record.fd >= 0 && record.failure.empty() && !captureWrite(record, ns, bytes, n)) statusSay(record.failure);
}

// ---- decoding -------------------------------------------------------------------------------

// Whether the board's bytes go to the program as they are.
static bool passedUnchanged(const Decoder &d)
{
    return d.form == FORM_BINARY && !d.remapped;
}

static void startDecoder(Decoder &d, const BridgeOptions &o)
{
    decoderStart(d, o.from, o.xyzw, o.remapped ? &o.remap : nullptr);
}

// The bytes the program gets for bytes read from the board: the same, or a packet a reading.
static const std::uint8_t *decodeStep(Decoder &d, const std::uint8_t *bytes, std::size_t &n, std::vector<std::uint8_t> &out)
{
    if (passedUnchanged(d)) return bytes;
    out.clear();
    decodeFeed(d, bytes, n, out);
    n = out.size();
    return out.data();
}

// ---- --check --------------------------------------------------------------------------------

static int report(StreamCheck *check, const std::string &note)
{
    std::string text;
    const int findings = checkFinish(check, text);
    if (!writeOut((note.empty() ? "" : "note: " + note + "\n") + text)) return g_signal ? 128 + g_signal : 1;
    return findings == 0 ? 0 : 1;
}

// A stream in another form is checked as the readings it decodes into.
static void checkDecoded(StreamCheck *check, Decoder &d, std::int64_t ns, const std::uint8_t *bytes, std::size_t n,
                         std::vector<std::uint8_t> &out)
{
    const std::uint8_t *decoded = decodeStep(d, bytes, n, out);
    if (n > 0 || passedUnchanged(d)) checkFeed(check, ns, decoded, n);
}

static std::string decodedNote(const Decoder &d)
{
    return passedUnchanged(d) ? "" : "the readings of " + decoderStatus(d) + " are checked";
}

static int checkCapture(const std::string &path, BridgeOptions o)
{
    CaptureReader reader;
    std::string why, note;
    if (!captureOpen(reader, path, 100, why)) {
        statusSay(why);
        return 2;
    }
    if (!o.fromGiven) {  // the form the capture was made with
        const std::size_t space = reader.form.find(' ');
        if (!parseForm(reader.form.substr(0, space), o.from)) {
            statusSay(path + " holds a stream of the form '" + reader.form + "', which this corvane-bridge does not know");
            captureClose(reader);
            return 2;
        }
        o.xyzw = space != std::string::npos && reader.form.substr(space + 1) == "xyzw";
    }
    Decoder decoder;
    startDecoder(decoder, o);
    std::vector<std::uint8_t> out;
    StreamCheck *check = checkStart();
    CaptureChunk chunk;
    int got;
    while ((got = captureNext(reader, chunk, note, why)) > 0 && !g_signal)
        checkDecoded(check, decoder, chunk.ns, chunk.bytes.data(), chunk.bytes.size(), out);
    captureClose(reader);
    decodeFinish(decoder, out);
    if (!out.empty()) checkFeed(check, chunk.ns, out.data(), out.size());
    if (note.empty()) note = decodedNote(decoder);
    if (got < 0) {
        statusSay(why);
        note = why + " (checked up to there)";
    }
    if (g_signal) {
        std::string ignored;
        checkFinish(check, ignored);
        return 128 + g_signal;
    }
    return report(check, note);
}

static int checkBoard(int fd, const BridgeOptions &o, CaptureWriter &record)
{
    const double seconds = o.seconds;
    Decoder decoder;
    startDecoder(decoder, o);
    std::vector<std::uint8_t> out;
    StreamCheck *check = checkStart();
    const std::int64_t start = nowNs();
    const std::int64_t end = start + std::int64_t(seconds * 1e9);
    std::uint8_t buffer[4096];
    for (std::int64_t now = start; now < end && !g_signal; now = nowNs()) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int((end - now) / 1000000) + 1) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::int64_t ns = nowNs() - start;
            recordChunk(record, ns, buffer, std::size_t(n));
            checkDecoded(check, decoder, ns, buffer, std::size_t(n), out);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            statusSay("the board went away during the check");
            break;
        }
    }
    decodeFinish(decoder, out);
    if (!out.empty()) checkFeed(check, nowNs() - start, out.data(), out.size());
    const int status = report(check, decodedNote(decoder));
    return captureWriterClose(record) || status != 0 ? status : 1;
}

// ---- the command ----------------------------------------------------------------------------

// Starts the command on the line's slave in a private /dev; its pid, or -1 once said why.
static pid_t startBridgeCommand(std::vector<std::string> &command, const std::string &slave, const Workdir &workdir)
{
    std::string failure;
    const pid_t child = startCommand(command, [&]() -> std::string {
        dup2(g_out, STDOUT_FILENO);  // the command's standard output is the caller's
        std::string why;
        if (!fakedevEnter(why))
            return "cannot make a private /dev: " + why +
                   ". Run as root, allow user namespaces (sysctl kernel.unprivileged_userns_clone=1), or link "
                   "the board to /dev/ttyACM1 with the udev rule of the README\n";
        if (!fakedevPlaceFile(SERIAL_PORT_PATH, slave, why))
            return "cannot put the line at " + std::string(SERIAL_PORT_PATH) + ": " + why + "\n";
        if (workdir.fd >= 0 && fchdir(workdir.fd) != 0)
            return "cannot enter " + workdir.path + ": " + std::strerror(errno) + "\n";
        return "";
    }, failure);
    if (child < 0) {
        statusText("corvane-bridge: " + failure);
        notifySend("Corvane cannot start", failure, true);
    }
    return child;
}

// ---- the relay ------------------------------------------------------------------------------

// Past this many bytes waiting for the program, the board is left unread: its own buffer holds
// the rest, as when the program reads the device itself.
static const std::size_t PENDING_LIMIT = 256 << 10;

struct Relay {
    int board = -1;
    int master = -1;
    std::string path;
    SerialDevice want;
    NodeIdentity first;
    CaptureWriter record;
    bool waiting = false;  // --wait: no board opened yet
    int startError = 0;    // the open failure explained before the relay began
};

// Past this many bytes with no packet in them since the board was opened, the stream is not in
// packet form, and the user is told once.
static const std::size_t FORM_BYTES = 2048;

// What the bytes are, when the checker can tell, and the --from that shows them.
static void tellForm(const BridgeOptions &o, const std::vector<std::uint8_t> &bytes)
{
    bool xyzw = false;
    const StreamForm form = guessForm(bytes.data(), bytes.size(), xyzw);
    const std::string wanted = o.from == FORM_BINARY ? "packet form" : std::string(formName(o.from)) + " form";
    if (form != FORM_BINARY && (form != o.from || xyzw != o.xyzw)) {
        const std::string what = form == FORM_TEAPOT ? "teapot packets"
                                 : form == FORM_YPR  ? "text lines of yaw, pitch and roll"
                                                     : "text lines of four numbers";
        statusSay("the board sends bytes, but not in " + wanted + ": they are " + what + "; corvane-bridge " +
                  fromOption(form, xyzw) + " shows them");
        notifySend("Corvane: the board's stream is not in " + wanted,
                   "It sends " + what + ". Start corvane-bridge " + fromOption(form, xyzw) + " to see them.", true);
        return;
    }
    statusSay("the board sends bytes, but not in " + wanted + "; corvane-bridge --check tells what they are");
    notifySend("Corvane: the board's stream is not in " + wanted,
               "Its bytes arrive but hold no orientation reading. Run corvane-bridge --check to see what it sends.", true);
}

// Relays until the command ends; passes on the signals that come meanwhile.
static void relay(const BridgeOptions &o, Relay &r, pid_t child)
{
    const int monitor = monitorOpen();
    LinkHealth health;
    const std::int64_t start = nowNs();
    healthStart(health, start);
    std::int64_t nextStatus = start + STATUS_PERIOD_NS, nextLook = 0;
    enum { PRESENT, UNPLUGGED, REOPENING, AWAITED } state = r.waiting ? AWAITED : PRESENT;
    const char *stateNames[] = {"present", "unplugged", "reopening", "not yet found"};
    bool formTold = false;       // that the stream is not in packet form, since the open
    long long formPackets = 0;   // the count at the open
    std::vector<std::uint8_t> formBytes;  // the first FORM_BYTES since the open, while no packet came
    Decoder decoder;
    startDecoder(decoder, o);
    std::vector<std::uint8_t> decoded;
    std::vector<std::uint8_t> pending;  // for the program, not yet taken by the pty
    int lastOpenError = r.startError;
    std::int64_t failingSince = -1;  // reopening has failed since then
    std::string notSame;             // why the device at the path is not the board, as last said
    std::uint8_t buffer[4096];
    if (r.waiting) {
        const std::string which = !o.device.empty() ? o.device : !o.usb.empty() ? "the board " + o.usb : "a board";
        statusSay("waiting for " + which + "; " + o.command[0] + " runs meanwhile");
        notifySend("Corvane: waiting for " + which, "Plug the board in: the cube follows it as soon as it is found.");
    } else {
        statusSay("relaying " + r.path + " to " + SERIAL_PORT_PATH + " for " + o.command[0]);
        notifySend("Corvane: board connected", boardName(r.want, r.path));
    }

    while (!g_childExited) {
        if (g_signal) {
            kill(child, g_signal);
            g_signal = 0;
        }
        pollfd fds[4];
        int nfds = 0;
        fds[nfds++] = {r.master, short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        const int boardAt = r.board >= 0 ? nfds : -1;
        if (r.board >= 0) fds[nfds++] = {r.board, short(pending.size() < PENDING_LIMIT ? POLLIN : 0), 0};
        const int monitorAt = monitor >= 0 ? nfds : -1;
        if (monitor >= 0) fds[nfds++] = {monitor, POLLIN, 0};
        const int statusAt = statusWaitingFd() >= 0 ? nfds : -1;
        if (statusAt >= 0) fds[nfds++] = {statusWaitingFd(), POLLOUT, 0};
        std::int64_t now = nowNs();
        std::int64_t wake = nextStatus;
        if (state != PRESENT) wake = std::min(wake, nextLook);
        poll(fds, nfds_t(nfds), int(std::max<std::int64_t>(0, wake - now) / 1000000) + 1);
        now = nowNs();

        if (boardAt >= 0 && fds[boardAt].revents) {
            const ssize_t n = read(r.board, buffer, sizeof buffer);
            if (n > 0) {
                std::size_t m = std::size_t(n);
                const std::uint8_t *packets = decodeStep(decoder, buffer, m, decoded);
                if (fakedevLineHeld(r.master)) pending.insert(pending.end(), packets, packets + m);
                if (!pending.empty()) {
                    const ssize_t w = write(r.master, pending.data(), pending.size());
                    if (w > 0) pending.erase(pending.begin(), pending.begin() + w);
                }
                recordChunk(r.record, now - start, buffer, size_t(n));
                healthFeed(health, packets, m, now);
                if (!formTold) {
                    formBytes.insert(formBytes.end(), buffer, buffer + std::min<std::size_t>(std::size_t(n), FORM_BYTES - formBytes.size()));
                    if (health.packets > formPackets) formTold = true;  // packets come: nothing to tell
                    else if (formBytes.size() >= FORM_BYTES) {
                        formTold = true;
                        tellForm(o, formBytes);
                    }
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(r.board);
                r.board = -1;
                state = UNPLUGGED;
                health.unplugs++;
                nextLook = now;
                statusSay("board unplugged from " + r.path + "; waiting for it to come back");
                notifySend("Corvane: board unplugged", "Plug it back in: the cube follows it again by itself.");
            }
        }
        if (fds[0].revents & POLLOUT && !pending.empty()) {
            const ssize_t w = write(r.master, pending.data(), pending.size());
            if (w > 0) pending.erase(pending.begin(), pending.begin() + w);
        }
        if (fds[0].revents & POLLIN) {
            // What the program writes goes to the board, when there is one.
            const ssize_t n = read(r.master, buffer, sizeof buffer);
            if (n > 0 && r.board >= 0 && write(r.board, buffer, size_t(n)) < 0) {
            }
        }
        if (!fakedevLineHeld(r.master)) pending.clear();  // the port closed: a real line keeps nothing
        if (statusAt >= 0 && fds[statusAt].revents) statusFlush();

        if (monitorAt >= 0 && fds[monitorAt].revents && monitorDrain()) nextLook = now;
        if (state != PRESENT && now >= nextLook) {
            nextLook = now + 200000000;
            std::string again;
            const bool found = r.waiting ? findWaitedBoard(o.device, o.usb, r.want, again)
                                         : findAgain(o, r.want, r.first, again, notSame);
            if (found) {
                state = REOPENING;
                r.board = openBoard(again);
                if (r.board >= 0) {
                    state = PRESENT;
                    r.path = again;
                    lastOpenError = 0;
                    failingSince = -1;
                    notSame.clear();
                    if (r.waiting) {
                        r.first = nodeIdentity(r.path);
                        statusSay("board found at " + r.path + "; relaying it to " + SERIAL_PORT_PATH);
                        notifySend("Corvane: board connected", boardName(r.want, r.path));
                    } else {
                        statusSay("board back at " + r.path + "; relaying again");
                        notifySend("Corvane: board back", boardName(r.want, r.path));
                    }
                    statusText(otherHolders(r.path));
                    r.waiting = false;
                    formTold = false;
                    formPackets = health.packets;
                    formBytes.clear();
                    decoder.held.clear();  // a line or packet cut by the unplug is not finished by the next
                    decoder.overlong = false;
                } else if (errno != ENOENT) {
                    // udev sets the node's group a moment after it appears: explain only what lasts.
                    const int openError = errno;
                    if (failingSince < 0) failingSince = now;
                    if (openError != lastOpenError && now - failingSince >= 1000000000) {
                        lastOpenError = openError;
                        const std::string why = explainOpenFailure(again, openError);
                        statusText("corvane-bridge: " + why);
                        notifyProblem(why);
                    }
                }
            } else {
                state = r.waiting ? AWAITED : UNPLUGGED;
            }
        }
        if (now >= nextStatus) {
            statusShow(healthStatus(health, stateNames[state], now) +
                       (passedUnchanged(decoder) ? "" : " | " + decoderStatus(decoder)));
            nextStatus += STATUS_PERIOD_NS;
            if (nextStatus <= now) nextStatus = now + STATUS_PERIOD_NS;
        }
    }
    const bool recorded = captureWriterClose(r.record);
    statusSay("summary: " + healthSummary(health, nowNs()) +
              (passedUnchanged(decoder) ? "" : "; " + decoderStatus(decoder)) +
              (recorded ? "" : "; recording failed: " + r.record.failure));
}

int main(int argc, char **argv)
{
    guardStandardDescriptors();  // before any open: the board must not become descriptor 1 or 2
    BridgeOptions o;
    std::string error;
    if (!bridgeParseArgs(argc, argv, o, error)) {
        std::fprintf(stderr, "corvane-bridge: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(BRIDGE_USAGE, stdout);
        return 0;
    }
    detachCodecOutput();
    statusOpen();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);  // a file size limit is a failed write, like a full disk
    catchSignals();

    if (o.list) {
        const std::vector<SerialDevice> present = listUsbSerial();
        writeOut(present.empty() ? "no USB serial device is present\n" : deviceTable(present));
        return leave(0);
    }
    if (o.check && !o.capture.empty()) return leave(checkCapture(o.capture, o));
    struct stat st;
    if (!o.record.empty() && !o.force && lstat(o.record.c_str(), &st) == 0) {
        statusSay("--record: " + o.record + " already exists; give --force to replace it");
        return leave(2);
    }

    if (!o.check) notifyEnable(o.notify > 0 || (o.notify < 0 && !isatty(STDERR_FILENO)));
    Relay r;
    // With --wait and no board yet the command starts at once, on a quiet line.
    r.waiting = o.wait && !o.check && !waitedBoardPresent(o.device, o.usb);
    if (!r.waiting) {
        if (int status = chooseBoard(o, r.want, r.path)) {
            notifyNoBoard(status, o);
            return leave(status);
        }
        r.board = openBoard(r.path);
    }
    if (r.board < 0 && !r.waiting) {
        const int openError = r.startError = errno;
        const std::string why = explainOpenFailure(r.path, openError);
        statusText("corvane-bridge: " + why);
        notifyProblem(why);
        if (!o.wait) return leave(1);
        r.waiting = true;  // and tried again, as after a replug
    }
    if (r.board >= 0) {
        r.first = nodeIdentity(r.path);
        statusText(otherHolders(r.path));
    }
    if (o.check) {
        if (!startRecord(o, r.record)) return leave(1);
        return leave(checkBoard(r.board, o, r.record));
    }

    // The line the command will find at /dev/ttyACM1.
    std::string slave;
    r.master = fakedevOpenPty(slave, error);
    if (r.master < 0) {
        statusSay(error);
        return leave(1);
    }
    fcntl(r.master, F_SETFL, fcntl(r.master, F_GETFL) | O_NONBLOCK);

    Workdir workdir;
    if (o.command.empty()) {
        o.command.push_back(defaultCommand());
        workdir = defaultWorkdir(error);
        if (!error.empty()) statusSay(error);
        if (workdir.path.empty()) return leave(1);
    }
    catchChildExit();
    const pid_t child = startBridgeCommand(o.command, slave, workdir);
    if (child < 0) return leave(1);
    if (g_out != STDOUT_FILENO) close(g_out);  // the command's now: its reader sees the end with it
    const bool recording = startRecord(o, r.record);
    if (!recording) kill(child, SIGTERM);  // a run that cannot be recorded is no run

    relay(o, r, child);
    int exitStatus = waitCommand(child, error);
    if (exitStatus < 0) exitStatus = 1;
    if (r.board >= 0) close(r.board);
    fakedevHangUp(r.master);
    return leave(!recording || (exitStatus == 0 && !r.record.failure.empty()) ? 1 : exitStatus);
}
