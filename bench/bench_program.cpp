// End-to-end measurements of corvane-control and of the peers a user might pick instead: the
// real programs, each in its own Xvfb, the board a pseudo-terminal at /dev/ttyACM1 fed by the
// emulator's stream from a thread of this program. Each sub-command prints its figures as
// "name value" lines on standard output, which bench_table puts beside their targets.
// Progress and problems go to standard error.
//
//   bench_program rate    --seconds S [--search 0|1]   highest lossless rate (burst, then paced)
//                 [--reader control|c|python]          corvane-control, or a peer reader
//   bench_program latency --rate R --packets N         wire to console line
//                 [--reader control|c|python]          a peer reader runs beside corvane-spin
//                 [--inprocess 1]                      the acquisition thread alone, no window
//                 [--dump FILE]                        k, write and arrival times of each packet
//   bench_program screen  --changes N                  wire to the first frame that shows it
//   bench_program cpu     --seconds S [--control PATH] CPU time next to corvane-spin's, and the
//                                                      acquisition thread's next to the C reader's
//   bench_program memory  --seconds S --baseline B --input paced|random|quiet [--rate R] [--control PATH]
//                 [--samples FILE]                     VmRSS each second
//   bench_program cycles  --count N                    Connect and Disconnect through the panel
//   bench_program join    --count N                    reader_stop in-process, while streaming
//   bench_program binding --seconds S [--shots DIR]    the panel on our binding and on Dear ImGui's
//                                                      official GLFW + OpenGL3 backends, CPU per frame
//
// Exits non-zero only when it could not measure.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "lines.h"
#include "program.h"

namespace {

//----------------------------------------------------------------------------------
// Command line
//----------------------------------------------------------------------------------
int usage()
{
    std::fputs(
        "usage: bench_program rate|latency|screen|cpu|memory|cycles|join|binding [--seconds S] [--rate R] "
        "[--packets N] [--inprocess 1] [--dump FILE] [--changes N] [--count N] [--baseline B] "
        "[--input paced|random|quiet] [--samples FILE] [--search 0|1] [--control PATH] [--reader control|c|python] "
        "[--shots DIR]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> option;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return usage();
        option[argv[i] + 2] = argv[i + 1];
    }
    if (argc % 2) return usage();
    auto number = [&](const char *name, double fallback) {
        return option.count(name) ? std::strtod(option[name].c_str(), nullptr) : fallback;
    };
    auto text = [&](const char *name, const std::string &fallback) {
        return option.count(name) ? option[name] : fallback;
    };

    if (!enterPrivateLines()) return 1;  // while this is the only thread
    if (command == "rate")
        return commandRate(number("seconds", 5), number("search", 1) != 0, text("reader", "control"));
    if (command == "latency" && number("inprocess", 0) != 0)
        return commandLatencyInProcess(number("rate", LINE_RATE), (long long)number("packets", 5000));
    if (command == "latency")
        return commandLatency(number("rate", LINE_RATE), (long long)number("packets", 5000), text("dump", ""),
                              text("reader", "control"));
    if (command == "screen") return commandScreen(int(number("changes", 150)));
    // --control: another build of the program, to see what a change would cost.
    if (command == "cpu") return commandCpu(number("seconds", 20), text("control", CORVANE_CONTROL));
    if (command == "memory")
        return commandMemory(number("seconds", 60), number("baseline", 10), text("input", "paced"),
                             number("rate", LINE_RATE), text("samples", ""), text("control", CORVANE_CONTROL));
    if (command == "cycles") return commandCycles(int(number("count", 1000)));
    if (command == "join") return commandJoin(int(number("count", 1000)));
    if (command == "binding") return commandBinding(number("seconds", 10), text("shots", ""));
    return usage();
}
