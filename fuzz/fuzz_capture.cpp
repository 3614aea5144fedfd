// libFuzzer target: the capture reader on any file, a capture or a console log.
//
// Input: the file's bytes. The reader's answer is checked against a reading of the whole input
// at once, written here apart from the product's streaming one:
//  - an empty file is refused;
//  - a file that starts with the magic gives exactly its records in order, up to the first one
//    cut short or impossible (a time of 2^62 ns or more, more than 65536 bytes), and a note
//    exactly when it stops before the file's end;
//  - a file that starts with the form's magic does the same after its line "from FORM" (at most
//    64 bytes with its line feed), and gives FORM; without a whole such line it is refused;
//  - any other file gives one packet per reading line (lines longer than 4096 bytes passed
//    over), at the console rate, or is refused when it has none.
// The reader holds one read buffer and one chunk: -rss_limit_mb bounds it in fuzz.sh.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "capture.h"
#include "packet.h"

static void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_capture: %s\n", what);
    std::abort();
}

static int g_file = -1;
static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_file = memfd_create("capture", MFD_CLOEXEC);
    if (g_file < 0) fail("no memfd");
    g_path = "/proc/self/fd/" + std::to_string(g_file);
    return 0;
}

static std::uint64_t getLE(const std::uint8_t *p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

// The chunks of the whole input read at once; whole tells whether they cover all of it. A
// capture with a form gives it in form, or damaged when its form line is not whole.
static std::vector<CaptureChunk> expected(const std::uint8_t *data, std::size_t size, bool &capture, bool &whole,
                                          std::string &form, bool &damaged)
{
    std::vector<CaptureChunk> chunks;
    const bool plain = size >= CAPTURE_MAGIC_SIZE && std::memcmp(data, CAPTURE_MAGIC, CAPTURE_MAGIC_SIZE) == 0;
    const bool formed = size >= CAPTURE_MAGIC_SIZE && std::memcmp(data, CAPTURE_FORM_MAGIC, CAPTURE_MAGIC_SIZE) == 0;
    capture = plain || formed;
    whole = true;
    form = "binary";
    damaged = false;
    std::size_t at = CAPTURE_MAGIC_SIZE;
    if (formed) {
        const std::size_t room = std::min(size - CAPTURE_MAGIC_SIZE, CAPTURE_FORM_MAX);
        const void *nl = std::memchr(data + at, '\n', room);
        const std::string line = nl ? std::string(reinterpret_cast<const char *>(data + at),
                                                  static_cast<const std::uint8_t *>(nl) - (data + at))
                                    : "";
        if (line.compare(0, 5, "from ") != 0 || line.size() <= 5) {
            damaged = true;
            return chunks;
        }
        form = line.substr(5);
        at += line.size() + 1;
    }
    if (capture) {
        while (at < size) {
            if (size - at < CAPTURE_RECORD_HEADER) break;
            const std::uint64_t ns = getLE(data + at, 8), n = getLE(data + at + 8, 4);
            if (ns >= CAPTURE_TIME_LIMIT || n > CAPTURE_CHUNK_MAX || size - at - CAPTURE_RECORD_HEADER < n) break;
            CaptureChunk c;
            c.ns = std::int64_t(ns);
            c.bytes.assign(data + at + CAPTURE_RECORD_HEADER, data + at + CAPTURE_RECORD_HEADER + n);
            chunks.push_back(c);
            at += CAPTURE_RECORD_HEADER + std::size_t(n);
        }
        whole = at == size;
        return chunks;
    }
    std::size_t start = 0;
    while (start < size) {
        const void *nl = std::memchr(data + start, '\n', size - start);
        const std::size_t end = nl ? std::size_t(static_cast<const std::uint8_t *>(nl) - data) : size;
        float q[4];
        if (end - start <= 4096 &&
            captureParseReading(std::string(reinterpret_cast<const char *>(data + start), end - start), q)) {
            CaptureChunk c;
            const long long k = (long long)chunks.size();
            c.ns = std::int64_t(double(k) * 1e9 / 100);
            encodePacket(c.bytes, q[0], q[1], q[2], q[3], std::uint8_t(k));
            chunks.push_back(c);
        }
        start = end + 1;
    }
    return chunks;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if ((size > 0 && pwrite(g_file, data, size, 0) != ssize_t(size)) || ftruncate(g_file, off_t(size)) != 0)
        fail("cannot write the file");
    bool capture = false, whole = true, damaged = false;
    std::string form;
    const std::vector<CaptureChunk> want = expected(data, size, capture, whole, form, damaged);

    static CaptureReader reader;  // opened again each time, as a reader may be
    std::string reason, note;
    const bool opened = captureOpen(reader, g_path, 100, reason);
    if (size == 0 || damaged || (!capture && want.empty())) {
        if (opened) fail("opened a file it should refuse");
        if (reason.empty()) fail("refused without a reason");
        return 0;
    }
    if (!opened) fail("refused a capture or console output");
    if (reader.console == capture) fail("took one kind of file for the other");
    if (capture && reader.form != form) fail("a form other than the file's");

    CaptureChunk chunk;
    std::size_t i = 0;
    int got;
    while ((got = captureNext(reader, chunk, note, reason)) > 0) {
        if (i >= want.size()) fail("a chunk more than the file holds");
        if (chunk.ns != want[i].ns || chunk.bytes != want[i].bytes) fail("a chunk differs from the file's");
        if (chunk.bytes.size() > CAPTURE_CHUNK_MAX) fail("a chunk longer than a record holds");
        i++;
    }
    captureClose(reader);
    if (got < 0) fail("a read failed");
    if (i != want.size()) fail("fewer chunks than the file holds");
    if (capture && note.empty() != whole) fail(whole ? "a note on a whole capture" : "no note on a capture cut short");
    return 0;
}
