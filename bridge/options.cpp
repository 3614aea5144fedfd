// corvane-bridge's options and their ranges.

#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "device.h"
#include "numbers.h"
#include "prompt.h"

static const char *const USAGE_HEAD =
    "Usage: corvane-bridge [options] [-- command [args...]]\n"
    "   or: corvane-bridge --check [--seconds N] [options] [CAPTURE]\n"
    "\n"
    "Opens the board's serial device (115200 baud 8N1, raw), makes a pseudo-terminal appear at\n"
    "/dev/ttyACM1 in a private mount namespace and runs the command there (default:\n"
    "corvane-control), relaying the board's bytes unchanged, or with --from each reading of\n"
    "another form as one packet. The host's /dev is not touched.\n"
    "When the board is unplugged the line stays open and quiet; when the same board comes\n"
    "back the stream resumes by itself. Link health goes to standard error twice a second;\n"
    "when standard error does not take it (a full pipe, a terminal held with Ctrl-S) it waits\n"
    "or is dropped, and the relay goes on.\n"
    "\n"
    "Which board (default: the only USB serial device present):\n"
    "  --device PATH        any serial device: /dev/ttyUSB0, /dev/serial/by-id/...; a device\n"
    "                       without USB ids is taken back only as the same device, held by no\n"
    "                       other program than at the first open\n"
    "  --usb VID:PID[:SERIAL]  the USB device with these ids (hexadecimal)\n"
    "  --list               list the USB serial devices present and exit\n"
    "  --wait               start the command at once, on a quiet line, and relay from the\n"
    "                       moment the board appears (the first USB serial device, or the one\n"
    "                       --device or --usb names), as after a replug\n"
    "\n"
    "What the board sends:\n";
static const char *const USAGE_LINE =
    "  --baud N             the line's speed (default 115200): a sketch's Serial.begin(N)\n"
    "  --send TEXT          answer a board that waits for the host (\"Send any character to\n"
    "                       begin\"): TEXT, with \\n \\r \\t \\\\ and \\xHH, is sent each time it has\n"
    "                       printed a prompt and fallen silent for a second, not at the open,\n"
    "                       while it resets and drops what comes\n";
static const char *const USAGE_TAIL =
    "  --remap W,X,Y,Z      send each reading's components in this order and sign (a\n"
    "                       rotation: an even number of swaps and sign changes), e.g.\n"
    "                       w,x,z,-y for a sensor whose world has +Z up\n"
    "\n"
    "Telling, recording and checking:\n"
    "  --notify             tell of the board found, unplugged and back, of open failures and\n"
    "                       of a stream not in packet form in desktop notifications as well\n"
    "                       (the default when standard error is not a terminal)\n"
    "  --no-notify          standard error only\n"
    "  --record FILE        write every chunk read from the board, with its time, to FILE, and\n"
    "                       the --from form with them; it is made once the command runs, and\n"
    "                       an existing FILE is left alone\n"
    "  --force              let --record replace an existing FILE\n"
    "  --check              read the board (or the capture CAPTURE, or corvane-control's console\n"
    "                       output) without running anything, and report what is wrong with\n"
    "                       the stream; exit status 0 when clean, 1 with findings. A stream\n"
    "                       in another form is named, with the --from that shows it; with\n"
    "                       --from, the readings decoded are checked\n"
    "  --seconds N          how long --check reads a board, from 0 to 86400 (default 5)\n"
    "  -h, --help           this text\n"
    "\n"
    "The default command runs in a working directory that holds the cube's picture: the current\n"
    "one when zozuvivuzura.png is there, else $XDG_DATA_HOME/corvane (~/.local/share/corvane,\n"
    "the home from the password database when HOME is unset), which must be the user's own and\n"
    "writable by nobody else; the picture is copied there and imgui.ini kept.\n"
    "\n"
    "Exit status: the command's, or 1 when it succeeded but --record could not write (the file\n"
    "then holds every record before, whole) or when FILE could not be made (the command is then\n"
    "stopped); 1 when the board or a capture cannot be opened; 2 for\n"
    "a usage error, a FILE --record would replace, or when several boards are present and none\n"
    "was chosen.\n";

