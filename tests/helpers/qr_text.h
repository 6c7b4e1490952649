// Turns a QR code drawn with half blocks back into a picture and scans it.
#pragma once

#include <string>

namespace glimmerframe::testing {

// Writes the drawing (lines of two spaces then half-block characters) as a
// PGM picture, light modules white, 4 pixels per module.
void qr_drawing_to_pgm(const std::string& drawing, const std::string& path);

// What zbarimg reads from the drawing; empty when it reads nothing.
std::string scan_qr_drawing(const std::string& drawing);

}  // namespace glimmerframe::testing
