// Two facts about a scheduled list that the timing rule and the window check
// must read alike: which landing marks head a register loop (they take no
// time of their own), and which delays the kernel wrote itself (their "witi"
// line is the whole of their time).
#pragma once

#include <unordered_set>
#include <vector>

#include "call.hpp"
#include "pyops.hpp"
#include "walk.hpp"

namespace tvk {

// The landing marks that register loops jump back to: the `target` of every
// loop of a two-level list, found on its top level and in the block of each
// instruction of unfixed duration. `is_loop` and `is_unfixed` are the
// caller's instance tests.
class LoopHeads {
public:
    LoopHeads() = default;
    template <class IsLoop, class IsUnfixed>
    LoopHeads(py::handle list, IsLoop&& is_loop, IsUnfixed&& is_unfixed) {
        auto take = [&](py::handle ir) {
            if (!is_loop(ir)) return;
            py::object target = lookup_attr(ir, TVK_NAME("target"));
            if (target && !target.is_none() && seen_.insert(target.ptr()).second) kept_.push_back(target);
        };
        for_each(list, [&](py::handle ir) {
            take(ir);
            if (is_unfixed(ir)) for_each(getattr(ir, TVK_NAME("ir_sub")), take);
        });
    }
    bool empty() const { return seen_.empty(); }
    bool has(py::handle ir) const { return !seen_.empty() && seen_.count(ir.ptr()) != 0; }

private:
    std::unordered_set<PyObject*> seen_;
    std::vector<py::object> kept_;  // holds the marks while they are asked for
};

// The end marks of the run-time ifs of a two-level list: the landing marks
// that bear the very tag object of a jump out of an else-branch (compared by
// identity, so that no code of a tag runs). `is_inside` and `is_unfixed` are
// the caller's instance tests; the caller tests that an item asked about is
// a landing mark.
class EndTags {
public:
    EndTags() = default;
    template <class IsInside, class IsUnfixed>
    EndTags(py::handle list, IsInside&& is_inside, IsUnfixed&& is_unfixed) {
        auto take = [&](py::handle ir) {
            if (!is_inside(ir)) return;
            py::object tag = lookup_attr(ir, TVK_NAME("tag"));
            if (tag && seen_.insert(tag.ptr()).second) kept_.push_back(tag);
        };
        for_each(list, [&](py::handle ir) {
            take(ir);
            if (is_unfixed(ir)) for_each(getattr(ir, TVK_NAME("ir_sub")), take);
        });
    }
    bool empty() const { return seen_.empty(); }
    bool bears(py::handle ir) const {
        if (seen_.empty()) return false;
        py::object tag = lookup_attr(ir, TVK_NAME("tag"));
        return tag && seen_.count(tag.ptr()) != 0;
    }

private:
    std::unordered_set<PyObject*> seen_;
    std::vector<py::object> kept_;  // holds the tags while they are asked for
};

// Whether a delay (the caller tests the class) is one the kernel wrote: the
// kernel function library marks it `written`. Its line lasts all its time,
// so nothing is padded after it for the same width.
inline bool written_delay(py::handle ir) {
    py::object mark = lookup_attr(ir, TVK_NAME("written"));
    return mark && truth(mark);
}

}  // namespace tvk
