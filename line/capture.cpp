// Capture files: writing records through at once, reading them back as a stream, and console
// output as a capture.

#include "capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packet.h"

// Longer lines cannot be reading lines ("w: " and four floats); they are passed over unread.
static const std::size_t CONSOLE_LINE_MAX = 4096;
static const std::size_t READ_SIZE = 65536;
// A whole record always fits beside a read.
static const std::size_t BUFFER_SIZE = CAPTURE_RECORD_HEADER + CAPTURE_CHUNK_MAX + READ_SIZE;

// Removes path when it is still the regular file open at fd (never a device such as
// /dev/full): a capture without a record helps nobody, and would be in the next --record's way.
static bool removeCreated(int fd, const std::string &path)
{
    struct stat open, named;
    return fstat(fd, &open) == 0 && S_ISREG(open.st_mode) && lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino && unlink(path.c_str()) == 0;
}

// All of it, or false with errno saying why the rest could not go.
static bool writeWhole(int fd, const std::uint8_t *bytes, std::size_t n)
{
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = write(fd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = ENOSPC;
        if (w <= 0) return false;
        done += std::size_t(w);
    }
    return true;
}

int captureCreate(const std::string &path, std::string &reason, bool overwrite, const std::string &form)
{
    std::string header(CAPTURE_MAGIC, CAPTURE_MAGIC_SIZE);
    if (!form.empty() && form != "binary")
        header = std::string(CAPTURE_FORM_MAGIC, CAPTURE_MAGIC_SIZE) + "from " + form + "\n";
    if (header.size() > CAPTURE_MAGIC_SIZE + CAPTURE_FORM_MAX) {
        reason = "the form '" + form + "' is too long for a capture";
        return -1;
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (overwrite ? O_TRUNC : O_EXCL);
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        if (errno == EEXIST) reason = path + " already exists";
        else if (errno == ELOOP) reason = path + " is a symbolic link: name the file itself";
        else reason = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (!writeWhole(fd, reinterpret_cast<const std::uint8_t *>(header.data()), header.size())) {
        reason = "cannot write " + path + ": " + std::strerror(errno);
        removeCreated(fd, path);
        close(fd);
        return -1;
    }
    return fd;
}

static void putLE(std::uint8_t *p, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) p[i] = std::uint8_t(v >> (8 * i));
}

