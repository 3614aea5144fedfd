// The text forms' parts: words and numbers, shapes, angle conventions, the --line template.

#include "lines.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

static const double DEGREE = 3.14159265358979323846 / 180.0;

// ---- words and numbers ------------------------------------------------------------------------

static bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

static bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool lineTokens(const char *line, std::size_t n, std::vector<LineToken> &tokens)
{
    tokens.clear();
    std::size_t i = 0;
    auto digitAt = [&](std::size_t k) { return k < n && isDigit(line[k]); };
    while (i < n) {
        const char c = line[i];
        LineToken t;
        t.at = i;
        if (isLetter(c)) {
            while (i < n && (isLetter(line[i]) || isDigit(line[i]))) i++;
            t.length = i - t.at;
            tokens.push_back(t);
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
        t.number = true;
        t.value = c == '-' ? -v : v;
        const char *point = static_cast<const char *>(std::memchr(line + body, '.', end - body));
        const bool exponent = std::memchr(line + body, 'e', end - body) || std::memchr(line + body, 'E', end - body);
        t.decimals = exponent ? 6 : point ? int(line + end - point - 1) : 0;
        t.length = end - t.at;
        tokens.push_back(t);
        i = end;
    }
    return true;
}

std::string lineShape(const char *line, const std::vector<LineToken> &tokens)
{
    std::string s;
    for (const LineToken &t : tokens) {
        if (!s.empty()) s += ' ';
        if (t.number) s += '#';
        else s.append(line + t.at, t.length);
    }
    return s;
}

int numberCount(const std::vector<LineToken> &tokens)
{
    int n = 0;
    for (const LineToken &t : tokens) n += t.number;
    return n;
}

std::string lowerCase(std::string text)
{
    for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- angles -----------------------------------------------------------------------------------

const AngleConvention ANGLE_CONVENTIONS[4] = {
    {"zyx", "yaw,pitch,roll", "yaw, pitch, roll as intrinsic Z-Y'-X'' turns (the default)"},
    {"dmp", "", "the MPU-6050 DMP examples' ypr (dmpGetYawPitchRoll: its yaw and pitch turn the other way)"},
    {"bno055", "heading,pitch,-roll",
     "a BNO055's Euler registers: heading (clockwise), then its roll about Y and its pitch about X, in the Android "
     "signs the chip starts in"},
    {"ahrs", "yaw+180,pitch,roll", "the Adafruit AHRS filters' heading, pitch, roll: the heading is the yaw plus 180"},
};

bool parseAngleField(const std::string &text, AngleField &field)
{
    static const struct {
        const char *name;
        AngleAxis axis;
        double sign;
    } NAMES[] = {{"yaw", ANGLE_YAW, 1}, {"heading", ANGLE_YAW, -1}, {"pitch", ANGLE_PITCH, 1}, {"roll", ANGLE_ROLL, 1}};
    AngleField f;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        f.sign = -1;
        at++;
    }
    bool named = false;
    for (const auto &n : NAMES)
        if (text.compare(at, std::strlen(n.name), n.name) == 0) {
            f.axis = n.axis;
            f.sign *= n.sign;
            at += std::strlen(n.name);
            named = true;
            break;
        }
    if (!named) return false;
    if (at < text.size()) {
        if (text[at] != '+' && text[at] != '-') return false;
        const std::string offset = text.substr(at + 1);
        char *end = nullptr;
        const double v = std::strtod(offset.c_str(), &end);
        if (offset.empty() || !isDigit(offset[0]) || *end != '\0' || !(v <= 360)) return false;
        f.offset = text[at] == '-' ? -v : v;
    }
    field = f;
    return true;
}

bool parseAngles(const std::string &text, Angles &angles, std::string &error)
{
    Angles a;
    a.text = text;
    std::string fields = text;
    for (const AngleConvention &c : ANGLE_CONVENTIONS)
        if (text == c.name) {
            a.dmp = c.fields[0] == '\0';
            fields = a.dmp ? "yaw,pitch,roll" : c.fields;
        }
    bool seen[3] = {false, false, false};
    std::size_t at = 0;
    for (int i = 0; i < 3; i++) {
        const std::size_t comma = fields.find(',', at);
        const std::string one = fields.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!parseAngleField(one, a.field[i]) || seen[a.field[i].axis] || (i < 2) != (comma != std::string::npos)) {
            error = "--angles needs zyx, dmp, bno055, ahrs or yaw, pitch and roll once each in the line's order, "
                    "comma-separated, each as -NAME, heading (-yaw) or NAME+DEGREES (yaw+180), not '" +
                    text + "'";
            return false;
        }
        seen[a.field[i].axis] = true;
        at = comma + 1;
    }
    const Angles plain;
    bool same = !a.dmp;
    for (int i = 0; i < 3; i++)
        same = same && a.field[i].axis == plain.field[i].axis && a.field[i].sign == 1 && a.field[i].offset == 0;
    if (same) a.text.clear();  // zyx, however it was written
    angles = a;
    return true;
}

void yprToQuaternion(double yaw, double pitch, double roll, float q[4])
{
    const double half = DEGREE / 2;
    const double cy = std::cos(yaw * half), sy = std::sin(yaw * half);
    const double cp = std::cos(pitch * half), sp = std::sin(pitch * half);
    const double cr = std::cos(roll * half), sr = std::sin(roll * half);
    // q = z(yaw) * y(pitch) * x(roll)
    q[0] = float(cr * cp * cy + sr * sp * sy);
    q[1] = float(sr * cp * cy - cr * sp * sy);
    q[2] = float(cr * sp * cy + sr * cp * sy);
    q[3] = float(cr * cp * sy - sr * sp * cy);
}

