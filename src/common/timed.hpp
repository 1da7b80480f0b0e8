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

// Every item of a two-level list: its top level, and right after each
// instruction of unfixed duration (`is_unfixed`, the caller's test) its block.
template <class IsUnfixed, class F>
void each_two_level(py::handle list, IsUnfixed&& is_unfixed, F&& f) {
    for_each(list, [&](py::handle ir) {
        f(ir);
        if (is_unfixed(ir)) for_each(getattr(ir, TVK_NAME("ir_sub")), f);
    });
}

// The objects a field of some items of a two-level list holds (`is_kind`
// and `is_unfixed` are the caller's instance tests), kept while they are
// asked for and compared by identity, so that no code of theirs runs.
class FieldObjects {
public:
    FieldObjects() = default;
    template <class IsKind, class IsUnfixed>
    FieldObjects(py::handle list, PyObject* field, IsKind&& is_kind, IsUnfixed&& is_unfixed) {
        each_two_level(list, is_unfixed, [&](py::handle ir) {
            if (is_kind(ir)) take(ir, field);
        });
    }
    // What `field` of `ir` holds, kept: for a walk of the caller's own that
    // finds several kinds at once.
    void take(py::handle ir, PyObject* field) {
        py::object value = lookup_attr(ir, field);
        if (value && !value.is_none() && seen_.insert(value.ptr()).second) kept_.push_back(value);
    }
    bool empty() const { return seen_.empty(); }
    bool has(py::handle obj) const {
        // Most lists hold one or two: a look along them beats the hash.
        if (kept_.size() <= 4) {
            for (const py::object& v : kept_)
                if (v.ptr() == obj.ptr()) return true;
            return false;
        }
        return seen_.count(obj.ptr()) != 0;
    }

private:
    std::unordered_set<PyObject*> seen_;
    std::vector<py::object> kept_;
};

// The landing marks that register loops jump back to: the `target` of every
// loop of a two-level list, found on its top level and in the block of each
// instruction of unfixed duration.
class LoopHeads : public FieldObjects {
public:
    LoopHeads() = default;
    template <class IsLoop, class IsUnfixed>
    LoopHeads(py::handle list, IsLoop&& is_loop, IsUnfixed&& is_unfixed)
        : FieldObjects(list, TVK_NAME("target"), is_loop, is_unfixed) {}
};

// The end marks of the run-time ifs of a two-level list: the landing marks
// that bear the very tag object of a jump out of an else-branch. The caller
// tests that an item asked about is a landing mark.
class EndTags : public FieldObjects {
public:
    EndTags() = default;
    template <class IsInside, class IsUnfixed>
    EndTags(py::handle list, IsInside&& is_inside, IsUnfixed&& is_unfixed)
        : FieldObjects(list, TVK_NAME("tag"), is_inside, is_unfixed) {}
    bool bears(py::handle ir) const {
        if (empty()) return false;
        py::object tag = lookup_attr(ir, TVK_NAME("tag"));
        return tag && has(tag);
    }
};

// Whether a delay (the caller tests the class) is one the kernel wrote: the
// kernel function library marks it `written`. Its line lasts all its time,
// so nothing is padded after it for the same width.
inline bool written_delay(py::handle ir) {
    py::object mark = lookup_attr(ir, TVK_NAME("written"));
    return mark && truth(mark);
}

}  // namespace tvk
