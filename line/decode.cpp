// The decoders of the streams that are not our packets, one function per form.

#include "decode.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "packet.h"
#include "serialcomm.h"

bool parseForm(const std::string &name, StreamForm &form)
{
    for (StreamForm f : {FORM_BINARY, FORM_TEAPOT, FORM_TEXT, FORM_YPR})
        if (name == formName(f)) {
            form = f;
            return true;
        }
    return false;
}

const char *formName(StreamForm form)
{
    switch (form) {
    case FORM_TEAPOT: return "teapot";
    case FORM_TEXT: return "text";
    case FORM_YPR: return "ypr";
    default: return "binary";
    }
}

bool parseRemap(const std::string &text, Remap &remap)
{
    Remap r;
    bool used[4] = {false, false, false, false};
    std::size_t at = 0;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && (at >= text.size() || text[at++] != ',')) return false;
        r.sign[i] = 1;
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) r.sign[i] = text[at++] == '-' ? -1 : 1;
        const char *names = "wxyz";
        const char *c = at < text.size() ? std::strchr(names, text[at]) : nullptr;
        if (!c || *c == '\0' || used[c - names]) return false;
        r.from[i] = int(c - names);
        used[r.from[i]] = true;
        at++;
    }
    if (at != text.size()) return false;
    remap = r;
    return true;
}

void decoderStart(Decoder &d, StreamForm form, bool xyzw, const Remap *remap)
{
    d = Decoder();
    d.form = form;
    d.xyzw = xyzw;
    if (remap) {
        d.remap = *remap;
        d.remapped = true;
    }
}

// ---- the reading, whatever the form --------------------------------------------------------

static void emit(Decoder &d, const float in[4], std::vector<std::uint8_t> &out)
{
    float q[4];
    for (int i = 0; i < 4; i++) q[i] = d.remapped ? d.remap.sign[i] * in[d.remap.from[i]] : in[i];
    if (!isUnit({q[1], q[2], q[3], q[0]})) d.nonUnit++;
    d.readings++;
    encodePacket(out, q[0], q[1], q[2], q[3], 0);
}

static std::string quotedLine(const std::uint8_t *bytes, std::size_t n)
{
    std::string s = "\"";
    for (std::size_t i = 0; i < n && i < SKIPPED_EXAMPLE_MAX; i++) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') s += std::string("\\") + char(c);
        else if (c == '\t') s += "\\t";
        else if (c == '\r') s += "\\r";
        else if (c >= 0x20 && c < 0x7F) s += char(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            s += b;
        }
    }
    return s + (n > SKIPPED_EXAMPLE_MAX ? "...\"" : "\"");
}

static void skipLine(Decoder &d, const std::uint8_t *bytes, std::size_t n)
{
    d.skipped++;
    if (d.examples.size() < SKIPPED_EXAMPLES) d.examples.push_back(quotedLine(bytes, n));
}

// ---- teapot ----------------------------------------------------------------------------------

static int int16BE(const std::uint8_t *p)
{
    return std::int16_t(std::uint16_t(p[0] << 8 | p[1]));
}

bool decodeTeapot(const std::uint8_t *packet, float q[4])
{
    if (packet[0] != '$' || packet[1] != 0x02 || packet[12] != '\r' || packet[13] != '\n') return false;
    for (int i = 0; i < 4; i++) q[i] = float(int16BE(packet + 2 + 2 * i)) / 16384.0f;
    return true;
}

// As the program's codec frames its packets: drop up to the next start byte; a start whose
// frame does not close drops only that byte, as a real start may follow within it.
static void feedTeapot(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out)
{
    std::vector<std::uint8_t> &h = d.held;
    for (std::size_t i = 0; i < n; i++) {
        h.push_back(bytes[i]);
        while (!h.empty() && (h[0] != '$' || h.size() == TEAPOT_SIZE)) {
            float q[4];
            if (h[0] == '$' && decodeTeapot(h.data(), q)) {
                emit(d, q, out);
                h.clear();
                d.overlong = false;  // here: within a run of dropped bytes
                break;
            }
            std::size_t drop = 1;
            while (drop < h.size() && h[drop] != '$') drop++;
            if (!d.overlong) d.skipped++;
            d.overlong = true;
            d.skippedBytes += (long long)drop;
            h.erase(h.begin(), h.begin() + long(drop));
        }
    }
}

