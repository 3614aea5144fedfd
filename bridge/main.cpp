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
//
// This file is the outline. The options are in options.cpp, the board's choice and first open
// in board.cpp, the device and its tty in device.cpp, the relay with its unplug and reopen
// policy in relay.cpp, the command's start in launch.cpp, --check in check_run.cpp.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "check_run.h"
#include "command.h"
#include "device.h"
#include "notify.h"
#include "options.h"
#include "output.h"
#include "relay.h"
#include "status.h"
#include "stream.h"

// Standard output kept from the codec, standard error without waits, and the signals caught.
static void setUp()
{
    detachCodecOutput();
    statusOpen();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);  // a file size limit is a failed write, like a full disk
    catchSignals();
}

static int list()
{
    const std::vector<SerialDevice> present = listUsbSerial();
    writeOut(present.empty() ? "no USB serial device is present\n" : deviceTable(present));
    return 0;
}

// --record refuses an existing file unless --force is given.
static bool recordAllowed(const BridgeOptions &o)
{
    struct stat st;
    if (o.record.empty() || o.force || lstat(o.record.c_str(), &st) != 0) return true;
    statusSay("--record: " + o.record + " already exists; give --force to replace it");
    return false;
}

static int check(const BridgeOptions &o, Board &board)
{
    CaptureWriter record;
    if (!startRecord(o, record)) return 1;
    const int status = checkBoard(board, o, record);
    closeBoard(board.fd);
    return status;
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
        std::fputs(bridgeUsage().c_str(), stdout);
        return 0;
    }
    setUp();
    if (o.list) return leave(list());
    if (o.check && !o.capture.empty()) return leave(checkCapture(o.capture, o));
    if (!recordAllowed(o)) return leave(2);

    if (!o.check) notifyEnable(o.notify > 0 || (o.notify < 0 && !isatty(STDERR_FILENO)));
    Board board;
    if (int status = openChosenBoard(o, board)) return leave(status);
    return leave(o.check ? check(o, board) : runRelay(o, board));
}
