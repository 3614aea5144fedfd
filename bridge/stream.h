// The board's bytes on their way, for the relay and --check alike: decoded from the form
// --from names into packets, and recorded as read for --record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture.h"
#include "decode.h"
#include "options.h"

// Creates the --record file, if any; false once said why it cannot be (record.failure too).
bool startRecord(const BridgeOptions &o, CaptureWriter &record);
// One chunk as read, at ns since the start; the first failure is said once.
void recordChunk(CaptureWriter &record, std::int64_t ns, const std::uint8_t *bytes, std::size_t n);

void startDecoder(Decoder &d, const BridgeOptions &o);
// Whether the board's bytes go to the program as they are.
bool passedUnchanged(const Decoder &d);
// The bytes the program gets for bytes read from the board: the same, or a packet a reading
// (in out). n becomes their number.
const std::uint8_t *decodeStep(Decoder &d, const std::uint8_t *bytes, std::size_t &n, std::vector<std::uint8_t> &out);

// A board already streaming is opened anywhere in a packet. Until the bytes are found at a
// packet's start, they are held back, so that the program gets no cut packet.
struct Alignment {
    bool found = true;
    std::vector<std::uint8_t> held;
    std::int64_t lastAt = 0;  // when the last bytes came
};
// A packet with nothing after it is taken as one once the board has been this quiet.
constexpr std::int64_t ALIGN_QUIET_NS = 50000000;
void alignStart(Alignment &a);
// The bytes to pass on for bytes as the board sent them at now; n becomes their number.
const std::uint8_t *alignStep(Alignment &a, const std::uint8_t *bytes, std::size_t &n, std::int64_t now);
// When alignQuiet may have bytes to pass: INT64_MAX while it cannot.
std::int64_t alignDeadline(const Alignment &a);
// The bytes to pass on once the board has been quiet since a lone packet; n as above.
const std::uint8_t *alignQuiet(Alignment &a, std::int64_t now, std::size_t &n);