// ---- text and ypr ----------------------------------------------------------------------------

static bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

static bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool decodeNumbers(const char *line, std::size_t n, int count, double values[])
{
    int found = 0;
    std::size_t i = 0;
    auto digitAt = [&](std::size_t k) { return k < n && isDigit(line[k]); };
    while (i < n) {
        const char c = line[i];
        if (isLetter(c)) {  // a label, digits in it included (q0, ax2)
            while (i < n && (isLetter(line[i]) || isDigit(line[i]))) i++;
            continue;
        }
        const bool sign = c == '-' || c == '+';
        const std::size_t body = i + (sign ? 1 : 0);
        if (!(digitAt(body) || (body < n && line[body] == '.' && digitAt(body + 1)))) {
            i++;  // a separator
            continue;
        }
        double v = 0;
        const std::from_chars_result r = std::from_chars(line + body, line + n, v);
        if (r.ec != std::errc() || !std::isfinite(v)) return false;
        const std::size_t end = std::size_t(r.ptr - line);
        if (end < n && (isLetter(line[end]) || isDigit(line[end]) || line[end] == '.')) return false;
        if (found == count) return false;
        values[found++] = c == '-' ? -v : v;
        i = end;
    }
    return found == count;
}

void yprToQuaternion(double yaw, double pitch, double roll, float q[4])
{
    const double half = 3.14159265358979323846 / 360.0;  // degrees to half-angle radians
    const double cy = std::cos(yaw * half), sy = std::sin(yaw * half);
    const double cp = std::cos(pitch * half), sp = std::sin(pitch * half);
    const double cr = std::cos(roll * half), sr = std::sin(roll * half);
    // q = z(yaw) * y(pitch) * x(roll)
    q[0] = float(cr * cp * cy + sr * sp * sy);
    q[1] = float(sr * cp * cy - cr * sp * sy);
    q[2] = float(cr * sp * cy + sr * cp * sy);
    q[3] = float(cr * cp * sy - sr * sp * cy);
}

static void onLine(Decoder &d, std::vector<std::uint8_t> &out)
{
    std::vector<std::uint8_t> &h = d.held;
    std::size_t n = h.size();
    if (n > 0 && h[n - 1] == '\r') n--;
    bool blank = true;
    for (std::size_t i = 0; i < n && blank; i++) blank = h[i] == ' ' || h[i] == '\t' || h[i] == '\r';
    if (blank) return;  // an empty println between readings says nothing
    double v[4];
    const char *text = reinterpret_cast<const char *>(h.data());
    float q[4];
    if (d.form == FORM_TEXT) {
        if (!decodeNumbers(text, n, 4, v)) return skipLine(d, h.data(), n);
        const int w = d.xyzw ? 3 : 0;
        q[0] = float(v[w]);
        for (int i = 1; i < 4; i++) q[i] = float(v[d.xyzw ? i - 1 : i]);
        for (int i = 0; i < 4; i++)
            if (!std::isfinite(q[i])) return skipLine(d, h.data(), n);  // 1e99 is a double, not a float
        if (std::fabs(v[0]) > 0.99) d.restFirst++;
        if (std::fabs(v[3]) > 0.99) d.restLast++;
    } else {
        if (!decodeNumbers(text, n, 3, v)) return skipLine(d, h.data(), n);
        yprToQuaternion(v[0], v[1], v[2], q);
    }
    emit(d, q, out);
}

