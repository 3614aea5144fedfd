// The survey of a stream's lines and teapot frames, and the options it leads to.

#include "survey.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "packet.h"
#include "text.h"

void surveyStart(Survey &s)
{
    s = Survey();
    decoderStart(s.teapot, formSpec(FORM_TEAPOT));
}

// The words of a line without numbers that name three angles or a quaternion's four parts, in
// their order: "Output in form roll, pitch, yaw", "Output in form i, j, k, real, accuracy".
static void noteBanner(Survey &s, const char *line, const std::vector<LineToken> &tokens)
{
    std::string angles, parts;
    int named = 0, partsNamed = 0;
    for (const LineToken &t : tokens) {
        const std::string w = lowerCase(std::string(line + t.at, t.length));
        if (w == "roll" || w == "pitch" || w == "yaw" || w == "heading") {
            angles += (named++ ? "," : "") + w;
        } else if (w == "i" || w == "j" || w == "k" || w == "real") {
            parts += (partsNamed++ ? "," : "") + w;
        }
    }
    if (named == 3 && s.angleOrder.empty()) s.angleOrder = angles;
    if (partsNamed == 4 && s.scalarOrder.empty()) s.scalarOrder = parts;
}

static void onLine(Survey &s)
{
    const char *line = reinterpret_cast<const char *>(s.held.data());
    const std::size_t n = s.held.size();
    bool blank = true;
    for (std::size_t i = 0; i < n && blank; i++) blank = line[i] == ' ' || line[i] == '\t';
    if (blank) return;
    s.lines++;
    if (!lineTokens(line, n, s.tokens)) return;
    const int numbers = numberCount(s.tokens);
    for (const LineToken &t : s.tokens)
        if (!t.number && lowerCase(std::string(line + t.at, t.length)) == "calibration") s.calibration = true;
    if (numbers == 0) {
        noteBanner(s, line, s.tokens);
        return;
    }
    const std::string shape = lineShape(line, s.tokens);
    auto seen = std::find_if(s.shapes.begin(), s.shapes.end(), [&](const ShapeSeen &x) { return x.shape == shape; });
    if (seen == s.shapes.end()) {
        if (s.shapes.size() == SURVEY_SHAPES) {
            s.untabled++;
            return;
        }
        ShapeSeen x;
        x.shape = shape;
        x.example.assign(line, n);
        x.numbers = numbers;
        const int looked = std::min(numbers, SURVEY_NUMBERS);
        x.unit.assign(std::size_t(std::max(0, looked - 3)), 0);
        x.scalarFirst = x.scalarLast = x.unit;
        x.angles.assign(std::size_t(std::max(0, looked - 2)), 0);
        x.fractions.assign(std::size_t(looked), 0);
        x.low.assign(std::size_t(looked), 1e300);
        x.high.assign(std::size_t(looked), -1e300);
        s.shapes.push_back(x);
        seen = s.shapes.end() - 1;
    }
    ShapeSeen &x = *seen;
    x.lines++;
    double v[SURVEY_NUMBERS];
    int decimals[SURVEY_NUMBERS];
    int k = 0;
    for (const LineToken &t : s.tokens)
        if (t.number && k < SURVEY_NUMBERS) {
            v[k] = t.value;
            decimals[k++] = t.decimals;
        }
    bool fraction = false;
    for (int i = 0; i < k; i++) {
        x.low[std::size_t(i)] = std::min(x.low[std::size_t(i)], v[i]);
        x.high[std::size_t(i)] = std::max(x.high[std::size_t(i)], v[i]);
        fraction = fraction || decimals[i] > 0;
        x.fractions[std::size_t(i)] += decimals[i] > 0;
    }
    x.fractional += fraction;
    for (int i = 0; i + 3 < k; i++) {
        const int least = *std::min_element(decimals + i, decimals + i + 4);
        const int most = *std::max_element(decimals + i, decimals + i + 4);
        if (most == 0 ||
            !isUnit({float(v[i + 1]), float(v[i + 2]), float(v[i + 3]), float(v[i])}, printedUnitTolerance(least)))
            continue;
        x.unit[std::size_t(i)]++;
        if (std::fabs(v[i]) > 0.99) x.scalarFirst[std::size_t(i)]++;
        if (std::fabs(v[i + 3]) > 0.99) x.scalarLast[std::size_t(i)]++;
    }
    // Whether the line, as a whole, is what --from text or ypr would take: the first such shape is
    // the one they keep to.
    if (x.firstReading < 0 && ((k == 4 && x.unit[0] > 0) || (k == 3 && fraction))) x.firstReading = s.lines;
    for (int i = 0; i + 2 < k; i++) {
        bool angles = decimals[i] > 0 || decimals[i + 1] > 0 || decimals[i + 2] > 0;
        for (int j = i; j < i + 3 && angles; j++) angles = std::fabs(v[j]) <= 360.5;
        if (angles) x.angles[std::size_t(i)]++;
    }
}

