// Captures of a board's line: every chunk read from the device, with its time. Written by
// corvane-bridge --record, played by the board emulator (--replay) and read by the stream
// checker. The emulator's replay also takes corvane-control's console output, whose reading
// lines become packets again, so there is one replay path for both.
//
// The file: the 8 bytes "CVNCAP1\n", then one record per chunk:
//   u64 little-endian  nanoseconds since the capture began
//   u32 little-endian  length n of the chunk
//   n bytes            the chunk, as read
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char CAPTURE_MAGIC[] = "CVNCAP1\n";
constexpr std::size_t CAPTURE_MAGIC_SIZE = 8;
constexpr std::size_t CAPTURE_RECORD_HEADER = 12;

struct CaptureChunk {
    std::int64_t ns = 0;  // since the capture (or the replay) began
    std::vector<std::uint8_t> bytes;
};

// Creates path and writes the magic; the descriptor, or -1 with a reason.
int captureCreate(const std::string &path, std::string &reason);
// Writes one record with a single write, so a crash leaves at most the last record cut short.
bool captureAppend(int fd, std::int64_t ns, const std::uint8_t *bytes, std::size_t n);

// Reads a capture, or a console's output (one packet per reading line, consoleRate lines a
// second). note tells of a capture cut short; false with a reason when nothing can be read.
bool captureLoad(const std::string &path, double consoleRate, std::vector<CaptureChunk> &chunks,
                 std::string &note, std::string &reason);

// The four values of a console reading line "w: W x: X y: Y z: Z"; false for any other line.
bool captureParseReading(const std::string &line, float q[4]);
