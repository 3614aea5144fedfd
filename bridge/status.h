// corvane-bridge's own lines on standard error, which never hold the relay or the exit: a
// stalled reader (a full pipe, a terminal stopped with Ctrl-S) makes them wait in a bounded
// queue, the status line only in its newest form, and what cannot wait is dropped.
#pragma once

#include <string>

// Takes standard error as the output: a descriptor of its own that never blocks where the file
// allows one, so the terminal and the command keep theirs as they are.
void statusOpen();
// A line of its own ("corvane-bridge: " is put before it), kept in order.
void statusSay(const std::string &line);
// Text as it stands, its lines already prefixed (an explanation of several lines).
void statusText(const std::string &text);
// The status line (no newline): on a terminal rewritten in place, else a line of its own. One
// not yet written is replaced by the next.
void statusShow(const std::string &line);
// Writes what the output takes now, without waiting.
void statusFlush();
// For poll: the descriptor to watch for room, or -1 when nothing waits.
int statusWaitingFd();
// At exit: what the output takes within ms milliseconds; the rest is dropped.
void statusDrain(int ms);