void surveyFeed(Survey &s, const std::uint8_t *bytes, std::size_t n)
{
    std::vector<std::uint8_t> ignored;
    decodeFeed(s.teapot, bytes, n, ignored);
    for (std::size_t i = 0; i < n; i++) {
        const std::uint8_t b = bytes[i];
        if (b == '\n' || b == '\r') {
            if (!s.overlong) onLine(s);
            s.overlong = false;
            s.held.clear();
        } else if (!s.overlong) {
            s.held.push_back(b);
            if (s.held.size() > TEXT_LINE_MAX) {
                s.overlong = true;
                s.held.clear();
            }
        }
    }
}

// ---- the advice ---------------------------------------------------------------------------------

// The best window of a shape's counts, and its count: of two windows as good, the one whose
// numbers more often have fractions (angles rather than a counter and a status beside them).
static int bestWindow(const ShapeSeen &x, const std::vector<long long> &counts, int width, long long &count)
{
    int best = -1;
    long long bestFractions = -1;
    count = 0;
    for (std::size_t i = 0; i < counts.size(); i++) {
        long long fractions = 0;
        for (std::size_t j = i; j < i + std::size_t(width); j++) fractions += x.fractions[j];
        if (counts[i] > count || (counts[i] == count && count > 0 && fractions > bestFractions)) {
            count = counts[i];
            best = int(i);
            bestFractions = fractions;
        }
    }
    return best;
}

// The word before each number of a shape's example, lower case: its labels.
static std::vector<std::string> labels(const ShapeSeen &x)
{
    std::vector<LineToken> tokens;
    std::vector<std::string> out;
    lineTokens(x.example.data(), x.example.size(), tokens);
    std::string last;
    for (const LineToken &t : tokens) {
        if (t.number) {
            out.push_back(last);
            last.clear();
        } else {
            last = lowerCase(x.example.substr(t.at, t.length));
        }
    }
    return out;
}

