// What a plain road read, kept next to the memo that stands for it.
//
// A memo's answer is the answer of the steps it stands for, which run
// functions of other modules found by name when they run: a rebinding in
// any of those modules (inspect.getsourcelines, a generator class, a
// builtin) changes what the road gives while the step itself stays as it
// was. So the road is not listed by hand: each run that makes an entry is
// watched, and every module whose functions it ran, the modules and classes
// those functions name, and the functions themselves (code and defaults)
// are recorded, and so are the dicts and lists found there as values or
// defaults, whole (what such a library table holds is read by the road too).
// While all of it stands (each dict's version tag, or, where
// that tag changed or cannot be read, the very objects under every name the
// road reads there; each list's items) the entries hold; once any of it changed, the memo drops
// them all and records anew from its next run. A run that raised a warning,
// or that could not be watched whole, makes no entry: a warning is part of
// the answer, and the filters in force decide what it does.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "call.hpp"
#include "pinned.hpp"

namespace tvk {

class Road {
public:
    // `drop` lets go of every entry of the memo the road guards.
    explicit Road(void (*drop)()) : drop_(drop) {}
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // Everything recorded still stands; when it does not, the memo's entries
    // are dropped, the record forgotten, and false returned. Runs no Python
    // code but the release of what the memo held.
    bool stands();

    // Runs `plain` (the road itself) watched, and adds what it read to the
    // record (one that no longer stood is dropped first, with the memo's
    // entries). `remember` says whether an entry may be made of its answer:
    // the run was watched whole and raised no warning.
    template <class F>
    py::object run(F&& plain, bool& remember) {
        Watching w;
        py::object result = plain();
        remember = w.finish(*this);
        return result;
    }

    // `o`, a dict the memo compares at each hit what it reads of (the entry
    // it stands for), is not watched whole.
    void checked_by_memo(PyObject* o) {
        if (o == checked_) return;
        Py_XINCREF(o);
        std::swap(o, checked_);
        Py_XDECREF(o);
    }

    // Some run was recorded since the record was last forgotten.
    bool recorded() const { return !watches_.empty(); }

    // A run watched: installs the watch on entry, takes it off on finish or
    // when left by an exception (nothing recorded then).
    class Watching {
    public:
        Watching();
        ~Watching();
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;
        bool finish(Road& road);
        struct Seen;

    private:
        Seen* seen_ = nullptr;
        bool watched_ = false;
        bool sentinel_ = false;
        bool stopped_ = false;
        std::uint64_t warnings_before_ = 0;
        PyObject* filters_ = nullptr;       // held: the filter list the sentinel went into
        PyObject* filter_items_ = nullptr;  // held: its items then, a tuple
        void start();
        void stop();
    };

private:

    struct Read {
        PyObject* name;   // held
        PyObject* value;  // held; nullptr: absent
    };
    struct Watch {
        Watch(PyObject* d, PyObject* o) : dict(Py_NewRef(d)), owner(Py_XNewRef(o)) {}
        PyObject* dict;   // held
        PyObject* owner;  // held: the class whose dict it is; nullptr for a module
        std::uint64_t version = 0;
        std::vector<Read> reads;
        std::unordered_set<PyObject*> names;  // those of reads
        bool all_keys = false;  // a class dict: every key is read
        bool globals = false;   // some code runs with it as globals: absent names are read too
        // A dict found as a value read: watched whole, by its tag; without
        // one, by its keys and values in order (then in reads).
        bool contents = false;
    };
    // A list found as a value read, with its items then (all held).
    struct Listed {
        PyObject* list;
        std::vector<PyObject*> items;
    };

    bool still(Watch& w);
    void forget();
    std::size_t index(PyObject* dict) const;  // watches_.size(): none
    void read_names(Watch& w, PyObject* names);
    void read_all(Watch& w);
    void contain(PyObject* o, std::unordered_set<PyObject*>& watched);
    bool lists_stand() const;

    void (*drop_)();
    PyObject* checked_ = nullptr;  // held
    std::vector<Watch> watches_;
    // Each watch's dict and tag, in the same order.
    struct Tag {
        PyObject* dict;
        std::uint64_t version;
    };
    std::vector<Tag> tags_;
    std::vector<Listed> lists_;
    std::unordered_set<PyObject*> listed_;  // the lists of lists_
    std::vector<PinnedFunction> pins_;
    // What each pin's function runs, in one array (the pins hold it).
    std::vector<FunctionState> states_;
    std::unordered_set<PyObject*> pinned_;  // the functions of pins_
    // The codes and builtin functions met by the runs recorded (held).
    std::unordered_set<PyObject*> known_;
};

}  // namespace tvk
