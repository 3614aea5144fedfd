// The relay, with its unplug and reopen policy.

#include "relay.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "capture.h"
#include "check.h"
#include "clock.h"
#include "command.h"
#include "decode.h"
#include "fakedev.h"
#include "health.h"
#include "launch.h"
#include "notify.h"
#include "output.h"
#include "serialcomm.h"
#include "status.h"
#include "stream.h"
#include "prompt.h"
#include "survey.h"
#include "text.h"

// Past this many bytes waiting for the program, the board is left unread: its own buffer holds
// the rest, as when the program reads the device itself.
static const std::size_t PENDING_LIMIT = 256 << 10;

// Past this many bytes with no packet in them since the board was opened, the stream is not in
// packet form, and the user is told once.
static const std::size_t FORM_BYTES = 2048;

// While the board is gone it is looked for this often, and at once when udev reports a change.
static const std::int64_t LOOK_AGAIN_NS = 200000000;

// udev sets a new node's group a moment after it appears: an open failure is explained only
// once it has lasted this long.
static const std::int64_t OPEN_FAILURE_PATIENCE_NS = 1000000000;

enum BoardState { PRESENT, UNPLUGGED, REOPENING, AWAITED };
static const char *const STATE_NAMES[] = {"present", "unplugged", "reopening", "not yet found"};

struct Relay {
    Board board;
    int master = -1;
    CaptureWriter record;
    LinkHealth health;
    std::int64_t start = 0;
    BoardState state = PRESENT;

    Decoder decoder;
    std::vector<std::uint8_t> decoded;
    std::vector<std::uint8_t> pending;  // for the program, not yet taken by the pty
    Alignment align;                    // packets passed as they are start whole after each open

    // Whether the stream is in the form expected, since the open.
    bool formTold = false;                // said, or packets came
    long long formPackets = 0;            // the count at the open
    std::vector<std::uint8_t> formBytes;  // the first FORM_BYTES since the open, while no packet came

    // A board that waits for the host: what it asked, while it waits.
    PromptWatch prompt;
    std::string waitingFor;

    // Other programs that opened the board while it was relayed, as "name (pid N)".
    int opens = -1;                    // the watch on its node
    std::vector<std::string> atOpen;   // held it when it was opened: told then
    std::vector<std::string> sharing;  // opened it since, and told
    int openedSince = 0;               // descriptors others opened since, less those closed
    bool toldUnseen = false;           // of an opener /proc does not show this user

    // Reopening.
    std::int64_t nextLook = 0;
    int lastOpenError = 0;
    std::int64_t failingSince = -1;  // reopening has failed since then
    std::string notSame;             // why the device at the path is not the board, as last said
};

// ---- the stream's form ----------------------------------------------------------------------

// What the bytes are, when the checker can tell, and the --from that shows them.
static void tellForm(const BridgeOptions &o, const std::vector<std::uint8_t> &bytes)
{
    const Advice guess = surveyBytes(bytes.data(), bytes.size());
    const FormSpec &given = o.form.spec;
    const std::string wanted = given.form == FORM_BINARY ? "packet form" : std::string(formName(given.form)) + " form";
    if (guess.spec.form != FORM_BINARY && formSpecText(guess.spec) != formSpecText(given)) {
        const std::string option = fromOption(guess.spec);
        statusSay("the board sends bytes, but not in " + wanted + ": they are " + guess.what + "; corvane-bridge " +
                  option + " shows them");
        notifySend("Corvane: the board's stream is not in " + wanted,
                   "It sends " + guess.what + ". Start corvane-bridge " + option + " to see them.", true);
        return;
    }
    statusSay("the board sends bytes, but not in " + wanted + "; corvane-bridge --check tells what they are");
    notifySend("Corvane: the board's stream is not in " + wanted,
               "Its bytes arrive but hold no orientation reading. Run corvane-bridge --check to see what it sends.",
               true);
}

