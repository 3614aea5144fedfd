// Text from a board or a file, made safe to show on a terminal: what a board prints, a capture's
// form line, a device's USB names, another process's name.
#pragma once

#include <cstddef>
#include <string>

// The bytes as text that cannot act on a terminal: control characters, DEL, C1 controls and bytes
// that are no UTF-8 become \t, \r, \n or \xHH and a backslash is doubled, so nothing in it can
// move the cursor, set a title, clear the screen or hide what came before (a bare CR). Valid
// UTF-8 stays. With quote, the text is put in double quotes (a quote inside escaped) and, when
// it holds more than most bytes, cut there with "..." before the closing quote.
std::string escapeText(const char *bytes, std::size_t n, bool quote = false, std::size_t most = std::string::npos);

inline std::string escapeText(const std::string &text, bool quote = false)
{
    return escapeText(text.data(), text.size(), quote);
}
