// The board's bytes on their way: decoded and recorded.

#include "stream.h"

#include <string>

#include "status.h"

bool startRecord(const BridgeOptions &o, CaptureWriter &record)
{
    if (o.record.empty()) return true;
    std::string why;
    if (captureWriterCreate(record, o.record, o.force, why, formSpecText(o.form.spec))) return true;
    record.failure = why;
    statusSay(why);
    return false;
}

void recordChunk(CaptureWriter &record, std::int64_t ns, const std::uint8_t *bytes, std::size_t n)
{
    if (record.fd >= 0 && record.failure.empty() && !captureWrite(record, ns, bytes, n)) statusSay(record.failure);
}

bool passedUnchanged(const Decoder &d)
{
    return d.form == FORM_BINARY && !d.remapped;
}

void startDecoder(Decoder &d, const BridgeOptions &o)
{
    decoderStart(d, o.form.spec, o.remapped ? &o.remap : nullptr);
}

const std::uint8_t *decodeStep(Decoder &d, const std::uint8_t *bytes, std::size_t &n, std::vector<std::uint8_t> &out)
{
    if (passedUnchanged(d)) return bytes;
    out.clear();
    decodeFeed(d, bytes, n, out);
    n = out.size();
    return out.data();
}