const std::string &bridgeUsage()
{
    static const std::string usage = USAGE_HEAD + formOptionsUsage() + USAGE_LINE + USAGE_TAIL;
    return usage;
}

static bool laterCheck(int from, int argc, char **argv)
{
    for (int i = from; i < argc && std::string(argv[i]) != "--"; i++)
        if (std::string(argv[i]) == "--check") return true;
    return false;
}

bool bridgeParseArgs(int argc, char **argv, BridgeOptions &o, std::string &error)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg.empty() || arg[0] != '-') {
            // With --check anywhere before "--", an operand is the capture; else the command starts.
            if (o.check || laterCheck(i + 1, argc, argv)) {
                if (!o.capture.empty()) {
                    error = "--check reads one capture, not '" + o.capture + "' and '" + arg + "'";
                    return false;
                }
                o.capture = arg;
                continue;
            }
            o.command.assign(argv + i, argv + argc);
            break;
        }
        if (arg == "-h" || arg == "--help") o.help = true;
        else if (arg == "--check") o.check = true;
        else if (arg == "--list") o.list = true;
        else if (arg == "--force") o.force = true;
        else if (arg == "--wait") o.wait = true;
        else if (arg == "--notify" || arg == "--no-notify") o.notify = arg == "--notify";
        else if (arg == "--device" || arg == "--usb" || arg == "--record" || arg == "--seconds" || isFormOption(arg) ||
                 arg == "--remap" || arg == "--baud" || arg == "--send") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0' || std::string(argv[i + 1]) == "--") {
                error = arg + " needs a value";
                return false;
            }
            const std::string value = argv[++i];
            if (arg == "--device") o.device = value;
            else if (arg == "--usb") o.usb = value;
            else if (arg == "--record") o.record = value;
            else if (arg == "--baud") {
                char *end = nullptr;
                errno = 0;
                const unsigned long baud = std::strtoul(value.c_str(), &end, 10);
                if (*end != '\0' || errno != 0 || !std::isdigit(static_cast<unsigned char>(value[0])) ||
                    !isLineSpeed(baud)) {
                    error =
                        "--baud needs a serial line's speed (9600, 19200, 38400, 57600, 115200, 230400, ...), not '" +
                        value + "'";
                    return false;
                }
                o.baud = baud;
            } else if (arg == "--send") {
                if (!parseSendText(value, o.send)) {
                    error =
                        "--send needs some text, with \\n, \\r, \\t, \\\\ or \\xHH for what cannot be typed, not '" +
                        value + "'";
                    return false;
                }
            } else if (isFormOption(arg)) {
                if (!takeFormOption(arg, value, o.form, error)) return false;
            } else if (arg == "--remap") {
                if (!parseRemap(value, o.remap)) {
                    error = "--remap needs w, x, y and z once each, comma-separated, each with an optional sign "
                            "(w,x,z,-y), not '" +
                            value + "'";
                    return false;
                }
                std::string rotation;
                if (!remapIsRotation(o.remap, rotation)) {
                    error = "--remap " + value +
                            " is no rotation: it would show each turn reversed, as its inverse "
                            "(a swap or a sign change too many); " +
                            rotation + " is a rotation";
                    return false;
                }
                o.remapped = true;
            } else if (!parseNumberIn(value, 0, CHECK_SECONDS_MAX, o.seconds)) {
                error =
                    "--seconds needs a number of seconds " + rangeText(0, CHECK_SECONDS_MAX) + ", not '" + value + "'";
                return false;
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
    if (o.check && !o.command.empty()) {
        error = "--check runs no command: '" + o.command[0] + "' is left over";
        return false;
    }
    if (!formOptionsDone(o.form, error)) return false;
    if (o.force && o.record.empty()) {
        error = "--force goes with --record FILE";
        return false;
    }
    return true;
}
