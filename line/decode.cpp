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
    if (d.examples.size() < SKIPPED_EXAMPLES)
        d.examples.push_back(escapeText(reinterpret_cast<const char *>(bytes), n, true, SKIPPED_EXAMPLE_MAX));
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

// ---- text, ypr and line ---------------------------------------------------------------------

static const int SHAPES_GIVEN_UP = 8;  // kept, so one is not taken again at once

// The reading of a line's values, in the decoder's form: w, x, y, z; false when they are none
// (no unit quaternion as printed, a number that is no angle).
static bool readingOf(const Decoder &d, const double v[4], int decimals, bool angles, float q[4])
{
    if (angles) return anglesToQuaternion(d.form == FORM_LINE ? d.spec.line.convention : d.spec.angles, v, q);
    const bool xyzw = d.form == FORM_TEXT && d.spec.xyzw;
    q[0] = float(v[xyzw ? 3 : 0]);
    for (int i = 1; i < 4; i++) q[i] = float(v[xyzw ? i - 1 : i]);
    return isUnit({q[1], q[2], q[3], q[0]}, printedUnitTolerance(decimals));
}

static bool givenUp(const Decoder &d, const std::string &shape)
{
    for (const std::string &s : d.givenUp)
        if (s == shape) return true;
    return false;
}

static void onLine(Decoder &d, std::vector<std::uint8_t> &out)
{
    const std::vector<std::uint8_t> &h = d.held;
    const std::size_t n = h.size();
    bool blank = true;
    for (std::size_t i = 0; i < n && blank; i++) blank = h[i] == ' ' || h[i] == '\t';
    if (blank) return;  // an empty println between readings says nothing
    const char *text = reinterpret_cast<const char *>(h.data());
    if (!lineTokens(text, n, d.tokens)) return skipLine(d, h.data(), n);
    double v[4] = {0, 0, 0, 0};
    int decimals = 0;
    bool angles = d.form == FORM_YPR;
    std::string shape;
    bool fraction = false;
    if (d.form == FORM_LINE) {
        if (!matchTemplate(d.spec.line, d.tokens, text, v, decimals)) return skipLine(d, h.data(), n);
        angles = d.spec.line.angles;
    } else {
        if (numberCount(d.tokens) != (angles ? 3 : 4)) return skipLine(d, h.data(), n);
        shape = lineShape(text, d.tokens);
        if ((!d.shape.empty() && shape != d.shape) || givenUp(d, shape)) return skipLine(d, h.data(), n);
        int k = 0;
        decimals = 99;
        for (const LineToken &t : d.tokens)
            if (t.number) {
                v[k++] = t.value;
                decimals = std::min(decimals, t.decimals);
                fraction = fraction || t.decimals > 0;
            }
    }
    float q[4];
    if (!readingOf(d, v, decimals, angles, q)) {
        if (!angles) d.nonUnit++;
        // The orientation's lines give readings: a shape whose lines keep giving none is another's.
        if (!shape.empty() && shape == d.shape && ++d.invalidRun == 3) {
            d.givenUp.push_back(d.shape);
            if (d.givenUp.size() > std::size_t(SHAPES_GIVEN_UP)) d.givenUp.erase(d.givenUp.begin());
            d.shape.clear();
        }
        return skipLine(d, h.data(), n);
    }
    if (!shape.empty()) {
        // A reading that is all whole numbers (a calibration's 1 0 0 0) names no shape.
        if (d.shape.empty() && !fraction) return skipLine(d, h.data(), n);
        d.shape = shape;
        d.invalidRun = 0;
    }
    if (!angles) {
        if (std::fabs(v[0]) > 0.99) d.restFirst++;
        if (std::fabs(v[3]) > 0.99) d.restLast++;
    }
    emit(d, q, out);
}

