// corvane-bridge --check.

#include "check_run.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "check.h"
#include "clock.h"
#include "command.h"
#include "decode.h"
#include "output.h"
#include "status.h"
#include "stream.h"
#include "text.h"

static int report(StreamCheck *check, const std::string &note)
{
    std::string text;
    const int findings = checkFinish(check, text);
    if (!writeOut((note.empty() ? "" : "note: " + note + "\n") + text)) return g_signal ? 128 + g_signal : 1;
    return findings == 0 ? 0 : 1;
}

static void checkDecoded(StreamCheck *check, Decoder &d, std::int64_t ns, const std::uint8_t *bytes, std::size_t n,
                         std::vector<std::uint8_t> &out)
{
    const std::uint8_t *decoded = decodeStep(d, bytes, n, out);
    if (n > 0 || passedUnchanged(d)) checkFeed(check, ns, decoded, n);
}

static std::string decodedNote(const Decoder &d)
{
    return passedUnchanged(d) ? "" : "the readings of " + decoderStatus(d) + " are checked";
}

int checkCapture(const std::string &path, BridgeOptions o)
{
    CaptureReader reader;
    std::string why, note;
    if (!captureOpen(reader, path, 100, why)) {
        statusSay(why);
        return 2;
    }
    if (!o.form.fromGiven && !parseFormSpec(reader.form, o.form.spec)) {  // the form the capture was made with
        statusSay(path + " holds a stream of the form " + escapeText(reader.form, true) +
                  ", which this corvane-bridge does not know");
        captureClose(reader);
        return 2;
    }
    Decoder decoder;
    startDecoder(decoder, o);
    std::vector<std::uint8_t> out;
    StreamCheck *check = checkStart();
    CaptureChunk chunk;
    int got;
    while ((got = captureNext(reader, chunk, note, why)) > 0 && !g_signal)
        checkDecoded(check, decoder, chunk.ns, chunk.bytes.data(), chunk.bytes.size(), out);
    captureClose(reader);
    decodeFinish(decoder, out);
    if (!out.empty()) checkFeed(check, chunk.ns, out.data(), out.size());
    if (note.empty()) note = decodedNote(decoder);
    if (got < 0) {
        statusSay(why);
        note = why + " (checked up to there)";
    }
    if (g_signal) {
        std::string ignored;
        checkFinish(check, ignored);
        return 128 + g_signal;
    }
    return report(check, note);
}

int checkBoard(int fd, const BridgeOptions &o, CaptureWriter &record)
{
    const double seconds = o.seconds;
    Decoder decoder;
    startDecoder(decoder, o);
    std::vector<std::uint8_t> out;
    StreamCheck *check = checkStart();
    const std::int64_t start = nowNs();
    const std::int64_t end = start + std::int64_t(seconds * 1e9);
    std::uint8_t buffer[BOARD_READ_SIZE];
    for (std::int64_t now = start; now < end && !g_signal; now = nowNs()) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int((end - now) / 1000000) + 1) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::int64_t ns = nowNs() - start;
            recordChunk(record, ns, buffer, std::size_t(n));
            checkDecoded(check, decoder, ns, buffer, std::size_t(n), out);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            statusSay("the board went away during the check");
            break;
        }
    }
    decodeFinish(decoder, out);
    if (!out.empty()) checkFeed(check, nowNs() - start, out.data(), out.size());
    const int status = report(check, decodedNote(decoder));
    return captureWriterClose(record) || status != 0 ? status : 1;
}
