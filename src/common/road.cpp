// Relies on: a Python function reads the globals and builtins its frame
// holds, by the names of its code (co_names, attribute names among them),
// and a module's functions run with that module's dict as globals; so the
// calls a run makes name every module dict the run reads by name, and the
// names each of them is read by. A dict's version tag changes with every
// change of the dict; where it cannot be read, or changed, the names read
// are compared one by one, which runs no Python code for a dict of str keys.
// A warning raised anywhere consults the filters in order, calling the
// match() of a filter's message: a filter put first whose match() counts
// and says no sees every warning and changes none. A profile installed
// without an object is one sys.getprofile() shows as None, as it shows no
// profile at all: the watched code sees what it would see unwatched, and
// can replace the watch but never put it back.
#include "road.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "insides.hpp"
#include "keep.hpp"

namespace tvk {

namespace {

// How many warnings the filters were asked about (the sentinel's count).
std::uint64_t g_warnings = 0;

// The filter entry put first while a run is watched: its message matches
// nothing, and counts each time it is asked.
PyObject* sentinel_filter() {
    static PyObject* const entry = [] {
        py::cpp_function match([](py::handle) {
            ++g_warnings;
            return false;
        });
        py::object ns = py::module_::import("types").attr("SimpleNamespace")();
        ns.attr("match") = match;
        return keep(py::make_tuple("ignore", ns, borrow(PyExc_Warning), py::none(), 0));
    }();
    return entry;
}

// The warnings module's filter list, when it is the list the interpreter
// reads (nullptr otherwise); a new reference.
PyObject* filter_list() {
    PyObject* warnings = PyImport_GetModule(TVK_NAME("warnings"));
    if (!warnings) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* filters = PyObject_GetAttr(warnings, TVK_NAME("filters"));
    Py_DECREF(warnings);
    if (!filters) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyList_Check(filters)) {
        Py_DECREF(filters);
        return nullptr;
    }
    return filters;
}

// Takes the sentinel out of `filters` wherever it now stands.
void remove_sentinel(PyObject* filters) {
    for (Py_ssize_t i = PyList_GET_SIZE(filters) - 1; i >= 0; --i)
        if (PyList_GET_ITEM(filters, i) == sentinel_filter() && PySequence_DelItem(filters, i) < 0) PyErr_Clear();
}

PyObject* getprofile() {
    static PyObject* const fn = keep(py::module_::import("sys"), "getprofile");
    return fn;
}

// sys.getprofile() shows no profile (nullptr when it fails; the error is
// cleared).
bool profile_shown_none(bool& failed) {
    PyObject* now = PyObject_CallNoArgs(getprofile());
    failed = !now;
    if (!now) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(now);
    return now == Py_None;
}

// A Python function that does nothing: the watch notes its calls, so that,
// where the thread's profile cannot be read, calling it tells whether the
// watch is still the profile in force.
PyObject* probe() {
    static PyObject* const fn = [] {
        py::dict ns;
        steal(PyRun_String("def probe():\n    pass\n", Py_file_input, ns.ptr(), ns.ptr()));
        return keep(ns["probe"]);
    }();
    return fn;
}

}  // namespace

// What a watched run met: each code object with the globals and builtins
// of its first frame, and the modules of the builtin functions it called.
// Everything held until the run is recorded.
struct Road::Watching::Seen {
    struct Frame {
        PyObject* globals;
        PyObject* builtins;
    };
    std::unordered_map<PyObject*, Frame> codes;
    std::unordered_map<PyObject*, std::unordered_set<PyObject*>> c_calls;  // module -> functions
    std::vector<PyObject*> held;
    bool probed = false;  // the probe was called
    ~Seen() {
        for (PyObject* o : held) Py_DECREF(o);
    }
    void hold(PyObject* o) { held.push_back(o); }
};

