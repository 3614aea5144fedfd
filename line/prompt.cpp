// A board waiting for the host.

#include "prompt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lines.h"

static bool textByte(std::uint8_t b)
{
    return (b >= 0x20 && b != 0x7F) || b == '\t';
}

void promptFeed(PromptWatch &w, const std::uint8_t *bytes, std::size_t n, std::int64_t now)
{
    if (n == 0) return;
    for (std::size_t i = 0; i < n; i++) {
        const std::uint8_t b = bytes[i];
        if (b == '\n' || b == '\r') {
            if (!w.tail.empty()) {
                w.lastLine = w.tail;
                w.lineText = w.tailText;
            }
            w.tail.clear();
            w.tailText = true;
        } else if (w.tail.size() < PROMPT_MAX) {
            w.tail += char(b);
            w.tailText = w.tailText && textByte(b);
        } else {
            w.tailText = false;
        }
    }
    w.lastNs = now;
    w.told = false;
}

static std::string trimmed(const std::string &s)
{
    const std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Text that asks: a line left open, or one that ends in a colon, a question mark or ">", or
// says to press, send, type or enter something; not one that trails off ("Waiting..."), nor a
// reading cut off (more numbers than words).
static bool asks(const std::string &text, bool open)
{
    const std::string t = trimmed(text);
    if (t.empty() || (t.size() >= 3 && t.compare(t.size() - 3, 3, "...") == 0)) return false;
    std::vector<LineToken> tokens;
    if (lineTokens(t.data(), t.size(), tokens) && 2 * numberCount(tokens) >= int(tokens.size())) return false;
    const char last = t.back();
    if (open || last == ':' || last == '?' || last == '>') return true;
    const std::string l = lowerCase(t);
    for (const char *word : {"press ", "send ", "type ", "enter "})
        if (l.find(word) != std::string::npos) return true;
    return false;
}

bool promptAtEnd(const PromptWatch &w, std::string &prompt)
{
    const bool open = !trimmed(w.tail).empty();
    const std::string &text = open ? w.tail : w.lastLine;
    if (!(open ? w.tailText : w.lineText) || !asks(text, open)) return false;
    prompt = text;
    return true;
}

bool promptWaiting(PromptWatch &w, std::int64_t now, std::string &prompt)
{
    if (w.told || w.lastNs < 0 || now - w.lastNs < PROMPT_QUIET_NS || !promptAtEnd(w, prompt)) return false;
    w.told = true;
    return true;
}

std::string promptAnswer(const std::string &prompt)
{
    const std::string l = lowerCase(prompt);
    for (const char *any : {"any character", "any char", "any key", "a character", "a key"})
        if (l.find(any) != std::string::npos) return "x";
    return "\n";
}

std::string sendOption(const std::string &bytes)
{
    std::string text;
    bool plain = true;
    for (unsigned char c : bytes) {
        char b[8];
        if (c == '\n') text += "\\n";
        else if (c == '\r') text += "\\r";
        else if (c == '\t') text += "\\t";
        else if (c == '\\') text += "\\\\";
        else if (c < 0x20 || c >= 0x7F || c == '\'') std::snprintf(b, sizeof b, "\\x%02X", c), text += b;
        else text += char(c);
        plain = plain && std::isalnum(c);
    }
    return "--send " + (plain ? text : "'" + text + "'");
}

bool parseSendText(const std::string &text, std::string &bytes)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        const char c = text[i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == '\\') out += '\\';
        else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            return false;
        }
    }
    if (out.empty()) return false;
    bytes = out;
    return true;
}
