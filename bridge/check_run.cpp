// corvane-bridge --check.

#include "check_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "device.h"
#include "prompt.h"
#include "survey.h"
#include "text.h"

static int report(StreamCheck *check, const std::string &note)
{
    std::string text;
    const int findings = checkFinish(check, text);
    if (!writeOut((note.empty() ? "" : "note: " + note + "\n") + text)) return g_signal ? 128 + g_signal : 1;
    return findings == 0 ? 0 : 1;
}

// A check of what the decoder gives, with the board's bytes surveyed and watched for a prompt as
// they came.
struct Decoding {
    Decoder decoder;
    Survey survey;
    PromptWatch prompt;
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
    promptFeed(d.prompt, bytes, n, ns);
    const std::uint8_t *decoded = decodeStep(d.decoder, bytes, n, d.out);
    if (n > 0 || passedUnchanged(d.decoder)) checkFeed(check, ns, decoded, n);
}

static std::string decodedNote(const Decoder &d)
{
    return passedUnchanged(d) ? "" : "the readings of " + decoderStatus(d) + " are checked";
}

// The decoder's end: nothing of a line the board had not ended, what it made of the board's
// bytes, and the line for the report: its speed, --send, and a prompt the board was left at
// (live: followed by a second of silence at least; ns is when reading stopped).
static void finishDecoded(StreamCheck *check, Decoding &d, std::int64_t ns, const BridgeOptions &o, unsigned long baud,
                          bool live)
{
    d.out.clear();
    decodeFinish(d.decoder, d.out);
    if (!d.out.empty()) checkFeed(check, ns, d.out.data(), d.out.size());
    if (!passedUnchanged(d.decoder))
        checkDecodedFrom(check, d.decoder.spec, d.bytes, decoderStatus(d.decoder), surveyFinish(d.survey, 0));
    std::string prompt, when;
    if (promptAtEnd(d.prompt, prompt)) {
        char b[96];
        std::snprintf(b, sizeof b, "then %.1f s of silence until the check ended", double(ns - d.prompt.lastNs) / 1e9);
        if (!live) when = "at the end of the capture";
        else if (ns - d.prompt.lastNs >= PROMPT_QUIET_NS) when = b;
        else prompt.clear();
    }
    checkLine(check, baud, o.send, prompt, when);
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
    StreamCheck *check = checkStart(o.baud);
    CaptureChunk chunk;
    int got;
    while ((got = captureNext(reader, chunk, note, why)) > 0 && !g_signal)
        checkDecoded(check, decoding, chunk.ns, chunk.bytes.data(), chunk.bytes.size());
    captureClose(reader);
    finishDecoded(check, decoding, chunk.ns, o, o.baud, false);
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

// The board open at fd read for --seconds at baud, its bytes recorded, decoded and checked, and
// a prompt it waits at answered when --send says so.
static StreamCheck *readBoard(int fd, const BridgeOptions &o, unsigned long baud, CaptureWriter &record,
                              Decoding &decoding)
{
    decodingStart(decoding, o);
    StreamCheck *check = checkStart(baud);
    const std::int64_t start = nowNs();
    const std::int64_t end = start + std::int64_t(o.seconds * 1e9);
    std::uint8_t buffer[BOARD_READ_SIZE];
    std::string prompt;
    for (std::int64_t now = start; now < end && !g_signal; now = nowNs()) {
        if (!o.send.empty() && promptWaiting(decoding.prompt, now - start, prompt) &&
            write(fd, o.send.data(), o.send.size()) != ssize_t(o.send.size()))
            statusSay("could not answer the board's prompt: " + std::string(std::strerror(errno)));
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(std::min<std::int64_t>(end - now, 200000000) / 1000000) + 1) <= 0) continue;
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
    finishDecoded(check, decoding, nowNs() - start, o, baud, true);
    return check;
}

// A board heard at a speed that makes nothing of its bytes: the common speeds tried in turn, a
// short while each (the board restarts at each open), until one gives packets or text.
static unsigned long findSpeed(Board &board, const BridgeOptions &o, std::string &tried)
{
    BridgeOptions probe = o;
    probe.seconds = 2.5;
    for (unsigned long speed : COMMON_SPEEDS) {
        if (speed == o.baud || g_signal) continue;
        closeBoard(board.fd);
        board.fd = openBoard(board.path, speed);
        if (board.fd < 0) break;
        tried += (tried.empty() ? "" : ", ") + std::to_string(speed);
        CaptureWriter none;
        Decoding decoding;
        StreamCheck *check = readBoard(board.fd, probe, speed, none, decoding);
        const bool readable = decoding.bytes > 0 && !checkWrongSpeed(check);
        std::string ignored;
        checkFinish(check, ignored);
        if (readable) return speed;
    }
    return 0;
}

int checkBoard(Board &board, const BridgeOptions &o, CaptureWriter &record)
{
    Decoding decoding;
    StreamCheck *check = readBoard(board.fd, o, o.baud, record, decoding);
    std::string note = decodedNote(decoding.decoder);
    if (checkWrongSpeed(check) && !g_signal) {
        std::string tried;
        if (const unsigned long speed = findSpeed(board, o, tried)) {
            std::string ignored;
            checkFinish(check, ignored);
            BridgeOptions at = o;
            at.baud = speed;
            CaptureWriter none;
            check = readBoard(board.fd, at, speed, none, decoding);
            note = "at " + std::to_string(o.baud) + " baud the board's bytes were neither packets nor text; at " +
                   std::to_string(speed) + " baud they are, and this is what it sends at that speed";
            if (!decodedNote(decoding.decoder).empty()) note += "; " + decodedNote(decoding.decoder);
        } else if (board.fd >= 0) {
            note = "tried at " + tried + " baud too: none gave packets or text";
        }
    }
    const int status = report(check, note);
    return captureWriterClose(record) || status != 0 ? status : 1;
}