namespace {

// What the watch installed on this thread records into (nullptr: none is).
thread_local Road::Watching::Seen* t_watching = nullptr;

int watch_calls(PyObject*, PyFrameObject* frame, int what, PyObject* arg) {
    Road::Watching::Seen* seen = t_watching;
    if (!seen) return 0;
    if (what == PyTrace_CALL) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        auto found = seen->codes.find(reinterpret_cast<PyObject*>(code));
        if (found != seen->codes.end()) {
            Py_DECREF(code);
            return 0;
        }
        if (reinterpret_cast<PyObject*>(code) == PyFunction_GET_CODE(probe())) {
            Py_DECREF(code);
            seen->probed = true;
            return 0;
        }
        PyObject* globals = PyFrame_GetGlobals(frame);
        PyObject* builtins = PyFrame_GetBuiltins(frame);
        if (!globals || !builtins) PyErr_Clear();
        if (!globals) globals = Py_NewRef(Py_None);
        if (!builtins) builtins = Py_NewRef(Py_None);
        seen->hold(reinterpret_cast<PyObject*>(code));
        seen->hold(globals);
        seen->hold(builtins);
        seen->codes.emplace(reinterpret_cast<PyObject*>(code), Road::Watching::Seen::Frame{globals, builtins});
    } else if (what == PyTrace_C_CALL && PyCFunction_Check(arg)) {
        PyObject* self = PyCFunction_GET_SELF(arg);
        if (self && PyModule_Check(self)) {
            auto& fns = seen->c_calls[self];
            if (fns.empty()) seen->hold(Py_NewRef(self));
            if (fns.insert(arg).second) seen->hold(Py_NewRef(arg));
        }
    }
    return 0;
}

// No profile is in force on this thread, nor a watch of this layer's.
bool no_profile() {
    if (t_watching) return false;
    Py_tracefunc func;
    PyObject* obj;
    if (insides::thread_profile(func, obj)) return !func;
    bool failed;
    const bool none = profile_shown_none(failed);
    if (failed) throw py::error_already_set();
    return none;
}

// The watch recording into `seen` is still this thread's profile: the code
// it watched left it in place (whatever replaced it, the code could only
// put back what it was shown, no profile).
bool watch_in_force(Road::Watching::Seen* seen) {
    Py_tracefunc func;
    PyObject* obj;
    if (insides::thread_profile(func, obj)) return func == watch_calls && !obj;
    bool failed;
    if (!profile_shown_none(failed)) return false;
    seen->probed = false;
    PyObject* r = PyObject_CallNoArgs(probe());
    if (!r) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(r);
    return seen->probed;
}

// The warnings module's _filters_mutated was called: the code watched
// changed the filters (catch_warnings and the filter functions call it),
// if only for a while.
bool filters_mutated(const Road::Watching::Seen& seen) {
    for (const auto& [module, fns] : seen.c_calls) {
        const char* name = PyModule_GetName(module);
        if (!name) {
            PyErr_Clear();
            continue;
        }
        if (std::strcmp(name, "_warnings") != 0) continue;
        for (PyObject* fn : fns)
            if (std::strcmp(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name, "_filters_mutated") == 0)
                return true;
    }
    return false;
}

}  // namespace

Road::Watching::Watching() {
    seen_ = new Seen();
    try {
        start();
    } catch (...) {
        stop();
        delete seen_;
        throw;
    }
}

void Road::Watching::start() {
    // Someone else's profile (or a watch already running on this thread):
    // the run goes unwatched and makes no entry.
    if (!no_profile()) return;
    if (PyObject* filters = filter_list()) {
        sentinel_ = PyList_Insert(filters, 0, sentinel_filter()) == 0;
        if (!sentinel_) PyErr_Clear();
        // The list as it stands with the sentinel, to compare at the end.
        filters_ = filters;
        if (sentinel_) {
            filter_items_ = PyList_AsTuple(filters);
            if (!filter_items_) {
                PyErr_Clear();
                remove_sentinel(filters);
                sentinel_ = false;
            }
        }
    }
    if (!sentinel_) return;
    warnings_before_ = g_warnings;
    probe();  // made before the watch is on: making it runs Python code
    t_watching = seen_;
    PyEval_SetProfile(watch_calls, nullptr);
    // An audit hook may have refused the profile.
    watched_ = watch_in_force(seen_);
}

