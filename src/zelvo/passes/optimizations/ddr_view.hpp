// The instructions of a DDR program as the timeline walk reads them: the
// front-end's check and the DDR optimizer each say what every instruction
// is; the run-time ifs and register loops are found here, by the tags of
// their jumps and landings and by the loops' targets.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/kit.hpp"
#include "ddr_time.hpp"

namespace tvk::ddr_time {

// What an instruction is to the walk besides its Bits: a conditional jump,
// the jump over an if branch, a landing placeholder, a register loop's back
// jump, an endless loop's back jump.
enum Role : std::uint8_t { kPlain, kJump, kOver, kLanding, kBack, kEndlessBack };

struct Seen {
    std::uint8_t bits = 0;
    Role role = kPlain;
};

namespace detail {

// A tag read as text; empty when it is no string.
inline std::string tag_text(py::handle ir) {
    py::object tag = getattr(ir, TVK_NAME("tag"));
    if (!PyUnicode_Check(tag.ptr())) return std::string();
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(tag.ptr(), &n);
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<std::size_t>(n));
}

// A wait's seconds as a double; NaN when they are no real number.
inline double seconds(py::handle ir) {
    py::object width = getattr(ir, TVK_NAME("width"));
    double d = PyFloat_AsDouble(width.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::nan("");
    }
    return d;
}

// A loop's count of passes; 0 (no loop) when it is no positive integer.
inline std::uint64_t passes(py::handle ir) {
    py::object count = getattr(ir, TVK_NAME("count"));
    if (!PyLong_Check(count.ptr())) return 0;
    unsigned long long n = PyLong_AsUnsignedLongLong(count.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    return n;
}

}  // namespace detail

// The walk's items of `seq`, instruction i being `seen[i]`. A conditional
// jump becomes an if when its landing, a jump over the if branch before it
// and that jump's landing follow in this order; a landing becomes a loop when
// a later register loop or endless loop's jump goes back to it.
inline std::vector<Item> items_of(const std::vector<py::handle>& seq, const std::vector<Seen>& seen) {
    const std::size_t n = seq.size();
    std::vector<Item> items(n);
    std::unordered_map<std::string, std::vector<std::size_t>> landings;
    std::unordered_map<PyObject*, std::size_t> landing_at;
    for (std::size_t i = 0; i < n; ++i) {
        items[i].bits = seen[i].bits & (kWait | kPlay | kTrig);
        if (items[i].bits & kWait) items[i].width = detail::seconds(seq[i]);
        if (seen[i].role != kLanding) continue;
        landings[detail::tag_text(seq[i])].push_back(i);
        landing_at.emplace(seq[i].ptr(), i);
    }
    // The first landing after `from` that bears `tag`.
    auto landing_after = [&](const std::string& tag, std::size_t from) -> std::size_t {
        auto found = landings.find(tag);
        if (tag.empty() || found == landings.end()) return kNone;
        for (std::size_t at : found->second)
            if (at > from) return at;
        return kNone;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (seen[i].role == kJump) {
            std::size_t land = landing_after(detail::tag_text(seq[i]), i);
            if (land == kNone) continue;
            std::size_t over = kNone;
            for (std::size_t j = land; j-- > i + 1;)
                if (seen[j].role == kOver) {
                    over = j;
                    break;
                }
            if (over == kNone) continue;
            std::size_t end = landing_after(detail::tag_text(seq[over]), land);
            if (end == kNone) continue;
            items[i].bits |= kIf;
            items[i].inside = over;
            items[i].land = land;
            items[i].end = end;
        } else if (seen[i].role == kBack || seen[i].role == kEndlessBack) {
            py::object target = getattr(seq[i], TVK_NAME("target"));
            auto found = landing_at.find(target.ptr());
            if (found == landing_at.end() || found->second >= i) continue;
            Item& head = items[found->second];
            const bool endless = seen[i].role == kEndlessBack;
            std::uint64_t count = endless ? std::numeric_limits<std::uint64_t>::max() : detail::passes(seq[i]);
            if ((head.bits & (kIf | kLoop)) || count == 0) continue;
            head.bits |= kLoop;
            head.end = i;
            head.count = count;
            head.endless = endless;
        }
    }
    return items;
}

// The delay a play carries: the widths of its waits added in order, a wait
// that a loop repeats multiplied by its passes.
inline py::object delay_of(const std::vector<py::handle>& seq, const std::vector<Term>& terms) {
    py::object delay;
    for (const Term& t : terms) {
        py::object width = getattr(seq[t.wait], TVK_NAME("width"));
        if (t.mult != 1) {
            py::object mult = steal(PyLong_FromUnsignedLongLong(t.mult));
            width = steal(PyNumber_Multiply(width.ptr(), mult.ptr()));
        }
        delay = delay ? steal(PyNumber_Add(delay.ptr(), width.ptr())) : width;
    }
    return delay;
}

}  // namespace tvk::ddr_time
