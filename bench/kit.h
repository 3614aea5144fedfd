// What every bench program shares: its figures on standard output, its notes on standard error,
// the line's rate, and the children it starts.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "packet.h"

// 8N1 at 115200 baud: 11,520 bytes a second, so at most this many packets (606 of 19 bytes).
constexpr double LINE_RATE = 115200.0 / 10.0 / double(PACKET_SIZE);

// One figure, "name value", flushed at once: bench.sh keeps what came before a crash.
inline void figure(const std::string &name, double value)
{
    std::printf("%s %.6g\n", name.c_str(), value);
    std::fflush(stdout);
}

// Progress and problems, each line under the program's name.
inline void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", program_invocation_short_name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}
inline void note(const std::string &text)
{
    note("%s", text.c_str());
}

// A number in a printf format; "n/a" for one that was not measured (NaN).
inline std::string fmt(const char *format, double v)
{
    if (std::isnan(v)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// The median of the runs' figures; NaN without any.
inline double median(std::vector<double> v)
{
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts argv (argv[0] looked up on PATH when it has no slash). With to_stdin or from_stdout,
// that end of the child is a pipe whose other end is returned there, closed on exec. -1 when
// it could not start.
inline pid_t spawn(const std::vector<std::string> &argv, int *to_stdin = nullptr, int *from_stdout = nullptr)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((to_stdin && pipe2(in, O_CLOEXEC) != 0) || (from_stdout && pipe2(out, O_CLOEXEC) != 0)) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) close(fd);
        return -1;
    }
    if (pid == 0) {
        if (to_stdin) dup2(in[0], STDIN_FILENO);
        if (from_stdout) dup2(out[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (to_stdin) {
        close(in[0]);
        *to_stdin = in[1];
    }
    if (from_stdout) {
        close(out[1]);
        *from_stdout = out[0];
    }
    return pid;
}