void Road::Watching::stop() {
    if (stopped_) return;
    stopped_ = true;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (t_watching == seen_) {
        // Only the watch itself is taken off: a profile the code left stays.
        if (watch_in_force(seen_))
            PyEval_SetProfile(nullptr, nullptr);
        else
            watched_ = false;
        t_watching = nullptr;
    }
    if (sentinel_) {
        // The filters as the watch found them, the sentinel first, and not
        // changed meanwhile: otherwise the run makes no entry.
        PyObject* now = filter_list();
        bool same = now == filters_ && !filters_mutated(*seen_);
        const Py_ssize_t n = PyTuple_GET_SIZE(filter_items_);
        same = same && PyList_GET_SIZE(now) == n;
        for (Py_ssize_t i = 0; same && i < n; ++i) same = PyList_GET_ITEM(now, i) == PyTuple_GET_ITEM(filter_items_, i);
        if (!same) watched_ = false;
        // Out of every list it may stand in now.
        if (now) remove_sentinel(now);
        if (filters_ != now) remove_sentinel(filters_);
        Py_XDECREF(now);
        sentinel_ = false;
    }
    Py_CLEAR(filters_);
    Py_CLEAR(filter_items_);
    PyErr_Restore(type, value, tb);
}

Road::Watching::~Watching() {
    stop();
    delete seen_;
}

