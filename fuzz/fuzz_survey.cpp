// libFuzzer target: the survey of a stream's lines that --check and the relay's notice judge a
// firmware's output by, and the options it advises.
//
// Input: one byte that sets the read size (1..64), then the stream. Checked:
//  - the advice does not depend on where the reads cut the stream;
//  - it is one the options take: its --from, --order, --angles or --line parse back to it;
//  - the shapes stay within the table, each example within a line's length;
//  - a decoder given the advised options takes readings from the same stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "decode.h"
#include "support.h"
#include "survey.h"

static void fail(const char *what, const std::string &detail = "")
{
    std::fprintf(stderr, "fuzz_survey: %s %s\n", what, detail.c_str());
    std::abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::cout.rdbuf(nullptr);  // the codec's log lines
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const std::uint8_t *stream = data + 1;
    const std::size_t n = size - 1;

    Survey cut;
    surveyStart(cut);
    for (std::size_t at = 0; at < n; at += piece) surveyFeed(cut, stream + at, std::min(piece, n - at));
    if (cut.shapes.size() > SURVEY_SHAPES) fail("more shapes than the table holds");
    for (const ShapeSeen &x : cut.shapes)
        if (x.example.size() > TEXT_LINE_MAX) fail("an example longer than a line");
    Framing framing;  // our packets in it, as surveyBytes counts them
    frameBytes(framing, stream, n, [](long long, const std::vector<std::uint8_t> &) {});
    const Advice a = surveyFinish(cut, framing.packets);
    const Advice whole = surveyBytes(stream, n);
    if (formSpecText(a.spec) != formSpecText(whole.spec) || a.what != whole.what || a.readings != whole.readings)
        fail("the advice depends on where the reads cut", formSpecText(a.spec) + " / " + formSpecText(whole.spec));
    if (a.spec.form == FORM_BINARY) return 0;

    const std::vector<std::string> w = shellWords(fromOption(a.spec));
    FormOptions o;
    std::string error;
    for (std::size_t i = 0; i + 1 < w.size(); i += 2)
        if (!takeFormOption(w[i], w[i + 1], o, error)) fail("advised options refused:", error);
    if (w.size() % 2 != 0 || !formOptionsDone(o, error) || formSpecText(o.spec) != formSpecText(a.spec))
        fail("advised options that mean something else:", fromOption(a.spec) + " " + error);

    Decoder d;
    decoderStart(d, a.spec);
    std::vector<std::uint8_t> out;
    decodeFeed(d, stream, n, out);
    decodeFinish(d, out);
    if (d.readings == 0) fail("the advised options take no reading:", fromOption(a.spec));
    return 0;
}