static void feedLines(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out)
{
    for (std::size_t i = 0; i < n; i++) {
        const std::uint8_t b = bytes[i];
        if (b == '\n') {
            if (!d.overlong) onLine(d, out);
            d.overlong = false;
            d.held.clear();
        } else if (!d.overlong) {
            d.held.push_back(b);
            if (d.held.size() > TEXT_LINE_MAX) {
                skipLine(d, d.held.data(), d.held.size());
                d.overlong = true;
                d.held.clear();
            }
        }
    }
}

// ---- binary, only when remapped: framed as the program frames --------------------------------

static void feedBinary(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out)
{
    if (!d.remapped) {
        out.insert(out.end(), bytes, bytes + n);
        return;
    }
    frameBytes(d.framing, bytes, n, [&](long long, const std::vector<std::uint8_t> &packet) {
        Vector4 v = {0, 0, 0, 0};
        if (!parseBinaryPacket(packet, v)) return;
        const float q[4] = {v.w, v.x, v.y, v.z};
        emit(d, q, out);
        out[out.size() - PACKET_SIZE + 1] = packet[1];  // the free byte goes on
    });
}

void decodeFeed(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out)
{
    switch (d.form) {
    case FORM_TEAPOT: return feedTeapot(d, bytes, n, out);
    case FORM_TEXT:
    case FORM_YPR: return feedLines(d, bytes, n, out);
    default: return feedBinary(d, bytes, n, out);
    }
}

void decodeFinish(Decoder &d, std::vector<std::uint8_t> &out)
{
    if ((d.form == FORM_TEXT || d.form == FORM_YPR) && !d.overlong && !d.held.empty()) onLine(d, out);
    d.held.clear();
    d.overlong = false;
}

void decodeCut(Decoder &d)
{
    d.held.clear();
    d.overlong = false;
    d.framing.accumulator.clear();
}

std::string decoderStatus(const Decoder &d)
{
    std::string s = std::string(formName(d.form)) + ": " + std::to_string(d.readings) + " readings, non-unit " +
                    std::to_string(d.nonUnit);
    if (d.form == FORM_TEAPOT)
        s += ", skipped " + std::to_string(d.skipped) + " packets (" + std::to_string(d.skippedBytes) + " B)";
    else if (d.form != FORM_BINARY) {
        s += ", skipped " + std::to_string(d.skipped) + " line" + (d.skipped == 1 ? "" : "s");
        for (std::size_t i = 0; i < d.examples.size(); i++) s += (i ? ", " : ": ") + d.examples[i];
    }
    return s;
}

// ---- which form ------------------------------------------------------------------------------

StreamForm judgeForm(const Decoder &teapot, const Decoder &text, const Decoder &ypr, long long packets, bool &xyzw)
{
    StreamForm best = FORM_BINARY;
    long long most = std::max(packets, 2LL);  // at least 3 readings, and more than our packets
    for (const Decoder *d : {&teapot, &text, &ypr})
        if (d->readings > most && 2 * d->readings >= d->skipped) {  // a debug print a reading is common
            best = d->form;
            most = d->readings;
        }
    xyzw = best == FORM_TEXT && text.restLast * 10 >= text.readings * 9 && text.restFirst * 10 < text.readings;
    return best;
}

StreamForm guessForm(const std::uint8_t *bytes, std::size_t n, bool &xyzw)
{
    Decoder teapot, text, ypr;
    decoderStart(teapot, FORM_TEAPOT);
    decoderStart(text, FORM_TEXT);
    decoderStart(ypr, FORM_YPR);
    std::vector<std::uint8_t> ignored;
    for (Decoder *d : {&teapot, &text, &ypr}) {
        decodeFeed(*d, bytes, n, ignored);
        ignored.clear();
    }
    Framing framing;
    frameBytes(framing, bytes, n, [](long long, const std::vector<std::uint8_t> &) {});
    return judgeForm(teapot, text, ypr, framing.packets, xyzw);
}

std::string fromOption(StreamForm form, bool xyzw)
{
    return std::string("--from ") + formName(form) + (form == FORM_TEXT && xyzw ? " --order xyzw" : "");
}