bool Road::Watching::finish(Road& road) {
    stop();
    if (!watched_ || g_warnings != warnings_before_) return false;
    road.stands();
    // The names each dict is read by: for globals, those of the codes run
    // with them; for builtins, those of every code; for the module of a
    // builtin function called, that function's name.
    std::unordered_map<PyObject*, py::object> names;
    std::vector<PyObject*> work;
    std::unordered_set<PyObject*> globals;  // the dicts some code ran with as its globals
    // Adds `more` (an iterable of names) to what `dict` is read by; queues
    // the dict again when that grew.
    auto add_names = [&names, &work](PyObject* dict, PyObject* more) {
        py::object& set = names[dict];
        if (!set) set = steal(PySet_New(nullptr));
        const Py_ssize_t size = PySet_GET_SIZE(set.ptr());
        py::object it = steal(PyObject_GetIter(more));
        while (PyObject* name = PyIter_Next(it.ptr())) {
            int r = PySet_Add(set.ptr(), name);
            Py_DECREF(name);
            if (r < 0) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PySet_GET_SIZE(set.ptr()) != size) work.push_back(dict);
    };
    // Only what no earlier run of the road met adds anything.
    auto first_met = [&road](PyObject* o) {
        if (!road.known_.insert(o).second) return false;
        Py_INCREF(o);
        return true;
    };
    for (auto& [code, frame] : seen_->codes) {
        if (!first_met(code)) continue;
        auto* co = reinterpret_cast<PyCodeObject*>(code);
        PyObject* co_names = co->co_names;
        if (PyDict_Check(frame.globals)) {
            globals.insert(frame.globals);
            add_names(frame.globals, co_names);
            // A function is found in its module under its own name, also
            // by code that does not name it (a rebuild reached from C).
            py::object own = py::make_tuple(borrow(co->co_name));
            add_names(frame.globals, own.ptr());
        }
        if (PyDict_Check(frame.builtins)) add_names(frame.builtins, co_names);
    }
    for (auto& [module, fns] : seen_->c_calls) {
        py::object fn_names = steal(PyList_New(0));
        for (PyObject* fn : fns) {
            if (!first_met(fn)) continue;
            py::object name = steal(PyUnicode_FromString(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name));
            if (PyList_Append(fn_names.ptr(), name.ptr()) < 0) throw py::error_already_set();
        }
        if (PyList_GET_SIZE(fn_names.ptr())) add_names(PyModule_GetDict(module), fn_names.ptr());
    }
    if (work.empty()) return true;
    // Each dict, and the modules and classes found under the names it is
    // read by, in turn (a module reached by name is read by the same names).
    std::unordered_set<PyObject*> classes;
    for (std::size_t i = 0; i < work.size(); ++i) {
        // A record past this size is not worth its checks: none is made.
        if (i == 4096 || road.watches_.size() > 1024) {
            road.forget();
            return false;
        }
        PyObject* dict = work[i];
        py::object set = names[dict];
        std::size_t at = road.index(dict);
        if (at == road.watches_.size()) {
            road.watches_.emplace_back(dict, nullptr);
            road.watches_.back().version = insides::dict_version(dict);
        }
        // A dict watched whole as a value read, now read by name as well:
        // a record too tangled to be worth keeping.
        if (at != road.watches_.size() && road.watches_[at].contents) {
            road.forget();
            return false;
        }
        if (road.watches_[at].all_keys) continue;
        if (globals.count(dict)) road.watches_[at].globals = true;
        const std::size_t before = road.watches_[at].reads.size();
        road.read_names(road.watches_[at], set.ptr());
        for (std::size_t r = before; r < road.watches_[at].reads.size(); ++r) {
            PyObject* v = road.watches_[at].reads[r].value;
            if (!v) continue;
            if (PyModule_Check(v)) {
                add_names(PyModule_GetDict(v), set.ptr());
            } else if (PyType_Check(v)) {
                PyObject* mro = reinterpret_cast<PyTypeObject*>(v)->tp_mro;
                for (Py_ssize_t k = 0; mro && k < PyTuple_GET_SIZE(mro); ++k) {
                    auto* tp = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, k));
                    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || !classes.insert(reinterpret_cast<PyObject*>(tp)).second ||
                        road.index(tp->tp_dict) != road.watches_.size())
                        continue;
                    Watch cw(tp->tp_dict, reinterpret_cast<PyObject*>(tp));
                    cw.all_keys = true;
                    cw.version = insides::dict_version(tp->tp_dict);
                    road.read_all(cw);
                    road.watches_.push_back(std::move(cw));
                }
            }
        }
    }
    // The functions run, wherever a watched dict holds them: what they run
    // is their code and defaults, which change in place. The dicts and lists
    // read as values, or held by those defaults, are read in place too.
    std::unordered_set<PyObject*> watched;
    for (const Watch& w : road.watches_) watched.insert(w.dict);
    const std::size_t named = road.watches_.size();
    for (std::size_t i = 0; i < named; ++i) {
        if (road.watches_[i].contents) continue;
        for (std::size_t r = 0; r < road.watches_[i].reads.size(); ++r) {
            PyObject* v = road.watches_[i].reads[r].value;
            if (!v) continue;
            road.contain(v, watched);
            if (!PyFunction_Check(v) || !road.known_.count(PyFunction_GET_CODE(v)) || !road.pinned_.insert(v).second)
                continue;
            road.pins_.push_back(PinnedFunction(v));
            FunctionState state;
            if (road.pins_.back().function_state(state)) road.states_.push_back(state);
            if (PyObject* defaults = PyFunction_GET_DEFAULTS(v))
                for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(defaults); ++k)
                    road.contain(PyTuple_GET_ITEM(defaults, k), watched);
            if (PyObject* kw = PyFunction_GET_KW_DEFAULTS(v)) {
                road.contain(kw, watched);
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                while (PyDict_Next(kw, &pos, &key, &value)) road.contain(value, watched);
            }
        }
    }
    road.tags_.clear();
    for (const Watch& w : road.watches_) road.tags_.push_back(Tag{w.dict, w.version});
    return true;
}

void Road::contain(PyObject* o, std::unordered_set<PyObject*>& watched) {
    if (o == checked_) return;
    if (PyDict_Check(o)) {
        if (!watched.insert(o).second) return;
        Watch w(o, nullptr);
        w.all_keys = w.contents = true;
        w.version = insides::dict_version(o);
        if (!w.version) read_all(w);
        watches_.push_back(std::move(w));
    } else if (PyList_Check(o) && listed_.insert(o).second) {
        Listed l{Py_NewRef(o), {}};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) l.items.push_back(Py_NewRef(PyList_GET_ITEM(o, i)));
        lists_.push_back(std::move(l));
    }
}

bool Road::lists_stand() const {
    for (const Listed& l : lists_) {
        const std::size_t n = l.items.size();
        if (static_cast<std::size_t>(PyList_GET_SIZE(l.list)) != n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(l.list, i) != l.items[i]) return false;
    }
    return true;
}

