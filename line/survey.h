// What a stream that is not our packets holds, and the options that show it: its teapot frames,
// and the shapes of its text lines with what their numbers look like (unit quaternions, angles,
// whole numbers), so that of all a firmware prints the line of its orientation is found and
// named. Shared by corvane-bridge --check and the relay's notice of a stream in another form.
// Memory stays bounded: at most SURVEY_SHAPES shapes, each with one example line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode.h"

constexpr std::size_t SURVEY_SHAPES = 16;
constexpr int SURVEY_NUMBERS = 32;  // of a line's numbers, the first this many are looked at

// One shape of line ("quat # # # #") and what its numbers were.
struct ShapeSeen {
    std::string shape;
    std::string example;  // its first line, as it came
    long long lines = 0;
    int numbers = 0;
    long long fractional = 0;                        // lines with a number with a fraction
    std::vector<long long> unit;                     // [i]: lines whose numbers i..i+3 are a unit quaternion as printed
    std::vector<long long> scalarFirst, scalarLast;  // of those, at rest with the first or the last near 1
    std::vector<long long> angles;     // [i]: lines whose numbers i..i+2 are within 360, one with a fraction
    std::vector<long long> fractions;  // [i]: lines whose number i has a fraction
    std::vector<double> low, high;     // each number's range
    long long firstReading = -1;       // the line (of the stream) that first gave a reading as a whole
};

struct Survey {
    Decoder teapot;
    std::vector<std::uint8_t> held;  // the line begun
    bool overlong = false;
    std::vector<LineToken> tokens;
    std::vector<ShapeSeen> shapes;  // in the order they first came
    long long lines = 0;            // ended lines, blank ones aside
    long long untabled = 0;         // lines of shapes beyond the table
    std::string angleOrder;         // a banner's words naming the angles in order: "roll,pitch,yaw"
    std::string scalarOrder;        // one naming a quaternion's: "i,j,k,real"
    bool calibration = false;       // a line says Calibration (a BNO055's Euler angles then)
};

// What the stream holds, as options and words for a report.
struct Advice {
    FormSpec spec;           // FORM_BINARY: nothing of another form
    std::string what;        // "text lines of four numbers (quat # # # #)"
    std::string evidence;    // counts and the line's example
    std::string note;        // what could not be told (the order of a moving board's numbers)
    long long readings = 0;  // lines that give readings taken so
};

void surveyStart(Survey &s);
void surveyFeed(Survey &s, const std::uint8_t *bytes, std::size_t n);
// The end of the stream (a line not ended is left out) and what it holds, given the number of
// our packets the program's framing found in it: another form only with at least 3 readings,
// more than our packets.
Advice surveyFinish(Survey &s, long long packets);
// The same for bytes in memory (a few KiB at most: the relay's first bytes).
Advice surveyBytes(const std::uint8_t *bytes, std::size_t n);