static void noticeForm(const BridgeOptions &o, Relay &r, const std::uint8_t *bytes, std::size_t n)
{
    if (r.formTold) return;
    r.formBytes.insert(r.formBytes.end(), bytes, bytes + std::min<std::size_t>(n, FORM_BYTES - r.formBytes.size()));
    if (r.health.packets > r.formPackets) r.formTold = true;  // packets come: nothing to tell
    else if (r.formBytes.size() >= FORM_BYTES) {
        r.formTold = true;
        tellForm(o, r.formBytes);
    }
}

// ---- the notifications of a board not there -------------------------------------------------

static std::string awaited(const BridgeOptions &o)
{
    return !o.device.empty() ? o.device : !o.usb.empty() ? "the board " + o.usb : "a board";
}

static void notifyWaiting(const BridgeOptions &o)
{
    notifySend("Corvane: waiting for " + awaited(o), "Plug the board in: the cube follows it as soon as it is found.");
}

static void notifyUnplugged()
{
    notifySend("Corvane: board unplugged", "Plug it back in: the cube follows it again by itself.");
}

// ---- the bytes both ways --------------------------------------------------------------------

static void writePending(Relay &r)
{
    const ssize_t w = write(r.master, r.pending.data(), r.pending.size());
    if (w > 0) r.pending.erase(r.pending.begin(), r.pending.begin() + w);
}

// ---- other programs at the board -------------------------------------------------------------

// Watches the board's node from its open on: TIOCEXCL turns away every opener but root.
static void watchBoard(Relay &r)
{
    if (r.opens >= 0) close(r.opens);
    r.opens = watchOpens(r.board.path);
    r.atOpen = holders(r.board.path);
    r.sharing.clear();
    r.openedSince = 0;
    r.toldUnseen = false;
}

// Someone opened or closed the board: the programs that hold it now and did not at the open
// are told of once, as they come, on the status line and the desktop. Another user's
// programs, root's among them, are hidden from this user in /proc: they are told of unnamed.
static void noticeOpens(Relay &r)
{
    if (!opensDrain(r.opens, r.openedSince)) return;
    r.openedSince = std::max(r.openedSince, 0);
    std::vector<std::string> now;
    for (const std::string &w : holders(r.board.path))
        if (std::find(r.atOpen.begin(), r.atOpen.end(), w) == r.atOpen.end()) now.push_back(w);
    for (const std::string &w : now) {
        if (std::find(r.sharing.begin(), r.sharing.end(), w) != r.sharing.end()) continue;
        statusSay("warning: " + r.board.path + " was opened by " + w +
                  ", which may take the board's bytes from the program or write to the board");
        notifySend("Corvane: another program opened the board",
                   w + " opened " + r.board.path + ". It may take readings from the cube: end it, or let it finish.",
                   true);
    }
    r.sharing = now;
    const bool unseen = now.empty() && r.openedSince > 0;
    if (unseen && !r.toldUnseen) {
        statusSay("warning: " + r.board.path +
                  " was opened by a program of another user (root's, say), which may take "
                  "the board's bytes from the program or write to the board");
        notifySend("Corvane: another program opened the board",
                   "A program of another user opened " + r.board.path +
                       ". It may take readings from the cube: end it, or let it finish.",
                   true);
    }
    r.toldUnseen = unseen;
}

static std::string sharedWith(const Relay &r)
{
    std::string text;
    for (const std::string &w : r.sharing) text += (text.empty() ? " | also open in " : ", ") + w;
    if (text.empty() && r.openedSince > 0) text = " | also open in another user's program";
    return text;
}

static void unplugged(Relay &r, std::int64_t now)
{
    closeBoard(r.board.fd);
    r.board.fd = -1;
    if (r.opens >= 0) close(r.opens);
    r.opens = -1;
    r.sharing.clear();
    r.state = UNPLUGGED;
    r.health.unplugs++;
    r.nextLook = now;
    statusSay("board unplugged from " + r.board.path + "; waiting for it to come back");
    notifyUnplugged();
}

