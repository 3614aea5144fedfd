// Which board corvane-bridge shows, and its first open.

#include "board.h"

#include <cerrno>
#include <vector>

#include "notify.h"
#include "status.h"

std::string boardName(const SerialDevice &board, const std::string &path)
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

int openChosenBoard(const BridgeOptions &o, Board &board)
{
    // With --wait and no board yet the command starts at once, on a quiet line.
    board.waiting = o.wait && !o.check && !waitedBoardPresent(o.device, o.usb);
    if (!board.waiting) {
        if (int status = chooseBoard(o, board.want, board.path)) {
            notifyNoBoard(status, o);
            return status;
        }
        board.fd = openBoard(board.path, o.baud);
    }
    if (board.fd < 0 && !board.waiting) {
        const int openError = board.startError = errno;
        const std::string why = explainOpenFailure(board.path, openError);
        statusText("corvane-bridge: " + why);
        notifyProblem(why);
        if (!o.wait) return 1;
        board.waiting = true;  // and tried again, as after a replug
    }
    if (board.fd >= 0) {
        board.first = nodeIdentity(board.path);
        statusText(otherHolders(board.path));
    }
    return 0;
}
