// The board emulator's command line, and the --raw or --replay input it names, opened and
// checked before the command starts.

#include "emulator_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "numbers.h"
#include "text.h"

const std::string &emulatorUsage()
{
    static const std::string usage =
        std::string("Usage: board_emulator [options] [-- command [args...]]\n"
                    "\n"
                    "Makes a pseudo-terminal appear at /dev/ttyACM1 inside a private mount namespace, runs\n"
                    "the command there (default: the corvane-control that came with it, in the current\n"
                    "folder when it holds the cube's picture, else in $XDG_DATA_HOME/corvane) and streams\n"
                    "orientation packets into the line until the command ends. Exits with the command's\n"
                    "exit status.\n"
                    "\n"
                    "What is sent (default: a slow tumble about a tilted axis):\n"
                    "  --fixed W,X,Y,Z      one fixed quaternion\n"
                    "  --sequence           packet k carries w = k (x = y = z = 0), to match console lines\n"
                    "  --raw FILE           bytes of FILE (- for standard input), 19 per packet slot\n"
                    "  --replay FILE        a capture of corvane-bridge --record at its recorded timing, or\n"
                    "                       corvane-control's console output, one packet per reading line\n"
                    "                       at --rate\n"
                    "  --speed X            replay X times as fast as recorded, from 0.001 to 1000 (default 1)\n"
                    "  --from FORM          the capture's board sent another form than our packets, as\n"
                    "                       corvane-bridge --from names them (") +
        formList() +
        "): each\n"
        "                       reading goes out as a packet; default: the form the capture\n"
        "                       was recorded with\n"
        "  --order ORDER        with --from text: wxyz (the default) or xyzw\n"
        "  --angles CONVENTION  with --from ypr, and --line TEMPLATE: as corvane-bridge takes them\n"
        "\n"
        "Pacing and amount:\n"
        "  --rate N             packets per second, from 0.01 to 1000000 (default 100)\n"
        "  --burst              as fast as the line takes\n"
        "  --burst-after N      paced for N packets, then as fast as the line takes\n"
        "  --count N            stop after N packets and leave the line open\n"
        "  --timestamps FILE    write 'k ns' per packet: CLOCK_MONOTONIC after its last byte\n"
        "\n"
        "Faults, each on every Nth packet (1: every packet):\n"
        "  --junk N             24 bytes without a start byte before the packet\n"
        "  --stray N            1 to 3 stray bytes before the packet\n"
        "  --false-start N      a start byte whose byte 18 places on is no end byte\n"
        "  --split N            the packet in 3 writes, 2 ms apart\n"
        "  --nan N              x is NaN\n"
        "  --inf N              y is +inf and z is -inf\n"
        "  --unplug-after N     hang up the line after N packets (the device disappears)\n"
        "\n"
        "The stream starts when the command first opens the line. While it has the line closed\n"
        "(after Disconnect), what the board sends is lost, as with a real device.\n"
        "\n"
        "A --raw or --replay input that cannot be read (missing, a directory, empty, or no capture\n"
        "or console output; a capture of an unknown form, or one that holds no reading decoded as\n"
        "its form or --from) is refused before the command starts, with exit status 1.\n"
        "\n"
        "  -h, --help           this text\n";
    return usage;
}

static bool parseNumber(const std::string &text, long long &value, long long min)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min) return false;
    value = v;
    return true;
}

static bool parseQuaternionList(const std::string &text, float q[4])
{
    const char *p = text.c_str();
    for (int i = 0; i < 4; i++) {
        char *end = nullptr;
        errno = 0;
        float v = std::strtof(p, &end);
        if (end == p || errno != 0) return false;
        q[i] = v;
        p = end;
        if (i < 3) {
            if (*p != ',') return false;
            p++;
        }
    }
    return *p == '\0';
}

