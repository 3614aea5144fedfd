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
#include "survey.h"
#include "text.h"

static int report(StreamCheck *check, const std::string &note)
{
    std::string text;
    const int findings = checkFinish(check, text);
    if (!writeOut((note.empty() ? "" : "note: " + note + "\n") + text)) return g_signal ? 128 + g_signal : 1;
    return findings == 0 ? 0 : 1;
}

// A check of what the decoder gives, with the board's bytes surveyed as they came.
struct Decoding {
    Decoder decoder;
    Survey survey;
    long long bytes = 0;
    std::vector<std::uint8_t> out;
};

static void decodingStart(Decoding &d, const BridgeOptions &o)
{
    startDecoder(d.decoder, o);
    surveyStart(d.survey);
}

static void checkDecoded(StreamCheck *check, Decoding &d, std::int64_t ns, const std::uint8_t *bytes, std::size_t n)
{
    d.bytes += (long long)n;
    if (!passedUnchanged(d.decoder)) surveyFeed(d.survey, bytes, n);
    const std::uint8_t *decoded = decodeStep(d.decoder, bytes, n, d.out);
    if (n > 0 || passedUnchanged(d.decoder)) checkFeed(check, ns, decoded, n);
}

static std::string decodedNote(const Decoder &d)
{
    return passedUnchanged(d) ? "" : "the readings of " + decoderStatus(d) + " are checked";
}

// The decoder's end: nothing of a line the board had not ended, and what it made of the board's
// bytes for the report.
static void finishDecoded(StreamCheck *check, Decoding &d, std::int64_t ns)
{
    d.out.clear();
    decodeFinish(d.decoder, d.out);
    if (!d.out.empty()) checkFeed(check, ns, d.out.data(), d.out.size());
    if (!passedUnchanged(d.decoder))
        checkDecodedFrom(check, d.bytes, decoderStatus(d.decoder), surveyFinish(d.survey, 0));
}

int checkCapture(const std::string &path, BridgeOptions o)
{
    CaptureReader reader;
    std::string why, note;
    if (!captureOpen(reader, path, 100, why, true)) {
        statusSay(why);
        return 2;
    }
    if (!o.form.fromGiven && !parseFormSpec(reader.form, o.form.spec)) {  // the form the capture was made with
        statusSay(path + " holds a stream of the form " + escapeText(reader.form, true) +
                  ", which this corvane-bridge does not know");
        captureClose(reader);
        return 2;
    }
    Decoding decoding;
    decodingStart(decoding, o);
    StreamCheck *check = checkStart();
    CaptureChunk chunk;
    int got;
    while ((got = captureNext(reader, chunk, note, why)) > 0 && !g_signal)
        checkDecoded(check, decoding, chunk.ns, chunk.bytes.data(), chunk.bytes.size());
    captureClose(reader);
    finishDecoded(check, decoding, chunk.ns);
    if (note.empty()) note = decodedNote(decoding.decoder);
    if (reader.raw)
        note = path + " is neither a capture nor console output: its bytes are checked as a board's, without times" +
               (note.empty() ? "" : "; " + note);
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
    Decoding decoding;
    decodingStart(decoding, o);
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
            checkDecoded(check, decoding, ns, buffer, std::size_t(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            statusSay("the board went away during the check");
            break;
        }
    }
    finishDecoded(check, decoding, nowNs() - start);
    const int status = report(check, decodedNote(decoding.decoder));
    return captureWriterClose(record) || status != 0 ? status : 1;
}