// Packets for the program while it holds the line open, and for the link's health.
static void toProgram(Relay &r, const std::uint8_t *packets, std::size_t n, std::int64_t now, bool fullRead)
{
    if (fakedevLineHeld(r.master)) r.pending.insert(r.pending.end(), packets, packets + n);
    if (!r.pending.empty()) writePending(r);
    healthFeed(r.health, packets, n, now, fullRead);
}

// What the board sent.
static void fromBoard(const BridgeOptions &o, Relay &r, std::int64_t now)
{
    std::uint8_t buffer[BOARD_READ_SIZE];
    const ssize_t n = read(r.board.fd, buffer, sizeof buffer);
    if (n > 0) {
        std::size_t m = std::size_t(n);
        const std::uint8_t *packets = decodeStep(r.decoder, buffer, m, r.decoded);
        if (passedUnchanged(r.decoder)) packets = alignStep(r.align, packets, m, now);
        toProgram(r, packets, m, now, std::size_t(n) >= FULL_READ);
        recordChunk(r.record, now - r.start, buffer, size_t(n));
        promptFeed(r.prompt, buffer, std::size_t(n), now);
        r.waitingFor.clear();
        noticeForm(o, r, buffer, std::size_t(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        unplugged(r, now);
    }
}

// What the program writes goes to the board, when there is one.
static void fromProgram(Relay &r)
{
    std::uint8_t buffer[4096];
    const ssize_t n = read(r.master, buffer, sizeof buffer);
    if (n > 0 && r.board.fd >= 0 && write(r.board.fd, buffer, size_t(n)) < 0) {}
}

// ---- a board that waits for the host --------------------------------------------------------

// Once the board has printed a prompt and fallen silent: --send's answer, or the user told what
// it waits for and the option that answers it. Not at the open: the board resets then, and drops
// what comes while its bootloader runs.
static void answerPrompt(const BridgeOptions &o, Relay &r, std::int64_t now)
{
    std::string prompt;
    if (r.board.fd < 0 || !promptWaiting(r.prompt, now, prompt)) return;
    const std::string shown = escapeText(prompt, true);
    if (!o.send.empty()) {
        const bool sent = write(r.board.fd, o.send.data(), o.send.size()) == ssize_t(o.send.size());
        statusSay("the board is waiting: " + shown + (sent ? "; sent " : "; could not send ") +
                  escapeText(o.send, true));
        return;
    }
    r.waitingFor = shown;
    const std::string option = sendOption(promptAnswer(prompt));
    statusSay("the board is waiting: " + shown + "; corvane-bridge " + option + " answers it");
    notifySend("Corvane: the board is waiting: " + shown,
               "It waits for an answer from the computer. Start corvane-bridge " + option + " to send it.", true);
}

// ---- unplugging and reopening ---------------------------------------------------------------

// Where the same board is now, if it is back. A path without USB ids must lead to the same
// device as at the first open: a pseudo-terminal's number is soon another program's.
static bool findAgain(const BridgeOptions &o, Relay &r, std::string &path)
{
    const Board &b = r.board;
    if (!o.device.empty() && b.want.vendorId.empty()) {
        path = o.device;
        if (access(path.c_str(), F_OK) != 0) return false;
        std::string why;
        if (sameNode(b.first, path, why)) return true;
        if (why != r.notSame) statusSay(why);  // once for each thing that differs
        r.notSame = why;
        return false;
    }
    for (const SerialDevice &d : listUsbSerial())
        if (sameBoard(b.want, d)) {
            path = d.node;
            return true;
        }
    return false;
}

static void reopened(Relay &r, const std::string &path, std::int64_t now)
{
    Board &b = r.board;
    r.state = PRESENT;
    healthFound(r.health, now);
    b.path = path;
    r.lastOpenError = 0;
    r.failingSince = -1;
    r.notSame.clear();
    r.prompt = PromptWatch();  // the board starts again: it may ask again
    r.waitingFor.clear();
    if (b.waiting) {
        b.first = nodeIdentity(b.path);
        statusSay("board found at " + b.path + "; relaying it to " + SERIAL_PORT_PATH);
        notifySend("Corvane: board connected", boardName(b.want, b.path));
    } else {
        statusSay("board back at " + b.path + "; relaying again");
        notifySend("Corvane: board back", boardName(b.want, b.path));
    }
    statusText(otherHolders(b.path));
    watchBoard(r);
    b.waiting = false;
    r.formTold = false;
    r.formPackets = r.health.packets;
    r.formBytes.clear();
    decodeCut(r.decoder);  // a line or packet cut by the unplug is not finished by the next
    alignStart(r.align);
}

// While the board is gone: looks for it, opens it when it is back, and explains an open
// failure that lasts.
static void lookForBoard(const BridgeOptions &o, Relay &r, std::int64_t now)
{
    r.nextLook = now + LOOK_AGAIN_NS;
    Board &b = r.board;
    std::string again;
    const bool found = b.waiting ? findWaitedBoard(o.device, o.usb, b.want, again) : findAgain(o, r, again);
    if (!found) {
        r.state = b.waiting ? AWAITED : UNPLUGGED;
        if (r.lastOpenError != 0) {
            // The open failure told is over: the board is gone, and so is the reason.
            r.lastOpenError = 0;
            r.failingSince = -1;
            if (b.waiting) notifyWaiting(o);
            else notifyUnplugged();
        }
        return;
    }
    r.state = REOPENING;
    b.fd = openBoard(again, o.baud);
    if (b.fd >= 0) {
        reopened(r, again, now);
    } else if (errno != ENOENT) {
        const int openError = errno;
        if (r.failingSince < 0) r.failingSince = now;
        if (openError != r.lastOpenError && now - r.failingSince >= OPEN_FAILURE_PATIENCE_NS) {
            r.lastOpenError = openError;
            const std::string why = explainOpenFailure(again, openError);
            statusText("corvane-bridge: " + why);
            notifyProblem(why);
        }
    }
}

// ---- the loop -------------------------------------------------------------------------------

static void announce(const BridgeOptions &o, const Board &b)
{
    if (b.waiting) {
        statusSay("waiting for " + awaited(o) + "; " + o.command[0] + " runs meanwhile");
        // A board there that could not be opened has its reason on screen already: it stays.
        if (b.startError == 0) notifyWaiting(o);
    } else {
        statusSay("relaying " + b.path + " to " + SERIAL_PORT_PATH + " for " + o.command[0]);
        notifySend("Corvane: board connected", boardName(b.want, b.path));
    }
}

static std::string decoding(const Relay &r, const char *separator)
{
    return passedUnchanged(r.decoder) ? "" : separator + decoderStatus(r.decoder);
}

// Relays until the command ends; passes on the signals that come meanwhile.
static void relay(const BridgeOptions &o, Relay &r, pid_t child)
{
    const int monitor = monitorOpen();
    r.start = nowNs();
    if (!r.board.waiting) healthFound(r.health, r.start);
    r.health.limit = lineLimit(o.baud);
    std::int64_t nextStatus = r.start + STATUS_PERIOD_NS;
    r.state = r.board.waiting ? AWAITED : PRESENT;
    r.lastOpenError = r.board.startError;
    startDecoder(r.decoder, o);
    announce(o, r.board);
    if (r.board.fd >= 0) {
        watchBoard(r);
        alignStart(r.align);
    }

    while (!g_childExited) {
        if (g_signal) {
            kill(child, g_signal);
            g_signal = 0;
        }
        pollfd fds[5];
        int nfds = 0;
        fds[nfds++] = {r.master, short(POLLIN | (r.pending.empty() ? 0 : POLLOUT)), 0};
        const int boardAt = r.board.fd >= 0 ? nfds : -1;
        if (r.board.fd >= 0) fds[nfds++] = {r.board.fd, short(r.pending.size() < PENDING_LIMIT ? POLLIN : 0), 0};
        const int monitorAt = monitor >= 0 ? nfds : -1;
        if (monitor >= 0) fds[nfds++] = {monitor, POLLIN, 0};
        const int opensAt = r.opens >= 0 ? nfds : -1;
        if (r.opens >= 0) fds[nfds++] = {r.opens, POLLIN, 0};
        const int statusAt = statusWaitingFd() >= 0 ? nfds : -1;
        if (statusAt >= 0) fds[nfds++] = {statusWaitingFd(), POLLOUT, 0};
        std::int64_t now = nowNs();
        std::int64_t wake = nextStatus;
        if (r.state != PRESENT) wake = std::min(wake, r.nextLook);
        else wake = std::min(wake, alignDeadline(r.align));
        poll(fds, nfds_t(nfds), int(std::max<std::int64_t>(0, wake - now) / 1000000) + 1);
        now = nowNs();

        if (boardAt >= 0 && fds[boardAt].revents) fromBoard(o, r, now);
        if (r.state == PRESENT && now >= alignDeadline(r.align)) {
            std::size_t n;
            const std::uint8_t *packets = alignQuiet(r.align, now, n);
            if (n > 0) toProgram(r, packets, n, now, false);
        }
        if (fds[0].revents & POLLOUT && !r.pending.empty()) writePending(r);
        if (fds[0].revents & POLLIN) fromProgram(r);
        if (!fakedevLineHeld(r.master)) r.pending.clear();  // the port closed: a real line keeps nothing
        if (statusAt >= 0 && fds[statusAt].revents) statusFlush();

        if (opensAt >= 0 && fds[opensAt].revents) noticeOpens(r);
        if (monitorAt >= 0 && fds[monitorAt].revents && monitorDrain()) r.nextLook = now;
        if (r.state != PRESENT && now >= r.nextLook) lookForBoard(o, r, now);
        if (r.state == PRESENT) answerPrompt(o, r, now);
        if (now >= nextStatus) {
            statusShow(healthStatus(r.health, STATE_NAMES[r.state], now) + decoding(r, " | ") + sharedWith(r) +
                       (r.waitingFor.empty() ? "" : " | the board is waiting: " + r.waitingFor));
            nextStatus += STATUS_PERIOD_NS;
            if (nextStatus <= now) nextStatus = now + STATUS_PERIOD_NS;
        }
    }
    const bool recorded = captureWriterClose(r.record);
    statusSay("summary: " + healthSummary(r.health, nowNs()) + decoding(r, "; ") +
              (recorded ? "" : "; recording failed: " + r.record.failure));
}

int runRelay(BridgeOptions &o, Board &board)
{
    Relay r;
    r.board = board;
    // The line the command will find at /dev/ttyACM1.
    std::string slave, error;
    r.master = fakedevOpenPty(slave, error);
    if (r.master < 0) {
        statusSay(error);
        return 1;
    }
    fcntl(r.master, F_SETFL, fcntl(r.master, F_GETFL) | O_NONBLOCK);

    const pid_t child = launchCommand(o, slave);
    if (child < 0) return 1;
    releaseOutput();  // the command's now: its reader sees the end with it
    const bool recording = startRecord(o, r.record);
    if (!recording) kill(child, SIGTERM);  // a run that cannot be recorded is no run

    relay(o, r, child);
    int status = waitCommand(child, error);
    if (status < 0) status = 1;
    if (r.board.fd >= 0) closeBoard(r.board.fd);
    fakedevHangUp(r.master);
    return !recording || (status == 0 && !r.record.failure.empty()) ? 1 : status;
}
