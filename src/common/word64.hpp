// Words the sequencer reads as integers of at most 64 bits, and the widest
// phase both roads take: a play's phase word on the kernel road must fit, and
// past it a double holds no fraction of a turn. No Python here.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace tvk::num {

inline constexpr double kWord64Bound = 9223372036854775808.0;  // 2**63

// A word an integer of 64 bits holds (NaN is none).
inline bool fits_word64(double word) { return std::fabs(word) < kWord64Bound; }

// What a value must be for its word, `per_unit` a unit, to fit: "at most
// <bound> <unit> either way (its word must fit in 64 bits)".
inline std::string word64_range(double per_unit, const char* unit) {
    char bound[32];
    std::snprintf(bound, sizeof bound, "%.3g", kWord64Bound / std::fabs(per_unit));
    return std::string("at most ") + bound + " " + unit + " either way (its word must fit in 64 bits)";
}

// A play's phase word on the kernel road: phase * 65536 / (2 pi) / 32, in
// that order (pi as numpy has it).
inline double play_phase_word(double p) { return p * 65536.0 / (2 * 3.141592653589793) / 32.0; }

}  // namespace tvk::num
