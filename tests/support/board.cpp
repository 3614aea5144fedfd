#include "board.h"

#include <fcntl.h>
#include <termios.h>
#include <filesystem>
#include <unistd.h>
#include <time.h>

#include "emulator_options.h"
#include "fakedev.h"

int plugBoard(std::string &why, const char *path)
{
    fakedevRemove(path, why);
    const int master = fakedevCreatePty(path, why);
    if (master >= 0) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

bool waitForPortSettings(int master, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 2) {
        bool open = false;
        std::error_code ignored;
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ignored))
            open = open || std::filesystem::read_symlink(fd.path(), ignored) == SERIAL_PORT_PATH;
        termios t;
        if (open && tcgetattr(master, &t) == 0 && t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == 5) {
            usleep(50000);
            return true;
        }
        usleep(2000);
    }
    return false;
}

// emulatorStream asks a plain function whether to stop: each writer thread names its stream here.
static thread_local BoardStream *current_stream = nullptr;

static bool streamShouldStop()
{
    const std::int64_t deadline = current_stream->deadline.load(std::memory_order_relaxed);
    return current_stream->stop.load(std::memory_order_relaxed) || (deadline && nowNs() >= deadline);
}

void startStream(BoardStream &stream, int master, double seconds)
{
    stream.stop = false;
    stream.started = nowNs();
    stream.deadline = seconds > 0 ? stream.started + std::int64_t(seconds * 1e9) : 0;
    if (stream.keepTimes && stream.options.count > 0) stream.sent.reserve(std::size_t(stream.options.count));
    stream.thread = std::thread([&stream, master] {
        current_stream = &stream;
        // A --raw or --replay input is opened here, as the tool opens it before its stream.
        EmulatorInput input;
        EmulatorOptions options = stream.options;
        options.input = &input;
        stream.count = emulatorOpenInput(stream.options, input, stream.error)
                           ? emulatorStream(master, options, stream.keepTimes ? &stream.sent : nullptr,
                                            streamShouldStop, stream.error)
                           : 0;
        emulatorCloseInput(input);
        timespec cpu;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        stream.cpuSeconds = double(cpu.tv_sec) + double(cpu.tv_nsec) / 1e9;
    });
}

void joinStream(BoardStream &stream)
{
    if (stream.thread.joinable()) stream.thread.join();
    stream.deadline = 0;
}

void stopStream(BoardStream &stream)
{
    stream.stop = true;
    joinStream(stream);
}