// Lines end at a line feed or a carriage return, or both: a blank line between is passed over.
static void feedLines(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out)
{
    for (std::size_t i = 0; i < n; i++) {
        const std::uint8_t b = bytes[i];
        if (b == '\n' || b == '\r') {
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

struct Form {
    StreamForm form;
    const char *name;  // as --from names it
    const char *help;  // a reading, for --help
    void (*feed)(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out);
    void (*finish)(Decoder &d, std::vector<std::uint8_t> &out);
};

static const Form FORMS[FORM_COUNT] = {
    {FORM_BINARY, "binary", "our 19-byte packets, relayed unchanged", feedBinary, finishNothing},
    {FORM_TEAPOT, "teapot",
     "the 14-byte \"$\" 0x02 packets of the motion-processor examples, w x y z as big-endian 16-bit numbers of 1/16384",
     feedTeapot, finishNothing},
    {FORM_TEXT, "text",
     "a line of four numbers, w x y z, with any labels and separators between them (\"Quaternion: 0.99, 0.01, 0.02, 0.03\")",
     feedLines, finishNothing},
    {FORM_YPR, "ypr",
     "a line of three numbers, yaw, pitch and roll in degrees, turned in that order about Z, the new Y and the newest X "
     "(--angles for another order or convention)",
     feedLines, finishNothing},
    {FORM_LINE, "line", "the lines --line TEMPLATE names, their other lines skipped", feedLines, finishNothing},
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

const std::string &formList()
{
    static const std::string list = [] {
        std::string s;
        for (int i = 0; i < FORM_COUNT; i++)
            s += std::string(i == 0 ? "" : i + 1 == FORM_COUNT ? " or " : ", ") + FORMS[i].name;
        return s;
    }();
    return list;
}

std::string formSpecText(const FormSpec &spec)
{
    std::string s = formName(spec.form);
    if (spec.form == FORM_TEXT && spec.xyzw) s += " xyzw";
    if (spec.form == FORM_YPR && !spec.angles.text.empty()) s += " " + spec.angles.text;
    if (spec.form == FORM_LINE) s += " " + spec.line.text;
    return s;
}

bool parseFormSpec(const std::string &text, FormSpec &spec)
{
    FormSpec s;
    const std::size_t space = text.find(' ');
    if (!parseForm(text.substr(0, space), s.form)) return false;
    const std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
    std::string error;
    if (s.form == FORM_LINE) {
        if (!parseLineTemplate(rest, s.line, error)) return false;
    } else if (space != std::string::npos) {
        if (s.form == FORM_TEXT && rest == "xyzw") s.xyzw = true;
        else if (s.form != FORM_YPR || !parseAngles(rest, s.angles, error) || s.angles.text.empty()) return false;
    }
    spec = s;
    return true;
}

// The word as a shell takes it: in single quotes when it holds anything but plain characters.
static std::string shellWord(const std::string &word)
{
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.+-_/=:") ==
            std::string::npos)
        return word;
    std::string s = "'";
    for (char c : word) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

std::string fromOption(const FormSpec &spec)
{
    if (spec.form == FORM_LINE) return "--line " + shellWord(spec.line.text);
    std::string s = std::string("--from ") + formName(spec.form);
    if (spec.form == FORM_TEXT && spec.xyzw) s += " --order xyzw";
    if (spec.form == FORM_YPR && !spec.angles.text.empty()) s += " --angles " + shellWord(spec.angles.text);
    return s;
}

bool isFormOption(const std::string &name)
{
    return name == "--from" || name == "--order" || name == "--angles" || name == "--line";
}

bool takeFormOption(const std::string &name, const std::string &value, FormOptions &o, std::string &error)
{
    if (name == "--from") {
        o.fromGiven = true;
        if (!parseForm(value, o.spec.form)) {
            error = "--from needs " + formList() + ", not '" + value + "'";
            return false;
        }
    } else if (name == "--order") {
        if (value != "wxyz" && value != "xyzw") {
            error = "--order needs wxyz or xyzw, not '" + value + "'";
            return false;
        }
        o.spec.xyzw = value == "xyzw";
        o.orderGiven = true;
    } else if (name == "--angles") {
        if (!parseAngles(value, o.spec.angles, error)) return false;
        o.anglesGiven = true;
    } else {
        if (value.size() > TEMPLATE_MAX) {
            error = "--line takes a template of at most " + std::to_string(TEMPLATE_MAX) + " characters";
            return false;
        }
        if (!parseLineTemplate(value, o.spec.line, error)) return false;
    }
    return true;
}

bool formOptionsDone(FormOptions &o, std::string &error)
{
    const bool line = !o.spec.line.text.empty();
    if (line && o.fromGiven && o.spec.form != FORM_LINE) {
        error = "--line names the lines itself: it goes without --from, or with --from line";
        return false;
    }
    if (line) o.spec.form = FORM_LINE, o.fromGiven = true;
    if (o.spec.form == FORM_LINE && !line) {
        error = "--from line needs --line TEMPLATE";
        return false;
    }
    if (o.orderGiven && o.spec.form != FORM_TEXT) {
        error = o.spec.form == FORM_LINE ? "--order goes with --from text: a --line template names w, x, y and z itself"
                                         : "--order goes with --from text";
        return false;
    }
    if (o.anglesGiven && o.spec.form != FORM_YPR) {
        error = o.spec.form == FORM_LINE ? "--angles goes with --from ypr: a --line template names its angles itself"
                                         : "--angles goes with --from ypr";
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
        s += wrapped(std::string(FORMS[i].name) + (i == FORM_BINARY ? " (the default): " : ": ") + FORMS[i].help + ";",
                     23);
    }
    s +=
        std::string(23, ' ') + wrapped("each reading goes to the command as one packet; lines and packets that hold no "
                                       "reading are skipped and counted",
                                       23);
    s += "  --order ORDER        text: wxyz (the default) or xyzw, the scalar last\n"
         "  --angles CONVENTION  ypr: the convention of the three numbers, a name or three fields in\n"
         "                       the line's order (-yaw,-pitch,roll; heading is -yaw; yaw+180):\n";
    for (const AngleConvention &c : ANGLE_CONVENTIONS)
        s += std::string(23, ' ') + wrapped(std::string(c.name) + ": " + c.help, 23);
    s += "  --line TEMPLATE      the line that holds the orientation, by its words and fields:\n"
         "                       'quat {w} {x} {y} {z}', 'X: {heading} Y: {pitch} Z: {-roll} Sys={}';\n"
         "                       {} skips a number, and every other line is skipped\n";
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
