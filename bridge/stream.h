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
