// What the board emulator and corvane-bridge share to run their command beside the line: the
// standard descriptors guarded, the signals caught and passed on, the command started and
// waited for, and the corvane-control that came with them.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

inline volatile sig_atomic_t g_childExited = 0;
inline volatile sig_atomic_t g_signal = 0;
inline volatile sig_atomic_t g_stopAsked = 0;  // g_signal as it came, never cleared once passed on

inline void onChild(int)
{
    g_childExited = 1;
}

inline void onSignal(int sig)
{
    g_signal = sig;
    g_stopAsked = sig;
}

// SIGINT, SIGTERM and SIGHUP set g_signal and g_stopAsked; SIGCHLD sets g_childExited. No SA_RESTART: a signal
// must cut a wait or a sleep short.
void catchSignals();
void catchChildExit();

// Descriptors 0 to 2 that the caller closed are opened on /dev/null before anything else: the
// board, a capture or a record would take their number, and our text would go into it.
void guardStandardDescriptors();

// The folder of this program's own file; "." when it cannot be read.
std::string selfDir();

// The corvane-control that came with this program first: beside it where installed (the
// package), one folder up in the build tree (build/tools/); else the one on PATH.
std::string defaultCommand();

// Forks command: in the child the signals we catch or ignore are back at their defaults, it
// gets SIGTERM should we die, and prepare (when given) runs before the exec, returning what
// failed or "". The child's pid; or -1 with failure, a line ending in a newline, saying what
// kept the command from starting (the child is gone by then).
pid_t startCommand(std::vector<std::string> &command, const std::function<std::string()> &prepare,
                   std::string &failure);

// Waits for the command's end and passes on a signal that came meanwhile: SIGINT only after a
// grace second, since Ctrl-C reaches the command by itself. The command's exit status, 128 +
// the signal that ended it; -1 with failure when it cannot be waited for.
int waitCommand(pid_t child, std::string &failure);
