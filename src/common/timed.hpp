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

// The objects a field of some items of a two-level list holds, taken from
// the items a walk of the caller's hands over (each_two_level, with the
// caller's instance tests), kept while they are asked for and compared by
// identity, so that no code of theirs runs.
class FieldObjects {
public:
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

protected:
    // What `field` of `ir` holds, kept.
    void take_field(py::handle ir, PyObject* field) {
        py::object value = lookup_attr(ir, field);
        if (value && !value.is_none() && seen_.insert(value.ptr()).second) kept_.push_back(value);
    }

private:
    std::unordered_set<PyObject*> seen_;
    std::vector<py::object> kept_;
};

// The landing marks that loops jump back to: the `target` of every loop
// (a register loop's, or an endless loop's back jump) a walk hands over.
class LoopHeads : public FieldObjects {
public:
    void take(py::handle loop) { take_field(loop, TVK_NAME("target")); }
};

// The end marks of the run-time ifs of a two-level list: the landing marks
// that bear the very tag object of a jump out of an else-branch (each such
// jump a walk hands over). The caller tests that an item asked about is a
// landing mark.
class EndTags : public FieldObjects {
public:
    void take(py::handle inside) { take_field(inside, TVK_NAME("tag")); }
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
