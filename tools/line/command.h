// What the board emulator and corvane-bridge share to run their command beside the line: the
// standard descriptors guarded, the flags their signal handlers set, and the corvane-control
// that came with them.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <string>

inline volatile sig_atomic_t g_childExited = 0;
inline volatile sig_atomic_t g_signal = 0;

inline void onChild(int)
{
    g_childExited = 1;
}

inline void onSignal(int sig)
{
    g_signal = sig;
}

// Descriptors 0 to 2 that the caller closed are opened on /dev/null before anything else: the
// board, a capture or a record would take their number, and our text would go into it.
inline void guardStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) < 0) _exit(127);
}

// The folder of this program's own file; "." when it cannot be read.
inline std::string selfDir()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ".";
    self[n] = '\0';
    const std::string path(self);
    return path.substr(0, path.rfind('/'));
}

// The corvane-control that came with this program first: beside it where installed (the
// package), one folder up in the build tree (build/tools/); else the one on PATH.
inline std::string defaultCommand()
{
    const std::string dir = selfDir();
    for (const std::string &candidate : {dir + "/corvane-control", dir + "/../corvane-control"})
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    return "corvane-control";
}