static std::uint64_t getLE(const std::uint8_t *p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

bool captureAppend(int fd, std::int64_t ns, const std::uint8_t *bytes, std::size_t n)
{
    std::uint8_t record[CAPTURE_RECORD_HEADER + CAPTURE_CHUNK_MAX];
    if (n > CAPTURE_CHUNK_MAX || ns < 0 || std::uint64_t(ns) >= CAPTURE_TIME_LIMIT) {
        errno = EINVAL;
        return false;
    }
    putLE(record, std::uint64_t(ns), 8);
    putLE(record + 8, n, 4);
    std::memcpy(record + CAPTURE_RECORD_HEADER, bytes, n);
    return writeWhole(fd, record, CAPTURE_RECORD_HEADER + n);
}

bool captureWriterCreate(CaptureWriter &writer, const std::string &path, bool overwrite, std::string &reason,
                         const std::string &form)
{
    writer = CaptureWriter();
    writer.path = path;
    writer.fd = captureCreate(path, reason, overwrite, form);
    writer.end = writer.fd >= 0 ? (long long)lseek(writer.fd, 0, SEEK_CUR) : (long long)CAPTURE_MAGIC_SIZE;
    return writer.fd >= 0;
}

bool captureWrite(CaptureWriter &writer, std::int64_t ns, const std::uint8_t *bytes, std::size_t n)
{
    if (writer.fd < 0 || !writer.failure.empty()) return false;
    if (captureAppend(writer.fd, ns, bytes, n)) {
        writer.end += (long long)(CAPTURE_RECORD_HEADER + n);
        writer.records++;
        return true;
    }
    const int error = errno;
    if (writer.records == 0 && removeCreated(writer.fd, writer.path)) {
        writer.failure =
            "cannot write " + writer.path + ": " + std::strerror(error) + "; it held no record and is removed";
        return false;
    }
    // A record is there whole or not at all, and nothing follows a failed one.
    const bool cut = ftruncate(writer.fd, off_t(writer.end)) == 0;
    writer.failure = "cannot write " + writer.path + ": " + std::strerror(error) + "; it holds the " +
                     std::to_string(writer.records) + " whole records before" +
                     (cut ? "" : ", then part of one (it could not be cut back)");
    return false;
}

bool captureWriterClose(CaptureWriter &writer)
{
    if (writer.fd < 0) return writer.failure.empty();
    if (close(writer.fd) != 0 && writer.failure.empty())
        writer.failure = "cannot write " + writer.path + ": " + std::strerror(errno);
    writer.fd = -1;
    return writer.failure.empty();
}

bool captureParseReading(const std::string &line, float q[4])
{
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

// ---- reading -----------------------------------------------------------------------------

static std::size_t available(const CaptureReader &r)
{
    return r.end - r.at;
}

// Reads until want bytes (at most a record) are buffered past at, or the file ends. False on a
// read error.
static bool fill(CaptureReader &r, std::size_t want, std::string &reason)
{
    if (available(r) >= want || r.eof) return true;
    std::memmove(r.buffer.data(), r.buffer.data() + r.at, available(r));
    r.offset += (long long)r.at;
    r.end -= r.at;
    r.at = 0;
    while (r.end < want && !r.eof) {
        const ssize_t n = read(r.fd, r.buffer.data() + r.end, std::min(READ_SIZE, r.buffer.size() - r.end));
        if (n > 0) r.end += std::size_t(n);
        else if (n == 0) r.eof = true;
        else if (errno != EINTR) {
            reason = "cannot read " + r.path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

static int nextRecord(CaptureReader &r, CaptureChunk &chunk, std::string &note, std::string &reason)
{
    if (!fill(r, CAPTURE_RECORD_HEADER, reason)) return -1;
    if (available(r) == 0) return 0;
    const std::uint8_t *p = r.buffer.data() + r.at;
    const std::uint64_t ns = available(r) >= CAPTURE_RECORD_HEADER ? getLE(p, 8) : 0;
    const std::uint64_t n = available(r) >= CAPTURE_RECORD_HEADER ? getLE(p + 8, 4) : 0;
    if (ns >= CAPTURE_TIME_LIMIT || n > CAPTURE_CHUNK_MAX) {
        note = r.path + " holds no record at offset " + std::to_string(r.offset + (long long)r.at) + " (a time of " +
               std::to_string(ns) + " ns, a length of " + std::to_string(n) + " bytes): read up to there, " +
               std::to_string(r.records) + " whole records";
        return 0;
    }
    if (!fill(r, CAPTURE_RECORD_HEADER + std::size_t(n), reason)) return -1;
    if (available(r) < CAPTURE_RECORD_HEADER + n) {
        note = r.path + " was cut short: " + std::to_string(r.records) + " whole records, then " +
               std::to_string(available(r)) + " bytes of a record that was never finished (left out)";
        r.at = r.end;
        return 0;
    }
    p = r.buffer.data() + r.at;
    chunk.ns = std::int64_t(ns);
    chunk.bytes.assign(p + CAPTURE_RECORD_HEADER, p + CAPTURE_RECORD_HEADER + n);
    r.at += CAPTURE_RECORD_HEADER + std::size_t(n);
    r.records++;
    return 1;
}

// The next line of console output, without its newline; 0 at the end. A line longer than
// CONSOLE_LINE_MAX is passed over whole, wherever the reads cut it.
static int nextLine(CaptureReader &r, std::string &line, std::string &reason)
{
    for (;;) {
        const auto from = r.buffer.begin() + long(r.at), to = r.buffer.begin() + long(r.end);
        const auto newline = std::find(from, to, std::uint8_t('\n'));
        if (newline != to || r.eof) {
            const bool skipped = r.skipping || std::size_t(newline - from) > CONSOLE_LINE_MAX;
            r.skipping = false;
            line.assign(from, newline);
            r.at = newline == to ? r.end : std::size_t(newline - r.buffer.begin()) + 1;
            if (newline == to && (skipped || line.empty())) return 0;
            if (skipped) continue;
            return 1;
        }
        if (available(r) > CONSOLE_LINE_MAX) {
            r.skipping = true;
            r.at = r.end;
        }
        if (!fill(r, available(r) + 1, reason)) return -1;
    }
}

static int nextReading(CaptureReader &r, CaptureChunk &chunk, std::string &reason)
{
    std::string line;
    for (;;) {
        const int got = nextLine(r, line, reason);
        if (got <= 0) return got;
        float q[4];
        if (!captureParseReading(line, q)) continue;  // raylib's log and the program's other lines
        chunk.ns = std::int64_t(double(r.records) * 1e9 / r.consoleRate);
        chunk.bytes.clear();
        encodePacket(chunk.bytes, q[0], q[1], q[2], q[3], std::uint8_t(r.records));
        r.records++;
        return 1;
    }
}

// The next piece of a file read as it is, at time 0.
static int nextBytes(CaptureReader &r, CaptureChunk &chunk, std::string &reason)
{
    if (!fill(r, CAPTURE_CHUNK_MAX, reason)) return -1;
    const std::size_t n = std::min(available(r), CAPTURE_CHUNK_MAX);
    if (n == 0) return 0;
    chunk.ns = 0;
    chunk.bytes.assign(r.buffer.begin() + long(r.at), r.buffer.begin() + long(r.at + n));
    r.at += n;
    r.records++;
    return 1;
}

int captureNext(CaptureReader &reader, CaptureChunk &chunk, std::string &note, std::string &reason)
{
    if (reader.raw) return nextBytes(reader, chunk, reason);
    return reader.console ? nextReading(reader, chunk, reason) : nextRecord(reader, chunk, note, reason);
}

void captureClose(CaptureReader &reader)
{
    if (reader.fd >= 0) close(reader.fd);
    reader.fd = -1;
}

static bool rewind(CaptureReader &r, std::string &reason)
{
    if (lseek(r.fd, 0, SEEK_SET) != 0) {
        reason = "cannot read " + r.path + ": " + std::strerror(errno);
        return false;
    }
    r.at = r.end = 0;
    r.offset = 0;
    r.eof = false;
    r.skipping = false;
    r.records = 0;
    return true;
}

bool captureOpen(CaptureReader &reader, const std::string &path, double consoleRate, std::string &reason, bool anyBytes)
{
    captureClose(reader);
    std::vector<std::uint8_t> buffer = std::move(reader.buffer);  // a reader opened again keeps its buffer
    reader = CaptureReader();
    reader.buffer = std::move(buffer);
    reader.path = path;
    reader.consoleRate = consoleRate;
    // Non-blocking, so a FIFO without a writer cannot hold the open; it is refused below.
    reader.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (reader.fd < 0 || fstat(reader.fd, &st) != 0) {
        reason = "cannot open " + path + ": " + std::strerror(errno);
        captureClose(reader);
        return false;
    }
    if (S_ISDIR(st.st_mode)) reason = path + " is a directory, not a capture or console output";
    else if (!S_ISREG(st.st_mode))
        reason =
            path + " is not a regular file (a device, a FIFO or a socket): give a capture or a saved console output";
    else if (st.st_size == 0) reason = path + " is empty";
    if (!reason.empty()) {
        captureClose(reader);
        return false;
    }
    fcntl(reader.fd, F_SETFL, fcntl(reader.fd, F_GETFL) & ~O_NONBLOCK);
    reader.buffer.resize(BUFFER_SIZE);
    if (!fill(reader, CAPTURE_MAGIC_SIZE, reason)) {
        captureClose(reader);
        return false;
    }
    if (available(reader) >= CAPTURE_MAGIC_SIZE &&
        std::memcmp(reader.buffer.data(), CAPTURE_MAGIC, CAPTURE_MAGIC_SIZE) == 0) {
        reader.at = CAPTURE_MAGIC_SIZE;
        return true;
    }
    if (available(reader) >= CAPTURE_MAGIC_SIZE &&
        std::memcmp(reader.buffer.data(), CAPTURE_FORM_MAGIC, CAPTURE_MAGIC_SIZE) == 0) {
        // The form's line, then records as in any capture.
        if (!fill(reader, CAPTURE_MAGIC_SIZE + CAPTURE_FORM_MAX, reason)) {
            captureClose(reader);
            return false;
        }
        const std::uint8_t *line = reader.buffer.data() + CAPTURE_MAGIC_SIZE;
        const std::size_t room = std::min(available(reader) - CAPTURE_MAGIC_SIZE, CAPTURE_FORM_MAX);
        const std::uint8_t *end = static_cast<const std::uint8_t *>(std::memchr(line, '\n', room));
        const std::string text = end ? std::string(line, end) : "";
        if (text.rfind("from ", 0) != 0 || text.size() == 5) {
            reason = path + " is a capture whose form line is damaged";
            captureClose(reader);
            return false;
        }
        reader.form = text.substr(5);
        reader.at = CAPTURE_MAGIC_SIZE + text.size() + 1;
        return true;
    }
    // Console output only with a reading line somewhere: look, then start again from the top.
    reader.console = true;
    CaptureChunk first;
    const int got = nextReading(reader, first, reason);
    if (got == 0 && anyBytes && rewind(reader, reason) && fill(reader, CAPTURE_CHUNK_MAX, reason) &&
        std::any_of(reader.buffer.begin(), reader.buffer.begin() + long(reader.end),
                    [](std::uint8_t b) { return b != 0; })) {
        reader.console = false;
        reader.raw = true;  // a board's bytes, as a terminal logged them
    } else if (got == 0) {
        reason = path + " is neither a capture nor console output with reading lines" +
                 (anyBytes ? ", and its start holds nothing but zero bytes" : "");
    }
    if ((got <= 0 && !reader.raw) || !rewind(reader, reason)) {
        captureClose(reader);
        return false;
    }
    return true;
}

bool captureLoad(const std::string &path, double consoleRate, std::vector<CaptureChunk> &chunks, std::string &note,
                 std::string &reason)
{
    chunks.clear();
    note.clear();
    CaptureReader reader;
    if (!captureOpen(reader, path, consoleRate, reason)) return false;
    CaptureChunk chunk;
    int got;
    while ((got = captureNext(reader, chunk, note, reason)) > 0) chunks.push_back(chunk);
    captureClose(reader);
    return got == 0;
}