// dmpGetYawPitchRoll takes pitch and roll from gravity in the sensor's frame, (-sin pitch, cos
// pitch sin roll, cos pitch cos roll) for the Z-Y'-X'' angles, so its pitch is their -pitch
// (folded into +-180 when upside down) and its roll theirs; its yaw is that of the inverse turn,
// atan2(R[0][1], R[0][0]) = atan2(cos y sin p sin r - sin y cos r, cos y cos p).
static void dmpToQuaternion(double dmpYaw, double dmpPitch, double dmpRoll, float q[4])
{
    const double pitch = -std::asin(std::sin(dmpPitch * DEGREE));
    const double roll = dmpRoll * DEGREE;
    const double Y = dmpYaw * DEGREE;
    const double sp = std::sin(pitch), cp = std::cos(pitch), sr = std::sin(roll), cr = std::cos(roll);
    // cos y and sin y up to one positive factor t: t cos Y = cos y cos p and t sin Y = cos y sin p
    // sin r - sin y cos r.
    const double c = std::cos(Y) / cp;
    const double s = (c * sp * sr - std::sin(Y)) / cr;
    const double yaw = std::atan2(s, c);
    yprToQuaternion(yaw / DEGREE, pitch / DEGREE, roll / DEGREE, q);
}

bool anglesToQuaternion(const Angles &a, const double values[3], float q[4])
{
    double angle[3] = {0, 0, 0};  // yaw, pitch, roll
    for (int i = 0; i < 3; i++) {
        const double v = (values[i] - a.field[i].offset) * a.field[i].sign;
        if (!(std::fabs(v) <= 360.5)) return false;
        angle[a.field[i].axis] = v;
    }
    if (a.dmp) dmpToQuaternion(angle[0], angle[1], angle[2], q);
    else yprToQuaternion(angle[0], angle[1], angle[2], q);
    return true;
}

// ---- the --line template ----------------------------------------------------------------------

bool parseLineTemplate(const std::string &text, LineTemplate &t, std::string &error)
{
    LineTemplate r;
    r.text = text;
    int quaternionFields = 0, angleFields = 0;
    bool seen[4] = {false, false, false, false};
    auto fail = [&](const std::string &why) {
        error = "--line '" + text + "': " + why;
        return false;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '{') {
            const std::size_t close = text.find('}', i);
            if (close == std::string::npos) return fail("a { without its }");
            const std::string name = text.substr(i + 1, close - i - 1);
            LineTemplate::Part p;
            p.number = true;
            AngleField f;
            if (name.empty() || name == "_") {
            } else if (name.size() == 1 && name[0] != '\0' && std::strchr("wxyz", name[0])) {
                p.field = int(std::strchr("wxyz", name[0]) - "wxyz");
                if (seen[p.field]) return fail("{" + name + "} twice");
                seen[p.field] = true;
                quaternionFields++;
            } else if (parseAngleField(name, f)) {
                for (int k = 0; k < angleFields; k++)
                    if (r.convention.field[k].axis == f.axis) return fail("two fields of one angle");
                if (angleFields == 3) return fail("more than three angles");
                p.field = angleFields;
                r.convention.field[angleFields++] = f;
            } else {
                return fail("{" + name +
                            "} is no field: w, x, y, z, yaw, pitch, roll, heading (each as -NAME or "
                            "NAME+DEGREES for an angle), or {} for a number skipped");
            }
            r.parts.push_back(p);
            i = close + 1;
            continue;
        }
        if (text[i] == '}') return fail("a } without its {");
        // Literal text: its words must be there; a number in it is no field.
        const std::size_t next = text.find_first_of("{}", i);
        const std::string literal = text.substr(i, next == std::string::npos ? std::string::npos : next - i);
        std::vector<LineToken> tokens;
        if (!lineTokens(literal.data(), literal.size(), tokens))
            return fail("'" + literal + "' holds a damaged number");
        for (const LineToken &tk : tokens) {
            if (tk.number) return fail("the number in '" + literal + "' is no field: write {} to skip a number");
            LineTemplate::Part p;
            p.word = literal.substr(tk.at, tk.length);
            r.parts.push_back(p);
        }
        i = next == std::string::npos ? text.size() : next;
    }
    if (quaternionFields && angleFields) return fail("fields of a quaternion and of angles together");
    if (quaternionFields != 4 && angleFields != 3)
        return fail("it needs the four fields {w} {x} {y} {z}, or three angles ({yaw} {pitch} {roll} or their like)");
    r.angles = angleFields == 3;
    t = r;
    return true;
}

bool matchTemplate(const LineTemplate &t, const std::vector<LineToken> &tokens, const char *line, double values[4],
                   int &decimals)
{
    if (tokens.size() != t.parts.size()) return false;
    decimals = 99;
    for (std::size_t i = 0; i < tokens.size(); i++) {
        const LineTemplate::Part &p = t.parts[i];
        const LineToken &tk = tokens[i];
        if (p.number != tk.number) return false;
        if (!p.number) {
            if (p.word.size() != tk.length || p.word.compare(0, tk.length, line + tk.at, tk.length) != 0) return false;
            continue;
        }
        if (p.field < 0) continue;
        values[p.field] = tk.value;
        if (tk.decimals < decimals) decimals = tk.decimals;
    }
    return true;
}

double printedUnitTolerance(int decimals)
{
    // Four numbers each off by half their last digit at most: the norm by their length, 10^-d.
    return 0.01 + (decimals > 0 ? std::pow(10.0, -decimals) : 0);
}
