// libFuzzer target: the stream checker's analysis of any stream.
//
// Input: a sequence of chunks, each a time byte, a length byte and that many stream bytes (the
// last may come up short). A time byte below 0x80 moves the clock on by that many milliseconds;
// from 0x80 on, the next 8 bytes are the chunk's time in ns as they stand (backwards, negative,
// near 2^63). Checked:
//  - the report's first line counts the stream's bytes and the packets of a single scan of it;
//  - it ends with the number of findings checkStream returned, and each finding has its
//    evidence and its likely cause;
//  - the same bytes cut into 1-byte chunks, each at its chunk's time (an empty chunk kept as it
//    is), give the same report, so no state is lost between chunks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "check.h"
#include "scan.h"

static void fail(const char *what, const std::string &report = "")
{
    std::fprintf(stderr, "fuzz_check: %s\n%s", what, report.c_str());
    std::abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::cout.rdbuf(nullptr);  // the codec's log lines
    return 0;
}

static std::size_t countOf(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<CaptureChunk> chunks;
    std::vector<std::uint8_t> stream;
    std::int64_t ns = 0;
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t t = data[pos++];
        if (t < 0x80) {
            ns = std::int64_t(std::uint64_t(ns) + std::uint64_t(t) * 1000000);  // wraps, like a broken clock
        } else {
            std::uint64_t v = 0;
            for (int i = 0; i < 8 && pos < size; i++) v |= std::uint64_t(data[pos++]) << (8 * i);
            ns = std::int64_t(v);
        }
        if (pos >= size) break;
        std::size_t length = data[pos++];
        if (length > size - pos) length = size - pos;
        CaptureChunk c;
        c.ns = ns;
        c.bytes.assign(data + pos, data + pos + length);
        stream.insert(stream.end(), data + pos, data + pos + length);
        chunks.push_back(c);
        pos += length;
    }

    std::string report;
    const int findings = checkStream(chunks, report);
    const std::string head = std::to_string(stream.size()) + " bytes, " + std::to_string(scanStream(stream).size()) +
                             " packets framed, over ";
    if (report.compare(0, head.size(), head) != 0) fail("the first line miscounts bytes or packets", report);
    const std::string tail = findings == 0 ? "no findings: the stream is clean\n"
                                           : std::to_string(findings) + (findings == 1 ? " finding\n" : " findings\n");
    if (report.size() < tail.size() || report.compare(report.size() - tail.size(), tail.size(), tail) != 0)
        fail("the last line differs from the findings returned", report);
    if (countOf(report, "\nfinding: ") != std::size_t(findings) ||
        countOf(report, "\n  evidence: ") != std::size_t(findings) ||
        countOf(report, "\n  likely cause: ") != std::size_t(findings))
        fail("a finding without its evidence or cause", report);

    StreamCheck *bytewise = checkStart();
    for (const CaptureChunk &c : chunks) {
        if (c.bytes.empty()) checkFeed(bytewise, c.ns, nullptr, 0);
        for (std::uint8_t b : c.bytes) checkFeed(bytewise, c.ns, &b, 1);
    }
    std::string again;
    checkFinish(bytewise, again);
    if (again != report) fail("cut into bytes, the stream reports otherwise", report + "----\n" + again);
    return 0;
}
