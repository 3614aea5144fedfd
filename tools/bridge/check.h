// The stream checker of corvane-bridge --check: reads what a board sent (live or from a capture)
// and tells a firmware author what is wrong with it, each finding with its evidence and its
// likely cause.
#pragma once

#include <string>
#include <vector>

#include "capture.h"

// Writes the report into report; returns the number of findings.
int checkStream(const std::vector<CaptureChunk> &chunks, std::string &report);
