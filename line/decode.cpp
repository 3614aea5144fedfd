// The decoders of the streams that are not our packets, one function per form.

#include "decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "packet.h"
#include "serialcomm.h"
#include "text.h"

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

static std::string remapText(const Remap &r)
{
    std::string s;
    for (int i = 0; i < 4; i++) s += std::string(i ? "," : "") + (r.sign[i] < 0 ? "-" : "") + "wxyz"[r.from[i]];
    return s;
}

bool remapIsRotation(const Remap &remap, std::string &nearest)
{
    int odd = 0;  // swaps and sign changes: the determinant's sign
    for (int i = 0; i < 4; i++) {
        if (remap.sign[i] < 0) odd ^= 1;
        for (int j = i + 1; j < 4; j++)
            if (remap.from[i] > remap.from[j]) odd ^= 1;
    }
    Remap r = remap;
    r.sign[3] = -r.sign[3];
    nearest = remapText(r);
    return odd == 0;
}

void decoderStart(Decoder &d, const FormSpec &spec, const Remap *remap)
{
    d = Decoder();
    d.spec = spec;
    d.form = spec.form;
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

static void skipLine(Decoder &d, const std::uint8_t *bytes, std::size_t n)
{
    d.skipped++;
    if (d.examples.size() < SKIPPED_EXAMPLES) d.examples.push_back(escapeText(reinterpret_cast<const char *>(bytes), n, true, SKIPPED_EXAMPLE_MAX));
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
        const bool xyzw = d.spec.xyzw;
        q[0] = float(v[xyzw ? 3 : 0]);
        for (int i = 1; i < 4; i++) q[i] = float(v[xyzw ? i - 1 : i]);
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

// ---- the forms -------------------------------------------------------------------------------

static void finishNothing(Decoder &, std::vector<std::uint8_t> &) {}

static void finishLines(Decoder &d, std::vector<std::uint8_t> &out)
{
    if (!d.overlong && !d.held.empty()) onLine(d, out);
}

struct Form {
    StreamForm form;
    const char *name;  // as --from names it
    const char *help;  // a reading, for --help
    const char *what;  // the readings, for a notice
    void (*feed)(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out);
    void (*finish)(Decoder &d, std::vector<std::uint8_t> &out);
};

static const Form FORMS[FORM_COUNT] = {
    {FORM_BINARY, "binary", "our 19-byte packets, relayed unchanged", "our packets", feedBinary, finishNothing},
    {FORM_TEAPOT, "teapot",
     "the 14-byte \"$\" 0x02 packets of the motion-processor examples, w x y z as big-endian 16-bit numbers of 1/16384",
     "teapot packets", feedTeapot, finishNothing},
    {FORM_TEXT, "text",
     "a line of four numbers, w x y z, with any labels and separators between them (\"Quaternion: 0.99, 0.01, 0.02, 0.03\")",
     "text lines of four numbers", feedLines, finishLines},
    {FORM_YPR, "ypr",
     "a line of three numbers, yaw, pitch and roll in degrees, turned in that order about Z, the new Y and the newest X",
     "text lines of yaw, pitch and roll", feedLines, finishLines},
};

bool parseForm(const std::string &name, StreamForm &form)
{
    for (const Form &f : FORMS)
        if (name == f.name) {
            form = f.form;
            return true;
        }
    return false;
}

const char *formName(StreamForm form)
{
    return FORMS[form].name;
}

const char *formWhat(StreamForm form)
{
    return FORMS[form].what;
}

const std::string &formList()
{
    static const std::string list = [] {
        std::string s;
        for (int i = 0; i < FORM_COUNT; i++) s += std::string(i == 0 ? "" : i + 1 == FORM_COUNT ? " or " : ", ") + FORMS[i].name;
        return s;
    }();
    return list;
}

std::string formSpecText(const FormSpec &spec)
{
    return std::string(formName(spec.form)) + (spec.form == FORM_TEXT && spec.xyzw ? " xyzw" : "");
}

bool parseFormSpec(const std::string &text, FormSpec &spec)
{
    FormSpec s;
    const std::size_t space = text.find(' ');
    if (!parseForm(text.substr(0, space), s.form)) return false;
    if (space != std::string::npos) {
        if (s.form != FORM_TEXT || text.substr(space + 1) != "xyzw") return false;
        s.xyzw = true;
    }
    spec = s;
    return true;
}

std::string fromOption(const FormSpec &spec)
{
    return std::string("--from ") + formName(spec.form) + (spec.form == FORM_TEXT && spec.xyzw ? " --order xyzw" : "");
}

bool isFormOption(const std::string &name)
{
    return name == "--from" || name == "--order";
}

bool takeFormOption(const std::string &name, const std::string &value, FormOptions &o, std::string &error)
{
    if (name == "--from") {
        o.fromGiven = true;
        if (!parseForm(value, o.spec.form)) {
            error = "--from needs " + formList() + ", not '" + value + "'";
            return false;
        }
    } else {
        if (value != "wxyz" && value != "xyzw") {
            error = "--order needs wxyz or xyzw, not '" + value + "'";
            return false;
        }
        o.spec.xyzw = value == "xyzw";
        o.orderGiven = true;
    }
    return true;
}

bool formOptionsDone(const FormOptions &o, std::string &error)
{
    if (o.orderGiven && o.spec.form != FORM_TEXT) {
        error = "--order goes with --from text";
        return false;
    }
    return true;
}

// Words of text laid out from column 23 on, at most 92 columns wide, as the usage texts are.
static std::string wrapped(const std::string &text, std::size_t first)
{
    std::string out, line;
    std::size_t width = 92 - first;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(23, ' ');
            line.clear();
            width = 92 - 23;
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return out + line + "\n";
}

std::string formOptionsUsage()
{
    std::string s = "  --from FORM          ";
    for (int i = 0; i < FORM_COUNT; i++) {
        if (i > 0) s += std::string(23, ' ');
        s += wrapped(std::string(FORMS[i].name) + (i == FORM_BINARY ? " (the default): " : ": ") + FORMS[i].help + ";", 23);
    }
    s += std::string(23, ' ') + wrapped("each reading goes to the command as one packet; lines and packets that hold no "
                                        "reading are skipped and counted", 23);
    s += "  --order ORDER        text: wxyz (the default) or xyzw, the scalar last\n";
    return s;
}

void decodeFeed(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out)
{
    FORMS[d.form].feed(d, bytes, n, out);
}

void decodeFinish(Decoder &d, std::vector<std::uint8_t> &out)
{
    FORMS[d.form].finish(d, out);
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

void guessStart(FormGuess &g)
{
    for (int f = 0; f < FORM_COUNT; f++) {
        FormSpec spec;
        spec.form = StreamForm(f);
        decoderStart(g.decoders[f], spec);
    }
}

void guessFeed(FormGuess &g, const std::uint8_t *bytes, std::size_t n)
{
    std::vector<std::uint8_t> ignored;
    for (int f = FORM_BINARY + 1; f < FORM_COUNT; f++) {
        decodeFeed(g.decoders[f], bytes, n, ignored);
        ignored.clear();
    }
}

FormSpec guessFinish(FormGuess &g, long long packets)
{
    std::vector<std::uint8_t> ignored;
    FormSpec best;
    long long most = std::max(packets, 2LL);  // at least 3 readings, and more than our packets
    for (int f = FORM_BINARY + 1; f < FORM_COUNT; f++) {
        Decoder &d = g.decoders[f];
        decodeFinish(d, ignored);
        if (d.readings > most && 2 * d.readings >= d.skipped) {  // a debug print a reading is common
            best.form = StreamForm(f);
            most = d.readings;
        }
    }
    const Decoder &text = g.decoders[FORM_TEXT];
    best.xyzw = best.form == FORM_TEXT && text.restLast * 10 >= text.readings * 9 && text.restFirst * 10 < text.readings;
    return best;
}

const Decoder &guessDecoder(const FormGuess &g, StreamForm form)
{
    return g.decoders[form];
}

FormSpec guessForm(const std::uint8_t *bytes, std::size_t n)
{
    FormGuess g;
    guessStart(g);
    guessFeed(g, bytes, n);
    Framing framing;
    frameBytes(framing, bytes, n, [](long long, const std::vector<std::uint8_t> &) {});
    return guessFinish(g, framing.packets);
}
