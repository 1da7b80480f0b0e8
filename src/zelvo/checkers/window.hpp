// The timing arithmetic of the overlap checks over plain positions: which
// instruction after a window's owner is the first that does not fit, and how
// many nops follow a position. No Python here: the items are reached through
// an accessor, and the cycle type only needs + and >.
#pragma once

#include <cstddef>
#include <optional>

namespace tvk::checkers::window {

// How the scan treats an instruction, in the order the tests are made. A
// delay stands for the padding of a wait; Skip is a mark that takes no time
// (a register loop's landing mark, a branch's before the jump that leaves
// it); End a landing mark after which nothing is the owner's share (the
// owner's padding up to the mark is all its own wait).
enum class Kind { Delay, Fix, Overlap, Skip, End, Other };

// The instruction that does not fit and the cycles it lacks.
template <class Num>
struct Misfit {
    std::ptrdiff_t at;
    Num missing;
};

// Items: size(), kind(j), wait(j), overhead(j); kind(j) is asked first for a
// position, wait and overhead only when the scan needs them. Positions go
// from index + 1 to the end (a negative one counts from the end).
//
// The instructions that merely pass (set-up, unfixed, markers) add their wait
// time and the scan goes on; a skipped mark adds nothing, an ending mark ends
// the scan, fitting; the first delay,
// fixed-duration or overlap instruction ends it, fitting or not. A delay adds
// its wait time and overhead wherever it stands, the last position included.
template <class Num, class Items>
std::optional<Misfit<Num>> first_misfit(Items& items, std::ptrdiff_t index, const Num& window) {
    Num used{};
    auto ends = [&](std::ptrdiff_t j, const Num& total) -> std::optional<Misfit<Num>> {
        if (total > window) return Misfit<Num>{j, total - window};
        return std::nullopt;
    };
    for (std::ptrdiff_t j = index + 1; j < items.size(); ++j) {
        const bool last = j == items.size() - 1;
        switch (items.kind(j)) {
            case Kind::Delay: return ends(j, used + (items.wait(j) + items.overhead(j)));
            case Kind::Fix: return ends(j, used + items.overhead(j));
            case Kind::Overlap: return ends(j, used + items.wait(j));
            case Kind::Skip: break;
            case Kind::End: return std::nullopt;
            case Kind::Other:
                if (last) return std::nullopt;
                used = used + items.wait(j);
                break;
        }
    }
    return std::nullopt;
}

// 1 plus the nops that directly follow `start`, looking at most 100 positions
// ahead. Items: size(), is_nop(p).
template <class Items>
long nop_run(Items& items, std::ptrdiff_t start) {
    long count = 1;
    for (std::ptrdiff_t i = 0; i < 100; ++i) {
        // start + i + 1 >= size, without overflow for any start
        if (start >= items.size() - (i + 1)) return count;
        if (!items.is_nop(start + i + 1)) return count;
        ++count;
    }
    return count;
}

}  // namespace tvk::checkers::window
