// Captures of a board's line: every chunk read from the device, with its time. Written by
// corvane-bridge --record, played by the board emulator (--replay) and read by the stream
// checker. The emulator's replay also takes corvane-control's console output, whose reading
// lines become packets again, so there is one replay path for both.
//
// The file: the 8 bytes "CVNCAP1\n", then one record per chunk:
//   u64 little-endian  nanoseconds since the capture began, below 2^62 (146 years)
//   u32 little-endian  length n of the chunk, at most 65536
//   n bytes            the chunk, as read
// A board that sends another form than our packets (corvane-bridge --from) is kept as it sent
// it, its form with it: the 8 bytes "CVNCAP2\n", a line "from FORM\n" (FORM as --from names
// it, "text xyzw" for --order xyzw, "ypr dmp" for --angles dmp, "line TEMPLATE" for --line; at
// most CAPTURE_FORM_MAX bytes with its line feed), then
// the records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char CAPTURE_MAGIC[] = "CVNCAP1\n";
constexpr std::size_t CAPTURE_MAGIC_SIZE = 8;
constexpr std::size_t CAPTURE_RECORD_HEADER = 12;
constexpr std::size_t CAPTURE_CHUNK_MAX = 65536;
constexpr std::uint64_t CAPTURE_TIME_LIMIT = std::uint64_t(1) << 62;
constexpr char CAPTURE_FORM_MAGIC[] = "CVNCAP2\n";
constexpr std::size_t CAPTURE_FORM_MAX = 1024;  // room for a --line template

struct CaptureChunk {
    std::int64_t ns = 0;  // since the capture (or the replay) began
    std::vector<std::uint8_t> bytes;
};

// Creates path and writes the magic, and the form when it is not empty or "binary"; the
// descriptor, or -1 with a reason. Never follows a symbolic link; an existing file is replaced
// only when overwrite is set.
int captureCreate(const std::string &path, std::string &reason, bool overwrite = true, const std::string &form = "");
// Writes one record with a single write, so a crash leaves at most the last record cut short.
bool captureAppend(int fd, std::int64_t ns, const std::uint8_t *bytes, std::size_t n);

// A capture being written, record by record. The first failed write (a full disk) cuts the file
// back to its last whole record and ends the recording: what is there always replays whole. A
// file that would hold no record is removed, as is one whose magic could not be written.
struct CaptureWriter {
    int fd = -1;
    std::string path;
    long long records = 0;
    long long end = 0;    // offset just past the last whole record
    std::string failure;  // why the recording ended early, empty while it goes on
};
bool captureWriterCreate(CaptureWriter &writer, const std::string &path, bool overwrite, std::string &reason,
                         const std::string &form = "");
// False once the recording has failed (said in writer.failure).
bool captureWrite(CaptureWriter &writer, std::int64_t ns, const std::uint8_t *bytes, std::size_t n);
// Closes the file; false when the recording failed, or the close did.
bool captureWriterClose(CaptureWriter &writer);

// A capture or a console's output (one packet per reading line, consoleRate lines a second),
// read as a stream: it holds one read buffer and one chunk, whatever the file's size.
struct CaptureReader {
    int fd = -1;
    std::string path;
    bool console = false;
    bool raw = false;  // neither: the file's bytes as they are, without times
    double consoleRate = 100;
    long long records = 0;             // chunks handed out so far
    long long offset = 0;              // of buffer[0] in the file
    std::vector<std::uint8_t> buffer;  // of a fixed size, read ahead from at to end
    std::size_t at = 0, end = 0;
    bool eof = false;
    bool skipping = false;        // within a console line too long to be a reading
    std::string form = "binary";  // the board's form, as --from names it ("text xyzw")
};
// Opens a regular, readable file and tells its kind: a capture by its magic, else console output
// with at least one reading line, else (with anyBytes) the file's bytes as a board sent them, a
// terminal's log of its text. False with a reason for anything else (a directory, a device, a
// FIFO, an empty file, a file with neither).
bool captureOpen(CaptureReader &reader, const std::string &path, double consoleRate, std::string &reason,
                 bool anyBytes = false);
// The next chunk: 1, or 0 at the end (note tells of a capture cut short or a record that cannot
// be one), or -1 with a reason when the file cannot be read.
int captureNext(CaptureReader &reader, CaptureChunk &chunk, std::string &note, std::string &reason);
void captureClose(CaptureReader &reader);

// Reads a whole capture or console output into chunks: for small files (the tests).
bool captureLoad(const std::string &path, double consoleRate, std::vector<CaptureChunk> &chunks, std::string &note,
                 std::string &reason);

// The four values of a console reading line "w: W x: X y: Y z: Z"; false for any other line.
bool captureParseReading(const std::string &line, float q[4]);