std::size_t Road::index(PyObject* dict) const {
    std::size_t i = 0;
    while (i < watches_.size() && watches_[i].dict != dict) ++i;
    return i;
}

void Road::read_names(Watch& w, PyObject* names) {
    py::object it = steal(PyObject_GetIter(names));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object held = steal(next);
        PyObject* name = next;
        if (!PyUnicode_CheckExact(name) || !w.names.insert(name).second) continue;
        PyObject* v = PyDict_GetItemWithError(w.dict, name);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        // An absent name matters where code runs with the dict as its
        // globals (adding it would shadow a builtin); in builtins or a
        // module reached by attribute, reading it would have failed.
        if (!v && !w.globals) {
            w.names.erase(name);
            continue;
        }
        w.reads.push_back(Read{Py_NewRef(name), Py_XNewRef(v)});
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

void Road::read_all(Watch& w) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(w.dict, &pos, &key, &value)) {
        w.names.insert(key);
        w.reads.push_back(Read{Py_NewRef(key), Py_NewRef(value)});
    }
}

bool Road::still(Watch& w) {
    const std::uint64_t now = insides::dict_version(w.dict);
    if (now && now == w.version) return true;
    if (w.contents) {
        // Read by its tag alone: changed with it.
        if (w.version) return false;
        std::size_t i = 0;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(w.dict, &pos, &key, &value)) {
            if (i == w.reads.size() || w.reads[i].name != key || w.reads[i].value != value) return false;
            ++i;
        }
        return i == w.reads.size();
    }
    if (w.all_keys && PyDict_GET_SIZE(w.dict) != static_cast<Py_ssize_t>(w.reads.size())) return false;
    const bool plain_keys = insides::str_keys_only(w.dict);
    for (const Read& r : w.reads) {
        // A key of another kind may run Python code when compared: the dict
        // is taken as changed.
        if (!plain_keys && !PyUnicode_CheckExact(r.name)) return false;
        PyObject* v = PyDict_GetItemWithError(w.dict, r.name);
        if (!v && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v != r.value) return false;
    }
    w.version = now;
    return true;
}

bool Road::stands() {
    // The tags first, read from one array: most checks end there.
    const std::size_t n = tags_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A run of tags that hold, without a call in the loop.
        const Tag* t = tags_.data() + i;
        const Tag* const end = tags_.data() + n;
        for (std::uint64_t now; t != end && (now = insides::dict_version(t->dict)) == t->version && now; ++t) {
        }
        i = static_cast<std::size_t>(t - tags_.data());
        if (i == n) break;
        // (still() runs no Python code: the record stays as it is.)
        if (!still(watches_[i])) {
            forget();
            return false;
        }
        tags_[i].version = watches_[i].version;
    }
    // Every pin is a plain function's, read from one array; should any
    // other kind be pinned, each pin is asked as well.
    for (const FunctionState& f : states_)
        if (!f.holds()) {
            forget();
            return false;
        }
    if (!lists_stand()) {
        forget();
        return false;
    }
    if (states_.size() != pins_.size())
        for (const PinnedFunction& p : pins_)
            if (!p.unchanged()) {
                forget();
                return false;
            }
    return true;
}

void Road::forget() {
    // Let go last: a release may run Python code, which may ask this road.
    std::vector<Watch> gone;
    gone.swap(watches_);
    std::vector<Listed> lists;
    lists.swap(lists_);
    listed_.clear();
    tags_.clear();
    std::unordered_set<PyObject*> met;
    met.swap(known_);
    pins_.clear();  // a pin keeps its references for the process
    states_.clear();
    pinned_.clear();
    drop_();
    for (PyObject* o : met) Py_DECREF(o);
    for (Watch& w : gone) {
        for (Read& r : w.reads) {
            Py_DECREF(r.name);
            Py_XDECREF(r.value);
        }
        Py_DECREF(w.dict);
        Py_XDECREF(w.owner);
    }
    for (Listed& l : lists) {
        for (PyObject* o : l.items) Py_DECREF(o);
        Py_DECREF(l.list);
    }
}

}  // namespace tvk
