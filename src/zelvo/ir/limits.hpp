// Limits of the instrument that the instructions and the kernel function
// library hold a value to alike. Python-free.
#pragma once

namespace tvk::ir {

// Widest acquisition or play window the input side takes, in seconds (2048
// cycles of a 4 ns clock).
inline constexpr double kCaptureWidthBound = 8.192e-6;

}  // namespace tvk::ir
