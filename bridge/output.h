// corvane-bridge's own standard output, and the way out.
//
// The program's codec prints its framing notes on standard output and waits there for room as
// long as it takes: in the bridge a stalled reader of the command's output would stop the relay
// and the exit. So the bridge's descriptor 1 becomes /dev/null; its own output (a report, the
// list) goes to a copy of the original, and the command gets the original back.
#pragma once

#include <string>

void detachCodecOutput();
// The original standard output, for the command's.
int originalOutput();
// Closes our copy once the command has the original: its reader sees the end with it.
void releaseOutput();
// All of text to the original standard output; false on a failure, or once a signal ends the
// wait of a stalled reader.
bool writeOut(const std::string &text);

// Every way out: what standard error and the notification service take within a moment, then
// the status.
int leave(int status);
