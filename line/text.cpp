// Text made safe to show.

#include "text.h"

#include <cstdio>

// The length of the UTF-8 sequence at s (of n bytes) when it is a valid one and no C1 control,
// else 0.
static std::size_t sequenceLength(const unsigned char *s, std::size_t n)
{
    const unsigned char c = s[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    if (length == 0 || length > n || s[1] < low || s[1] > high) return 0;
    for (std::size_t i = 2; i < length; i++)
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    if (c == 0xC2 && s[1] <= 0x9F) return 0;  // U+0080 to U+009F: C1 controls
    return length;
}

std::string escapeText(const char *bytes, std::size_t n, bool quote, std::size_t most)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
    const std::size_t end = n < most ? n : most;
    std::string out = quote ? "\"" : "";
    for (std::size_t i = 0; i < end;) {
        const unsigned char c = s[i];
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\' || (quote && c == '"')) out += '\\';
            out += char(c);
            i++;
        } else if (const std::size_t length = c >= 0x80 ? sequenceLength(s + i, end - i) : 0) {
            out.append(bytes + i, length);
            i += length;
        } else {
            if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else if (c == '\n') out += "\\n";
            else {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02X", c);
                out += b;
            }
            i++;
        }
    }
    if (quote) out += n > end ? "...\"" : "\"";
    return out;
}