// The example with its numbers replaced by fields (fields[i] for number i, "{}" without one) and
// its separators kept, but for a run of blanks or other characters that becomes one space (a
// template's separators match any): a --line template.
static std::string templateOf(const ShapeSeen &x, const std::vector<std::string> &fields)
{
    std::vector<LineToken> tokens;
    lineTokens(x.example.data(), x.example.size(), tokens);
    std::string t;
    std::size_t at = 0;
    int k = 0;
    for (const LineToken &tk : tokens) {
        for (std::size_t i = at; i < tk.at; i++) {
            const char c = x.example[i];
            const char kept = c > 0x20 && c < 0x7F && c != '{' && c != '}' && c != '\'' ? c : ' ';
            if (kept != ' ' || (!t.empty() && t.back() != ' ')) t += kept;
        }
        if (tk.number) {
            const std::size_t f = std::size_t(k++);
            t += "{" + (f < fields.size() ? fields[f] : std::string()) + "}";
        } else {
            t += x.example.substr(tk.at, tk.length);
        }
        at = tk.at + tk.length;
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// Another shape that --from text or ypr would take as well (a game rotation vector beside the
// rotation vector): which one they keep to would depend on which comes first, so only a template
// is sure.
static bool rivals(const Survey &s, const ShapeSeen &chosen, bool angles)
{
    for (const ShapeSeen &x : s.shapes)
        if (&x != &chosen && x.numbers == (angles ? 3 : 4) && x.firstReading >= 0) return true;
    return false;
}

static std::string example(const ShapeSeen &x)
{
    return escapeText(x.example.data(), x.example.size(), true, SKIPPED_EXAMPLE_MAX);
}

// Where the scalar stands among the four numbers at window: 0 or 3, and a note when it could
// not be told.
static int scalarAt(const Survey &s, const ShapeSeen &x, int window, std::string &note)
{
    const std::vector<std::string> l = labels(x);
    auto scalarLabel = [](const std::string &w) {
        return w == "w" || w == "qw" || w == "r" || w == "real" || w == "q0";
    };
    if (l.size() >= std::size_t(window + 4)) {
        if (scalarLabel(l[std::size_t(window)])) return 0;
        if (scalarLabel(l[std::size_t(window + 3)])) return 3;
    }
    if (!s.scalarOrder.empty()) return s.scalarOrder.rfind("real", 0) == 0 ? 0 : 3;
    const long long unit = x.unit[std::size_t(window)];
    if (x.scalarLast[std::size_t(window)] * 10 >= unit * 9 && x.scalarFirst[std::size_t(window)] * 10 < unit) return 3;
    if (x.scalarFirst[std::size_t(window)] * 10 >= unit * 9) return 0;
    note = "the board moved, so the order of its four numbers could not be told: w first is assumed (--order xyzw "
           "or a --line with {w} last if its quaternion does not turn as the board does)";
    return 0;
}

static Advice quaternionAdvice(const Survey &s, const ShapeSeen &x, int window)
{
    Advice a;
    const int scalar = scalarAt(s, x, window, a.note);
    a.readings = x.unit[std::size_t(window)];
    if (x.numbers == 4 && !rivals(s, x, false)) {
        a.spec = formSpec(FORM_TEXT, scalar == 3);
        a.what = scalar == 3 ? "text lines of four numbers, the scalar last" : "text lines of four numbers";
    } else {
        std::vector<std::string> fields(std::size_t(window), "");
        for (const char *f : scalar == 3 ? std::vector<const char *>{"x", "y", "z", "w"}
                                         : std::vector<const char *>{"w", "x", "y", "z"})
            fields.push_back(f);
        a.spec.form = FORM_LINE;
        std::string error;
        parseLineTemplate(templateOf(x, fields), a.spec.line, error);
        a.what = x.numbers == 4 ? "text lines of four numbers, of one shape among others like it"
                                : "a quaternion among the " + std::to_string(x.numbers) + " numbers of a line";
    }
    char b[160];
    std::snprintf(b, sizeof b, "%lld of %lld lines of the shape ", a.readings, x.lines);
    a.evidence = b + escapeText(x.shape, true) + " hold a unit quaternion, e.g. " + example(x);
    return a;
}

static bool angleName(const std::string &w)
{
    return w == "yaw" || w == "pitch" || w == "roll" || w == "heading";
}

static Advice angleAdvice(const Survey &s, const ShapeSeen &x, int window)
{
    Advice a;
    a.readings = x.angles[std::size_t(window)];
    const std::vector<std::string> l = labels(x);
    std::string convention, why;
    const std::string first = x.shape.substr(0, x.shape.find(' '));
    if (lowerCase(first) == "ypr" && x.numbers == 3) {  // the DMP examples' line: a template cannot take its formulas
        convention = "dmp";
        why = "a line that starts \"ypr\", as the MPU-6050 DMP examples print dmpGetYawPitchRoll";
    } else if (l.size() >= std::size_t(window + 3) && angleName(l[std::size_t(window)]) &&
               angleName(l[std::size_t(window + 1)]) && angleName(l[std::size_t(window + 2)])) {
        convention = l[std::size_t(window)] + "," + l[std::size_t(window + 1)] + "," + l[std::size_t(window + 2)];
        why = "the labels name them";
    } else if (!s.angleOrder.empty()) {
        convention = s.angleOrder;
        why = "a line of the firmware names their order";
    } else if (x.low[std::size_t(window)] >= 0 && x.high[std::size_t(window)] <= 360 && s.calibration) {
        convention = "bno055";
        why = "a heading from 0 to 360 first, beside a calibration, as a BNO055's Euler angles";
    } else if (x.low[std::size_t(window)] >= 0 && x.high[std::size_t(window)] <= 360 &&
               lowerCase(first) == "orientation") {
        convention = "ahrs";
        why = "\"Orientation:\" and a heading from 0 to 360, as the Adafruit AHRS examples print it";
    } else {
        convention = "zyx";
        a.note = "nothing in the stream names the angles: yaw, pitch and roll in that order are assumed (--angles if "
                 "the cube does not turn as the board does)";
    }
    Angles angles;
    std::string error;
    if (!parseAngles(convention, angles, error)) {  // names that repeat an angle name no order
        convention = "zyx";
        why.clear();
        a.note = "nothing in the stream names the angles: yaw, pitch and roll in that order are assumed (--angles if "
                 "the cube does not turn as the board does)";
        parseAngles(convention, angles, error);
    }
    if (x.numbers == 3 && (!rivals(s, x, true) || angles.dmp)) {  // the DMP's has no template
        a.spec = formSpec(FORM_YPR);
        a.spec.angles = angles;
        a.what = "text lines of yaw, pitch and roll";
    } else {
        std::vector<std::string> fields(std::size_t(window), "");
        const AngleConvention *named = nullptr;
        for (const AngleConvention &c : ANGLE_CONVENTIONS)
            if (convention == c.name) named = &c;
        const std::string f = named ? named->fields : convention;
        for (std::size_t at = 0, comma; at <= f.size(); at = comma + 1) {
            comma = f.find(',', at);
            if (comma == std::string::npos) comma = f.size();
            fields.push_back(f.substr(at, comma - at));
        }
        a.spec.form = FORM_LINE;
        parseLineTemplate(templateOf(x, fields), a.spec.line, error);
        a.what = x.numbers == 3 ? "text lines of yaw, pitch and roll, of one shape among others like it"
                                : "yaw, pitch and roll among the " + std::to_string(x.numbers) + " numbers of a line";
    }
    char b[160];
    std::snprintf(b, sizeof b, "%lld of %lld lines of the shape ", a.readings, x.lines);
    a.evidence = b + escapeText(x.shape, true) + " hold three angles, e.g. " + example(x) +
                 (why.empty() ? "" : "; taken as " + convention + ": " + why);
    return a;
}

Advice surveyFinish(Survey &s, long long packets)
{
    std::vector<std::uint8_t> ignored;
    decodeFinish(s.teapot, ignored);
    const ShapeSeen *quaternion = nullptr, *angles = nullptr;
    int quaternionAt = -1, anglesAt = -1;
    long long quaternions = 0, angleLines = 0;
    for (const ShapeSeen &x : s.shapes) {
        long long count;
        int at = bestWindow(x, x.unit, 4, count);
        if (at >= 0 && count >= 3 && count * 4 >= x.lines * 3 && count > quaternions) {
            quaternion = &x;
            quaternionAt = at;
            quaternions = count;
        }
        at = bestWindow(x, x.angles, 3, count);
        if (at >= 0 && count >= 3 && count * 4 >= x.lines * 3 && count > angleLines && !(quaternion == &x)) {
            angles = &x;
            anglesAt = at;
            angleLines = count;
        }
    }
    const long long most = std::max(packets, 2LL);
    const long long teapots = 2 * s.teapot.readings >= s.teapot.skipped ? s.teapot.readings : 0;
    Advice a;
    // A quaternion rather than angles where a firmware prints both: it has no convention to guess.
    if (teapots > most && teapots >= quaternions && teapots >= angleLines) {
        a.spec = formSpec(FORM_TEAPOT);
        a.what = "teapot packets";
        a.readings = teapots;
        char b[160];
        std::snprintf(b, sizeof b,
                      "%lld readings in 14-byte \"$\" 02 ... \"\\r\\n\" packets, %lld damaged stretches skipped",
                      s.teapot.readings, s.teapot.skipped);
        a.evidence = b;
    } else if (quaternion && quaternions > most && quaternions * 2 >= angleLines) {
        a = quaternionAdvice(s, *quaternion, quaternionAt);
    } else if (angles && angleLines > most) {
        a = angleAdvice(s, *angles, anglesAt);
    }
    return a;
}

Advice surveyBytes(const std::uint8_t *bytes, std::size_t n)
{
    Survey s;
    surveyStart(s);
    surveyFeed(s, bytes, n);
    Framing framing;
    frameBytes(framing, bytes, n, [](long long, const std::vector<std::uint8_t> &) {});
    return surveyFinish(s, framing.packets);
}
