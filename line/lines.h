// The text forms' parts: a line taken apart into words and numbers, its shape, the --line
// template that names a line's fields, and the angle conventions of yaw, pitch and roll. The
// text decoders (decode.cpp) and the checker's survey of a stream's lines (check.cpp) build on
// them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// ---- words and numbers ------------------------------------------------------------------------

// One word (a label: a letter first, digits inside it included: q0, ax2) or one number of a line.
struct LineToken {
    bool number = false;
    double value = 0;
    int decimals = 0;                // digits after the point; an exponent counts as many
    std::size_t at = 0, length = 0;  // where in the line
};

// The words and numbers of a line (no line end), anything else between them a separator. False
// when a number cannot be one (1.2.3, 5e999, 7abc, 0x3f) or is no finite double.
bool lineTokens(const char *line, std::size_t n, std::vector<LineToken> &tokens);
// The line with its words kept and each number a "#", one space between: "quat # # # #".
std::string lineShape(const char *line, const std::vector<LineToken> &tokens);
// The numbers' count.
int numberCount(const std::vector<LineToken> &tokens);
// Words as they are compared: in lower case ("Calibration", "Send any character").
std::string lowerCase(std::string text);

// ---- angles -----------------------------------------------------------------------------------

enum AngleAxis { ANGLE_YAW, ANGLE_PITCH, ANGLE_ROLL };  // about Z, the new Y, the newest X

// One number of a reading: sign * the angle + offset, in degrees ("-yaw", "yaw+180"; "heading" is
// -yaw, a compass's clockwise turn).
struct AngleField {
    AngleAxis axis = ANGLE_YAW;
    double sign = 1, offset = 0;
};

// How a line's three angles make a turn: which angle each is, in the line's order, and the
// conversion: intrinsic Z-Y'-X'' turns, or the inverse of the motion-processor examples'
// dmpGetYawPitchRoll (yaw of the inverse turn, pitch and roll from gravity).
struct Angles {
    bool dmp = false;
    AngleField field[3] = {{ANGLE_YAW, 1, 0}, {ANGLE_PITCH, 1, 0}, {ANGLE_ROLL, 1, 0}};
    std::string text;  // as --angles gave it: empty for the default
};

// The conventions of the common firmwares, by name: the fields in the line's order (empty for
// dmp, which has a conversion of its own) and a line of --help.
struct AngleConvention {
    const char *name;
    const char *fields;
    const char *help;
};
extern const AngleConvention ANGLE_CONVENTIONS[4];

// --angles: a convention's name or three fields, comma-separated ("-yaw,-pitch,roll",
// "heading,pitch,-roll"); false with the usage error.
bool parseAngles(const std::string &text, Angles &angles, std::string &error);
// One field of a template or a list: "-yaw", "heading", "yaw+180"; false for anything else.
bool parseAngleField(const std::string &text, AngleField &field);
// The turn of three numbers in the line's order; false when one is no angle (beyond 360
// degrees from its offset).
bool anglesToQuaternion(const Angles &angles, const double values[3], float q[4]);
// Yaw, pitch and roll in degrees as intrinsic Z-Y'-X'' turns: w, x, y, z.
void yprToQuaternion(double yaw, double pitch, double roll, float q[4]);

// ---- the --line template ----------------------------------------------------------------------

// A line's words and numbers, each number a field: w x y z, or three angle fields, or skipped.
struct LineTemplate {
    struct Part {
        bool number = false;
        std::string word;  // a word to be there
        int field = -1;    // a number: w, x, y, z as 0 to 3, an angle as 0 to 2, -1 skipped
    };
    std::vector<Part> parts;
    bool angles = false;  // fields of yaw, pitch and roll, else of w, x, y, z
    Angles convention;    // the angle fields, in the line's order
    std::string text;
};

// "quat {w} {x} {y} {z}", "X: {heading} Y: {roll} Z: {pitch} Sys={}": literal words and numbers'
// fields in braces; separators match any separators. False with the usage error.
bool parseLineTemplate(const std::string &text, LineTemplate &t, std::string &error);
// The values of a line that matches (w x y z, or the angles in the line's order); false when
// its words or its count of numbers differ.
bool matchTemplate(const LineTemplate &t, const std::vector<LineToken> &tokens, const char *line, double values[4],
                   int &decimals);

// ---- a quaternion written as text -------------------------------------------------------------

// How far off 1 the norm of a quaternion printed with decimals digits may be: each number rounded
// by half a unit of its last digit.
double printedUnitTolerance(int decimals);
