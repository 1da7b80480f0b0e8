// Python-free steps of the rules: where overlap runs lie, the order an
// overlap run takes, where a placeholder's tag goes, whole cycle counts and
// the whole blocks an envelope occupies.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tvk::rules::core {

// For every position, the first later position whose `skip` flag is false,
// or skip.size() when there is none; one backward pass.
inline std::vector<std::size_t> next_kept(const std::vector<bool>& skip) {
    const std::size_t n = skip.size();
    std::vector<std::size_t> next(n);
    std::size_t after = n;
    for (std::size_t i = n; i-- > 0;) {
        next[i] = after;
        if (!skip[i]) after = i;
    }
    return next;
}

// The overlap runs of a list: two or more consecutive overlap positions
// followed by a position that is not one. A run still open at the end of
// the list is no run.
inline std::vector<std::vector<std::size_t>> overlap_runs(const std::vector<bool>& overlap) {
    std::vector<std::vector<std::size_t>> runs;
    std::vector<std::size_t> current;
    for (std::size_t i = 0; i < overlap.size(); ++i) {
        if (overlap[i]) {
            current.push_back(i);
            continue;
        }
        if (current.size() >= 2) runs.push_back(std::move(current));
        current.clear();
    }
    return runs;
}

// What an overlap instruction acts on, for keeping the written order of two
// that act on the same thing. A jump (a loop's back jump, the jump out of a
// branch) decides what runs next: nothing moves across it. An instruction of
// no known kind acts on everything.
struct Access {
    enum Use : std::uint8_t { kNone = 0, kRead = 1, kWrite = 2 };
    bool jump = false;
    bool everything = false;
    Use events = kNone;
    Use frames = kNone;
    Use ddr = kNone;
    Use reg = kNone;
    bool reg_known = false;  // false: a register number that is no plain int
    std::int64_t reg_number = 0;
};

inline bool same_thing(Access::Use a, Access::Use b) { return a && b && (a == Access::kWrite || b == Access::kWrite); }

// Whether swapping two instructions could change what either does.
inline bool order_matters(const Access& a, const Access& b) {
    if (a.everything || b.everything) return true;
    if (same_thing(a.events, b.events) || same_thing(a.frames, b.frames) || same_thing(a.ddr, b.ddr)) return true;
    return same_thing(a.reg, b.reg) && (!a.reg_known || !b.reg_known || a.reg_number == b.reg_number);
}

// The order of an overlap run: the longest waits first, but equal waits, and
// any two instructions whose order matters, as written, and nothing across a
// jump (each stretch between jumps is ordered on its own). `greater(a, b)`
// tells whether the wait of item a is longer than that of item b. Returns
// the run's items (0..n-1, as written) in their new order.
template <class Greater>
std::vector<std::size_t> run_order(const std::vector<Access>& access, Greater&& greater) {
    const std::size_t n = access.size();
    std::vector<std::size_t> order;
    order.reserve(n);
    std::vector<bool> placed(n, false);
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start;
        while (end < n && !access[end].jump) ++end;
        // Each pick: among the items whose earlier partners are all placed,
        // the longest wait, the first written among equals.
        for (std::size_t left = end - start; left > 0; --left) {
            std::size_t best = n;
            for (std::size_t i = start; i < end; ++i) {
                if (placed[i]) continue;
                bool free = true;
                for (std::size_t k = start; k < i && free; ++k) free = placed[k] || !order_matters(access[k], access[i]);
                if (!free) continue;
                if (best == n || greater(i, best)) best = i;
            }
            placed[best] = true;
            order.push_back(best);
        }
        if (end < n) {
            placed[end] = true;
            order.push_back(end);
        }
        start = end + 1;
    }
    return order;
}

// The most nops one padding makes: fifty times the 20480 instructions the
// instrument holds at all.
inline constexpr std::int64_t kMaxNops = std::int64_t{1} << 20;

// A count of nops from a real number of cycles: none for zero or less, the
// value itself when it is whole; false when it is not a whole number (NaN
// and infinity included). Counts beyond int64 are clipped, more than can
// ever be made.
inline bool whole_count(double cycles, std::int64_t& count) {
    if (cycles <= 0) {
        count = 0;
        return true;
    }
    if (!std::isfinite(cycles) || cycles != std::floor(cycles)) return false;
    count = cycles >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(cycles);
    return true;
}

// The fixed block of an I/Q play (plyic), and the samples envelope memory
// holds (the envelope checker's limit on their total).
inline constexpr std::int64_t kIQBlock = 32;
inline constexpr std::int64_t kEnvelopeMemory = 131072;

// The unit every envelope of a list is padded to: its block, or the I/Q
// play's 32 samples when the list holds an I/Q envelope (which the checks
// accept only where the block is 32 itself). 0 for a block below 1 (nothing
// is padded).
inline bool envelope_unit(std::int64_t block, bool iq, std::int64_t& unit) {
    unit = block < 1 ? 0 : iq ? kIQBlock : block;
    return true;
}

// n (>= 0) rounded up to a multiple of unit (>= 1); false when that does not
// fit int64.
inline bool round_up(std::int64_t n, std::int64_t unit, std::int64_t& out) {
    const std::int64_t rest = n % unit;
    if (rest == 0) {
        out = n;
        return true;
    }
    return !__builtin_add_overflow(n, unit - rest, &out);
}

}  // namespace tvk::rules::core
