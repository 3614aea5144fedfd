// The stream checker of corvane-bridge --check: reads what a board sent (live or from a capture)
// and tells a firmware author what is wrong with it, each finding with its evidence and its
// likely cause. It takes the stream chunk by chunk and keeps counts and first examples, never
// the stream: its memory stays the same whatever the stream's length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "speed.h"

// The bridge reads a board this much at a time, live and in what it records. A chunk of
// FULL_READ bytes or more says that more was waiting: a tty's line discipline holds one byte
// less than its 4096, so a read of a serial device or a pseudo-terminal never returns more.
constexpr std::size_t BOARD_READ_SIZE = 4096;
constexpr std::size_t FULL_READ = BOARD_READ_SIZE - 1;

struct StreamCheck;  // the checker's running state

// The rate is judged against what the line carries at baud.
StreamCheck *checkStart(unsigned long baud = DEFAULT_SPEED);
// One chunk as read, at ns since the start. Times that go backwards are a finding of their own.
void checkFeed(StreamCheck *check, std::int64_t ns, const std::uint8_t *bytes, std::size_t n);
struct Advice;
struct FormSpec;
// A check of the readings a decoder made of the board's bytes: their count, the decoder's words
// and what the bytes hold as they came, for the report of a stream whose lines were all skipped.
void checkDecodedFrom(StreamCheck *check, const FormSpec &given, long long boardBytes, const std::string &decoder,
                      const Advice &board);
// The line the stream came on, for the advice: its speed, the answer --send gave a prompt
// (empty: none), and the prompt the board was left waiting at, with when it came (empty: none).
void checkLine(StreamCheck *check, unsigned long baud, const std::string &send, const std::string &prompt,
               const std::string &when);
// Whether the stream looks like a board heard at another speed than it sends: bytes, but no
// packet and hardly any text.
bool checkWrongSpeed(const StreamCheck *check);
// Writes the report into report and frees check; returns the number of findings.
int checkFinish(StreamCheck *check, std::string &report);

// The same over chunks in memory.
int checkStream(const std::vector<CaptureChunk> &chunks, std::string &report, unsigned long baud = DEFAULT_SPEED);
