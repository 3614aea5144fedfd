// board_emulator: stands in for the board. Puts a pseudo-terminal at /dev/ttyACM1 in a private
// mount namespace, runs the program there and streams orientation packets into the line.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "command.h"
#include "emulator.h"
#include "emulator_options.h"
#include "fakedev.h"
#include "serialcomm.h"
#include "workdir.h"

static bool shouldStop()
{
    return g_childExited || g_signal;
}

static void tell(const std::string &note)
{
    std::fprintf(stderr, "board_emulator: %s\n", note.c_str());
}

static bool writeTimestamps(const std::string &path, const std::vector<std::int64_t> &times)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (size_t k = 0; k < times.size(); k++) std::fprintf(f, "%zu %lld\n", k, (long long)times[k]);
    return std::fclose(f) == 0;
}

// The private /dev with the line at /dev/ttyACM1: its master, or -1 once said why. Before any
// thread exists: a user namespace cannot be entered later.
static int makeLine()
{
    std::string error;
    if (!fakedevEnter(error)) {
        std::fprintf(stderr, "board_emulator: cannot make a private /dev: %s\n", error.c_str());
        return -1;
    }
    const int master = fakedevCreatePty(SERIAL_PORT_PATH, error);
    if (master < 0) {
        std::fprintf(stderr, "board_emulator: cannot put a line at %s: %s\n", SERIAL_PORT_PATH, error.c_str());
        return -1;
    }
    // Never block on a full line: the command may end while we wait.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

// Like a real unplug: the device node goes away and the line hangs up. The node goes first so
// that a program seeing the hang-up never finds a dead node to reopen.
static void unplug(int master)
{
    std::string why;
    fakedevRemove(SERIAL_PORT_PATH, why);
    fakedevHangUp(master);
}

int main(int argc, char **argv)
{
    guardStandardDescriptors();  // before any open: an input or the line must not become descriptor 1 or 2
    EmulatorOptions options;
    std::string error;
    if (!emulatorParseArgs(argc, argv, options, error)) {
        std::fprintf(stderr, "board_emulator: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(emulatorUsage().c_str(), stdout);
        return 0;
    }
    // The input is read and checked before anything runs: a command fed nothing helps nobody.
    EmulatorInput input;
    if (!emulatorOpenInput(options, input, error)) {
        std::fprintf(stderr, "board_emulator: %s\n", error.c_str());
        return 1;
    }
    // The default command's folder, chosen as the user is, before the namespace makes us root.
    Workdir workdir;
    if (options.command.empty()) {
        options.command.push_back(defaultCommand());
        workdir = defaultWorkdir(error);
        if (!error.empty()) tell(error);
        if (workdir.path.empty()) return 1;
    }
    options.input = &input;
    options.tell = tell;
    int master = makeLine();
    if (master < 0) return 1;
    options.lineHeld = fakedevLineHeld;

    catchSignals();  // a signal cuts a sleep short, so the stream can stop
    catchChildExit();
    const pid_t child = startCommand(
        options.command,
        [&]() -> std::string {
            if (workdir.fd >= 0 && fchdir(workdir.fd) != 0)
                return "cannot enter " + workdir.path + ": " + std::strerror(errno) + "\n";
            return "";
        },
        error);
    if (child < 0) {
        std::fprintf(stderr, "board_emulator: %s", error.c_str());
        return 127;  // as a shell tells a command it could not run
    }

    std::vector<std::int64_t> times;
    error.clear();
    const long long sent =
        emulatorStream(master, options, options.timestampsPath.empty() ? nullptr : &times, shouldStop, error);
    if (!error.empty()) std::fprintf(stderr, "board_emulator: %s\n", error.c_str());
    if (options.unplugAfter >= 0 && sent == options.unplugAfter && !shouldStop()) {
        unplug(master);
        master = -1;
    }
    if (!options.timestampsPath.empty() && !writeTimestamps(options.timestampsPath, times))
        std::fprintf(stderr, "board_emulator: cannot write %s: %s\n", options.timestampsPath.c_str(),
                     std::strerror(errno));

    const int status = waitCommand(child, error);
    if (status < 0) {
        std::fprintf(stderr, "board_emulator: %s\n", error.c_str());
        return 1;
    }
    if (master >= 0) fakedevHangUp(master);
    return status;
}
