// libFuzzer target for the small parsers of the text forms and the prompt: --angles, --send, a
// capture's form line, the escaper, and the prompt watcher over a stream.
//
// Input: one selector byte, then the text. Checked:
//  - --angles: a list that parses converts any three numbers within 360 degrees to a unit
//    quaternion, and keeps its meaning through a capture's form line;
//  - --send: what parses comes back the same through the option --check prints;
//  - a capture's form line: one that parses gives itself back, and so does its --from option's
//    text;
//  - escapeText: no control byte, DEL or C1 control left, valid UTF-8 only, nothing longer than
//    four bytes a byte, a quoted text quoted once;
//  - the prompt watcher: its tail stays within PROMPT_MAX, and what it calls a prompt is text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode.h"
#include "prompt.h"
#include "text.h"

static void fail(const char *what, const std::string &input)
{
    std::fprintf(stderr, "fuzz_words: %s: %s\n", what, escapeText(input, true).c_str());
    std::abort();
}

// Valid UTF-8 without control characters, DEL or C1 controls.
static bool printableUtf8(const std::string &s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            i++;
            continue;
        }
        const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; k++)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        if (c == 0xC2 && p[i + 1] < 0xA0) return false;
        i += n;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string error;
    switch (data[0] % 5) {
    case 0: {
        Angles a;
        if (!parseAngles(text, a, error)) {
            if (error.empty()) fail("--angles refused without a word", text);
            break;
        }
        double v[3];
        for (int i = 0; i < 3; i++)
            v[i] = a.field[i].offset + a.field[i].sign * (std::fmod(double(data[0] + 37 * i), 720) - 360);
        float q[4];
        if (!anglesToQuaternion(a, v, q)) fail("angles within 360 degrees refused", text);
        const double norm =
            std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
        if (!(std::fabs(norm - 1) < 1e-5)) fail("angles that make no unit quaternion", text);
        FormSpec spec = formSpec(FORM_YPR), again;
        spec.angles = a;
        if (!parseFormSpec(formSpecText(spec), again) || formSpecText(again) != formSpecText(spec))
            fail("--angles lost in a capture's form line", text);
        break;
    }
    case 1: {
        std::string bytes, back;
        if (!parseSendText(text, bytes)) break;
        const std::string option = sendOption(bytes);
        std::string word = option.substr(7);
        if (word.size() >= 2 && word.front() == '\'') word = word.substr(1, word.size() - 2);
        if (!parseSendText(word, back) || back != bytes) fail("--send does not come back through its option", text);
        break;
    }
    case 2: {
        FormSpec spec, again;
        if (!parseFormSpec(text, spec)) break;
        if (!parseFormSpec(formSpecText(spec), again) || formSpecText(again) != formSpecText(spec))
            fail("a form line that does not give itself back", text);
        break;
    }
    case 3: {
        const std::string plain = escapeText(text), quoted = escapeText(text, true);
        if (!printableUtf8(plain) || !printableUtf8(quoted)) fail("escaped text that can act on a terminal", text);
        if (plain.size() > 4 * text.size() ||
            quoted.size() != plain.size() + 2 + std::size_t(std::count(text.begin(), text.end(), '"')))
            fail("escaped text of the wrong length", text);
        break;
    }
    default: {
        PromptWatch w;
        std::string prompt;
        for (std::size_t at = 0; at < text.size(); at += 7) {
            promptFeed(w, reinterpret_cast<const std::uint8_t *>(text.data() + at),
                       std::min<std::size_t>(7, text.size() - at), std::int64_t(at) * 1000000);
            if (w.tail.size() > PROMPT_MAX) fail("a tail longer than a prompt", text);
        }
        if (promptWaiting(w, std::int64_t(text.size()) * 1000000 + PROMPT_QUIET_NS, prompt)) {
            if (prompt.empty() || prompt.size() > PROMPT_MAX || prompt.find_first_of("\r\n") != std::string::npos)
                fail("a prompt that is no line of text", text);
            if (promptWaiting(w, std::int64_t(text.size()) * 1000000 + 2 * PROMPT_QUIET_NS, prompt))
                fail("a prompt told twice", text);
        }
        break;
    }
    }
    return 0;
}