bool emulatorParseArgs(int argc, char **argv, EmulatorOptions &options, std::string &error)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            options.command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg.empty() || arg[0] != '-') {
            error = "'" + arg + "' is no option: a command to run goes after --";
            return false;
        }

        std::string name = arg, value;
        bool inlineValue = false;
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }

        if (name == "-h" || name == "--help") {
            options.help = true;
            continue;
        }
        if (name == "--burst" || name == "--sequence") {
            if (inlineValue) {
                error = name + " takes no value";
                return false;
            }
            if (name == "--burst") options.burst = true;
            else options.motion = EMULATOR_SEQUENCE;
            continue;
        }

        if (!inlineValue) {
            if (i + 1 >= argc || std::string(argv[i + 1]) == "--") {
                error = name + " needs a value";
                return false;
            }
            value = argv[++i];
        }

        long long n = 0;
        int *every = nullptr;
        if (name == "--junk") every = &options.junkEvery;
        else if (name == "--stray") every = &options.strayEvery;
        else if (name == "--false-start") every = &options.falseStartEvery;
        else if (name == "--split") every = &options.splitEvery;
        else if (name == "--nan") every = &options.nanEvery;
        else if (name == "--inf") every = &options.infEvery;

        if (every) {
            if (!parseNumber(value, n, 1) || n > std::numeric_limits<int>::max()) {
                error = name + " needs a whole number of at least 1, not '" + value + "'";
                return false;
            }
            *every = int(n);
        } else if (name == "--rate") {
            if (!parseNumberIn(value, EMULATOR_RATE_MIN, EMULATOR_RATE_MAX, options.rate)) {
                error = "--rate needs a number of packets per second " +
                        rangeText(EMULATOR_RATE_MIN, EMULATOR_RATE_MAX) + ", not '" + value + "'";
                return false;
            }
        } else if (name == "--count" || name == "--unplug-after" || name == "--burst-after") {
            if (!parseNumber(value, n, 0)) {
                error = name + " needs a whole number, not '" + value + "'";
                return false;
            }
            if (name == "--count") options.count = n;
            else if (name == "--unplug-after") options.unplugAfter = n;
            else options.burstAfter = n;
        } else if (name == "--fixed") {
            if (!parseQuaternionList(value, options.fixed)) {
                error = "--fixed needs four numbers W,X,Y,Z, not '" + value + "'";
                return false;
            }
            options.motion = EMULATOR_FIXED;
        } else if (name == "--raw") {
            if (value.empty()) {
                error = "--raw needs a file name or -";
                return false;
            }
            options.rawPath = value;
            options.motion = EMULATOR_RAW;
        } else if (name == "--replay") {
            if (value.empty()) {
                error = "--replay needs a file name";
                return false;
            }
            options.replayPath = value;
            options.motion = EMULATOR_REPLAY;
        } else if (name == "--speed") {
            if (!parseNumberIn(value, EMULATOR_SPEED_MIN, EMULATOR_SPEED_MAX, options.speed)) {
                error = "--speed needs a factor " + rangeText(EMULATOR_SPEED_MIN, EMULATOR_SPEED_MAX) + ", not '" +
                        value + "'";
                return false;
            }
        } else if (isFormOption(name)) {
            if (!takeFormOption(name, value, options.form, error)) return false;
        } else if (name == "--timestamps") {
            if (value.empty()) {
                error = "--timestamps needs a file name";
                return false;
            }
            options.timestampsPath = value;
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    return formOptionsDone(options.form, error);
}

// Whether a capture read as spec holds a reading: looked at up to the first one before the
// command starts, so that a capture read as the wrong form is refused rather than played as
// silence. why tells what the decoder made of it when it holds none.
static bool holdsAReading(const std::string &path, const FormSpec &spec, std::string &why)
{
    CaptureReader reader;
    if (!captureOpen(reader, path, 100, why)) return false;
    Decoder d;
    decoderStart(d, spec);
    CaptureChunk chunk;
    std::string note;
    std::vector<std::uint8_t> out;
    while (d.readings == 0 && captureNext(reader, chunk, note, why) > 0) {
        decodeFeed(d, chunk.bytes.data(), chunk.bytes.size(), out);
        out.clear();
    }
    captureClose(reader);
    if (d.readings == 0) decodeFinish(d, out);
    if (d.readings > 0) return true;
    if (why.empty()) why = "0 readings decoded (" + decoderStatus(d) + ")";
    return false;
}

bool emulatorOpenInput(const EmulatorOptions &options, EmulatorInput &input, std::string &error)
{
    input = EmulatorInput();
    if (options.motion == EMULATOR_RAW) {
        input.raw =
            options.rawPath == "-" ? STDIN_FILENO : open(options.rawPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (input.raw < 0 || fstat(input.raw, &st) != 0)
            error = "cannot open " + options.rawPath + ": " + std::strerror(errno);
        else if (S_ISDIR(st.st_mode)) error = options.rawPath + " is a directory, not raw input";
        else if (S_ISREG(st.st_mode) && st.st_size == 0) error = options.rawPath + " is empty";
    } else if (options.motion == EMULATOR_REPLAY) {
        std::string note;
        if (captureOpen(input.replay, options.replayPath, options.rate, error)) {
            const int got = captureNext(input.replay, input.next, note, error);
            input.more = got > 0;
            if (got == 0) error = options.replayPath + " holds no record to replay" + (note.empty() ? "" : ": " + note);
            FormSpec spec = options.form.spec;
            const std::string recorded = input.replay.form;
            if (input.replay.console && options.form.fromGiven && spec.form != FORM_BINARY)
                error = options.replayPath +
                        " is console output, whose readings are packets already: --from is for captures";
            else if (!options.form.fromGiven && !parseFormSpec(recorded, spec))
                error = options.replayPath + " holds a stream of the form " + escapeText(recorded, true) +
                        ", which is not known here";
            std::string why;
            if (error.empty() && !input.replay.console && spec.form != FORM_BINARY &&
                !holdsAReading(options.replayPath, spec, why))
                error = options.replayPath + " read with " + fromOption(spec) + ": " + why +
                        (formSpecText(spec) != recorded ? "; it was recorded as " + escapeText(recorded, true) : "");
            decoderStart(input.decoder, spec);
        }
    }
    if (error.empty()) return true;
    emulatorCloseInput(input);
    return false;
}

void emulatorCloseInput(EmulatorInput &input)
{
    if (input.raw > STDIN_FILENO) close(input.raw);
    input.raw = -1;
    captureClose(input.replay);
    input.more = false;
}
