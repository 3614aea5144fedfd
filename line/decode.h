// The quaternion streams boards send besides our packets, decoded into our packets: the
// "teapot" packets of the motion-processor examples, text lines of four numbers, yaw, pitch
// and roll in degrees, and any line a --line template names. Of a firmware's text only the
// lines of its orientation become readings: without a template the decoder keeps to the first
// shape of line ("quat # # # #") that gives a reading with a fraction in it, and a text reading
// that is no unit quaternion is never sent. Shared by corvane-bridge --from, its checker and the board emulator's
// --replay --from. A decoder takes the stream chunk by chunk, in any cut, and holds at most one
// packet or one line: its memory stays the same whatever the stream.
//
// The forms are one table in decode.cpp (name, what a reading is, feed, finish): a new form is a
// row there and the functions it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framing.h"
#include "lines.h"

enum StreamForm { FORM_BINARY, FORM_TEAPOT, FORM_TEXT, FORM_YPR, FORM_LINE, FORM_COUNT };

constexpr std::size_t TEAPOT_SIZE = 14;
constexpr std::size_t TEXT_LINE_MAX = 256;  // a longer line is no reading: skipped
// A --line template of such a line, each number of it a field: "1" becomes "{}", four "{yaw+180}".
constexpr std::size_t TEMPLATE_MAX = 3 * TEXT_LINE_MAX;
constexpr std::size_t SKIPPED_EXAMPLES = 3;
constexpr std::size_t SKIPPED_EXAMPLE_MAX = 60;  // characters kept of each

// What a board sends, as --from and its companions say it.
struct FormSpec {
    StreamForm form = FORM_BINARY;
    bool xyzw = false;  // text: the scalar last in the line
    Angles angles;      // ypr: --angles
    LineTemplate line;  // line: --line
};

// A form with its defaults.
inline FormSpec formSpec(StreamForm form, bool xyzw = false)
{
    FormSpec s;
    s.form = form;
    s.xyzw = xyzw;
    return s;
}

// A signed permutation of w, x, y, z applied to each reading: "w,x,z,-y" sends (w, x, z, -y).
struct Remap {
    int from[4] = {0, 1, 2, 3};
    float sign[4] = {1, 1, 1, 1};
};

struct Decoder {
    FormSpec spec;
    StreamForm form = FORM_BINARY;  // spec.form
    Remap remap;
    bool remapped = false;
    std::vector<std::uint8_t> held;         // a teapot packet or a line begun
    Framing framing;                        // binary, remapped: framed as the program frames
    bool overlong = false;                  // within a line longer than TEXT_LINE_MAX
    std::vector<LineToken> tokens;          // the line's, as it is read
    std::string shape;                      // text, ypr: the shape of line the readings come from, once one did
    int invalidRun = 0;                     // its lines in a row that gave no reading: three give it up
    std::vector<std::string> givenUp;       // shapes given up, the last few
    long long readings = 0;                 // decoded and sent
    long long skipped = 0;                  // teapot packets or lines that are no reading
    long long skippedBytes = 0;             // teapot: bytes resynchronisation threw away
    long long nonUnit = 0;                  // readings whose norm is more than 1 % off 1 (text: not sent)
    long long restFirst = 0, restLast = 0;  // text: readings near (±1, 0, 0, 0) as written, and (0, 0, 0, ±1)
    std::vector<std::string> examples;      // the first skipped lines, quoted
};

// ---- the forms' names, and the options that choose one --------------------------------------

// "binary", "teapot", "text", "ypr", "line"; false for any other name.
bool parseForm(const std::string &name, StreamForm &form);
const char *formName(StreamForm form);
// "binary, teapot, text, ypr or line".
const std::string &formList();

// A form as a capture keeps it ("text xyzw", "ypr dmp", "line quat {w} {x} {y} {z}"), and back:
// false for a text that names no form of ours, whatever follows the form's name.
std::string formSpecText(const FormSpec &spec);
bool parseFormSpec(const std::string &text, FormSpec &spec);
// The options that show a form: "--from text --order xyzw", "--line 'quat {w} {x} {y} {z}'".
std::string fromOption(const FormSpec &spec);

// The options that say a board's form, shared by corvane-bridge and the board emulator: --from,
// --order, --angles and --line. takeFormOption: whether name is one of them (false with error set when its value
// is wrong); formOptionsDone: the usage errors of the whole set.
struct FormOptions {
    FormSpec spec;
    bool fromGiven = false;  // else a capture's own form, when it has one
    bool orderGiven = false;
    bool anglesGiven = false;
};
bool isFormOption(const std::string &name);
bool takeFormOption(const std::string &name, const std::string &value, FormOptions &o, std::string &error);
bool formOptionsDone(FormOptions &o, std::string &error);
// The --help lines of the form options, from the table.
std::string formOptionsUsage();

// "w,x,z,-y": each of w, x, y, z once, each with an optional sign; false otherwise.
bool parseRemap(const std::string &text, Remap &remap);
// Whether the remap turns each reading as a rotation does (q to a q b, a turn of the world and
// of the sensor's axes): an even number of swaps and sign changes together. Any other shows each
// turn reversed, as its inverse. A rotation with one sign changed is returned in nearest.
bool remapIsRotation(const Remap &remap, std::string &nearest);

// ---- decoding -------------------------------------------------------------------------------

void decoderStart(Decoder &d, const FormSpec &spec, const Remap *remap = nullptr);
// Appends the packets of the readings in bytes to out (19 bytes each, free byte 0).
void decodeFeed(Decoder &d, const std::uint8_t *bytes, std::size_t n, std::vector<std::uint8_t> &out);
// The end of the stream: a last line without its line end is dropped, as a board may have been
// cut off in the middle of it.
void decodeFinish(Decoder &d, std::vector<std::uint8_t> &out);
// The stream broke off (an unplug): what was begun is dropped, the counts stay.
void decodeCut(Decoder &d);
// "teapot: 12 readings, non-unit 0, skipped 3 packets (42 B)", with the first skipped lines'
// text for the text forms; for the status line.
std::string decoderStatus(const Decoder &d);

// A teapot packet of TEAPOT_SIZE bytes that starts "$" 0x02 and ends "\r\n": w, x, y, z.
bool decodeTeapot(const std::uint8_t *packet, float q[4]);
