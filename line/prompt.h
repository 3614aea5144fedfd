// A board that asks the host for something and waits (i2cdevlib's "Send any character to begin
// DMP programming and demo: "): its last text before it falls silent. Fed with the board's bytes
// as they come; the relay and the checker ask it once the board has been quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::int64_t PROMPT_QUIET_NS = 1000000000;  // silence after the text that makes it a prompt
constexpr std::size_t PROMPT_MAX = 160;               // a longer line is no prompt

struct PromptWatch {
    std::string tail;       // what came since the last line end
    std::string lastLine;   // the last line ended
    bool tailText = true;   // the tail is text (no control byte, not too long)
    bool lineText = false;  // so is the last line
    std::int64_t lastNs = -1;
    bool told = false;  // the prompt of this silence was told
};

void promptFeed(PromptWatch &w, const std::uint8_t *bytes, std::size_t n, std::int64_t now);
// The prompt, once, when the board has been quiet for PROMPT_QUIET_NS after it; false before,
// and for text that asks nothing (a banner, a reading).
bool promptWaiting(PromptWatch &w, std::int64_t now, std::string &prompt);
// The prompt the stream ends with, whatever came after it (the end of a capture).
bool promptAtEnd(const PromptWatch &w, std::string &prompt);
// What to answer it with: "x" when it asks for any character or key, else a line end.
std::string promptAnswer(const std::string &prompt);

// --send TEXT: \n, \r, \t, \\ and \xHH as C writes them; false for an unfinished escape.
bool parseSendText(const std::string &text, std::string &bytes);
// The option that sends bytes, as a shell takes it: "--send x", "--send '\n'".
std::string sendOption(const std::string &bytes);
