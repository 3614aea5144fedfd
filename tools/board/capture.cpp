// Capture files: writing records through at once, reading them back, and console output as a capture.

#include "capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "packet.h"

// Stores a recorded line as a magic followed by length-prefixed records, and turns a file back
// into timed chunks. The descriptor from captureCreate stands just past the magic, so
// captureAppend comes after it and adds records in call order. captureLoad chooses by the first
// eight bytes: with the magic it walks the records, without it it offers each text line to
// captureParseReading and encodes the accepted ones as packets. Both ways fill the same vector of
// CaptureChunk.
int captureCreate(const std::string &path, std::string &reason)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, CAPTURE_MAGIC, CAPTURE_MAGIC_SIZE) != ssize_t(CAPTURE_MAGIC_SIZE)) {
        // Built before close, which may change errno.
        reason = "cannot write " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Shifts instead of copying memory, so the bytes are the same on any host: 258 in 4 bytes becomes
// 02 01 00 00.
static void putLE(std::uint8_t *p, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) p[i] = std::uint8_t(v >> (8 * i));
}

static std::uint64_t getLE(const std::uint8_t *p, int bytes)
{
    std::uint64_t v = 0;
    // The byte is widened before the shift; as a plain int, shifts of 32 and more would be
    // undefined.
    for (int i = 0; i < bytes; i++) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

bool captureAppend(int fd, std::int64_t ns, const std::uint8_t *bytes, std::size_t n)
{
    std::uint8_t record[CAPTURE_RECORD_HEADER + 65536];
    // Refused before anything is written, so an oversized chunk leaves the file as it was.
    if (n > sizeof record - CAPTURE_RECORD_HEADER) return false;
    putLE(record, std::uint64_t(ns), 8);
    putLE(record + 8, n, 4);
    std::memcpy(record + CAPTURE_RECORD_HEADER, bytes, n);
    const std::size_t total = CAPTURE_RECORD_HEADER + n;
    std::size_t done = 0;
    // Goes on after a partial write and retries an interrupted one. A failure midway leaves a cut
    // record, which captureLoad leaves out with a note.
    while (done < total) {
        ssize_t w = write(fd, record + done, total - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += std::size_t(w);
    }
    return true;
}

bool captureParseReading(const std::string &line, float q[4])
{
    // The leading spaces matter: strtof stops right after a number, at the space before the next
    // label.
    static const char *labels[4] = {"w: ", " x: ", " y: ", " z: "};
    const char *p = line.c_str();
    for (int i = 0; i < 4; i++) {
        const std::size_t n = std::strlen(labels[i]);
        if (std::strncmp(p, labels[i], n) != 0) return false;
        p += n;
        while (*p == ' ') p++;
        char *end = nullptr;
        q[i] = std::strtof(p, &end);  // reads nan, -nan, inf and -inf as printed
        if (end == p) return false;
        p = end;
    }
    return *p == '\0' || *p == '\n' || *p == '\r';
}

bool captureLoad(const std::string &path, double consoleRate, std::vector<CaptureChunk> &chunks,
                 std::string &note, std::string &reason)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    chunks.clear();
    note.clear();

    if (data.compare(0, CAPTURE_MAGIC_SIZE, CAPTURE_MAGIC) == 0) {
        const std::uint8_t *p = reinterpret_cast<const std::uint8_t *>(data.data());
        std::size_t at = CAPTURE_MAGIC_SIZE;
        while (at < data.size()) {
            // The header test comes first, so the length is read only when all its bytes are
            // there.
            if (data.size() - at < CAPTURE_RECORD_HEADER ||
                data.size() - at - CAPTURE_RECORD_HEADER < getLE(p + at + 8, 4)) {
                note = path + " was cut short: " + std::to_string(chunks.size()) +
                       " whole records, then " + std::to_string(data.size() - at) +
                       " bytes of a record that was never finished (left out)";
                break;
            }
            CaptureChunk chunk;
            chunk.ns = std::int64_t(getLE(p + at, 8));
            const std::size_t n = std::size_t(getLE(p + at + 8, 4));
            chunk.bytes.assign(p + at + CAPTURE_RECORD_HEADER, p + at + CAPTURE_RECORD_HEADER + n);
            chunks.push_back(std::move(chunk));
            at += CAPTURE_RECORD_HEADER + n;
        }
        return true;
    }

    // Console output: raylib's log and the program's other lines are passed over.
    std::size_t start = 0;
    long long k = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        float q[4];
        if (captureParseReading(data.substr(start, end - start), q)) {
            CaptureChunk chunk;
            // Computed from the index, so rounding does not add up: at 100 lines a second, reading
            // 3 gets 30000000 ns.
            chunk.ns = std::int64_t(double(k) * 1e9 / consoleRate);
            encodePacket(chunk.bytes, q[0], q[1], q[2], q[3], std::uint8_t(k));
            chunks.push_back(std::move(chunk));
            k++;
        }
        start = end + 1;
    }
    if (chunks.empty()) {
        reason = path + " is neither a capture nor console output with reading lines";
        return false;
    }
    return true;
}
