// Limits of the instrument that the instructions and the kernel function
// library hold a value to alike. Python-free.
#pragma once

namespace tvk::ir {

// Widest acquisition or play window the input side takes, in seconds (2048
// cycles of a 4 ns clock).
inline constexpr double kCaptureWidthBound = 8.192e-6;

// The count of a "witi" line is 32 bits wide.
inline constexpr long long kMaxDelayCycles = 4294967295;
// How a refusal of a wait or delay the count cannot hold goes on, after
// "the delay of N cycles" or "the wait of W s".
inline constexpr char kWitiRange[] =
    " does not fit the count of its \"witi\" line (0 to 4294967295 cycles, about 17 s at the default 4 ns base "
    "clock); widths of waits and delays are seconds";

}  // namespace tvk::ir
