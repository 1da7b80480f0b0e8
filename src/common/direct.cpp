#include "direct.hpp"

#include <structmember.h>

#include <cstring>
#include <vector>

namespace tvk {

using detail::KeysLacking;
using detail::keys_lacking_of;
using detail::remember_slot;
using detail::remembered_slot;
using detail::Slot;

namespace {

// d[name] for an exact str name, borrowed; only for a dict whose keys are
// all str (insides::str_keys_only), so no Python code runs.
[[gnu::always_inline]] inline PyObject* dict_item(PyObject* d, PyObject* name) {
    PyObject* v = insides::dict_get(d, name, insides::known_hash(name));
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Which names a type's data descriptors (properties, slots, __dict__ ...),
// which win over the instance dict, may bear: one bit per name's hash. A
// name whose bit is clear is none of them; any other is looked up. An
// attribute of an unsettled kind counts as one: its type may gain __set__
// (or it may change class) while the type keeps its version tag.
struct DataNames {
    std::uint64_t hash_bits = 0;
    bool all = true;  // decides nothing: look every name up

    [[gnu::always_inline]] bool surely_not(PyObject* name) const {
        if (all) return false;
        Py_hash_t h = insides::known_hash(name);
        return h != -1 && !((hash_bits >> (static_cast<std::uint64_t>(h) & 63)) & 1);
    }
};

[[gnu::noinline]] DataNames data_names(PyTypeObject* tp) {
    DataNames dn;
    PyObject* mro = tp->tp_mro;
    if (!mro) return dn;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (dict && PyDict_Next(dict, &pos, &key, &value)) {
            if (!Py_TYPE(value)->tp_descr_set && settled_kind(value)) continue;
            Py_hash_t h = insides::known_hash(key);
            if (h == -1) return DataNames{};
            dn.hash_bits |= std::uint64_t{1} << (static_cast<std::uint64_t>(h) & 63);
        }
    }
    dn.all = false;
    return dn;
}

TypeMemo<DataNames, 128> g_data_names;

// True when `name` is a data descriptor of tp (so the instance dict does not
// decide self.name).
[[gnu::always_inline]] inline bool data_descriptor(PyTypeObject* tp, PyObject* name) {
    if (g_data_names.get(tp, data_names).surely_not(name)) return false;
    PyObject* d = insides::type_lookup(tp, name);
    return d && Py_TYPE(d)->tp_descr_set;
}

// Remembers `name` at `ix` of keys `k`, read as an attribute of an instance
// of tp (no data descriptor of tp bears it; see Slot::ix for the others),
// when it may be remembered.
[[gnu::noinline]] void remember(PyTypeObject* tp, PyObject* name, const void* k, Py_ssize_t ix) {
    unsigned v = type_version(tp);
    if (!k || !v) return;
    AttrKind kind;
    PyObject* found = insides::type_lookup(tp, name);
    if (!kind.keep(found) || type_version(tp) != v) return;
    remember_slot(Slot{name, k, tp, v, found != nullptr, ix, kind});
}

// What the slots of a dict that keeps its keys in a table of its own are
// remembered under: its class, tagged so that it is never shared keys. (The
// instances of a class mostly get their fields in the same order, so one
// entry serves them all; it is used only where it holds this very name.)
inline const void* table_keys(PyTypeObject* tp) { return reinterpret_cast<const char*>(tp) + 1; }

// The keys a field of `dict` is remembered under.
inline const void* slot_keys(PyTypeObject* tp, PyObject* dict) {
    const void* k = insides::split_keys(dict);
    return k ? k : table_keys(tp);
}

// Remembers where `dict` keeps `name`, just read from it as the attribute of
// an instance of tp.
[[gnu::noinline]] void remember_item(PyTypeObject* tp, PyObject* dict, PyObject* name) {
    const void* k = insides::split_keys(dict);
    Py_ssize_t ix = k ? insides::split_index(dict, name) : insides::table_index(dict, name);
    if (ix >= 0) remember(tp, name, k ? k : table_keys(tp), ix);
}

// The value of `name` among the inline values of self (no dict made of them
// yet) past its remembered slot: read from the slot its class's shared keys
// give the name, and that slot remembered. nullptr when the keys do not hold
// the name or the slot is empty, or when a data descriptor of the class
// would take the read; then `absent` tells (when asked) that self.name
// raises AttributeError.
[[gnu::noinline]] PyObject* inline_item(PyTypeObject* tp, PyObject* self, PyObject* name, bool* absent) {
    if (!insides::inline_values(self) || !insides::shared_keys(tp)) return nullptr;
    if (data_descriptor(tp, name)) {
        // Remembered as such: reads of a property go by at once.
        remember(tp, name, insides::shared_keys(tp), -1);
        return nullptr;
    }
    // The lookup may have run code that made the dict: read afresh.
    insides::Values values = insides::inline_values(self);
    const void* k = insides::shared_keys(tp);
    Py_ssize_t ix = insides::keys_index(k, name);
    if (!values) return nullptr;
    if (ix < 0) {
        // Nothing of that name in the class, nor in the keys (by equality:
        // the name may be another str object): self.name is absent, and
        // remembered so while the keys keep their size.
        if (insides::keys_find(k, name) != -1 || insides::type_lookup(tp, name)) return nullptr;
        if (absent) *absent = true;
        remember(tp, name, k, detail::lacking(insides::keys_size(k)));
        return nullptr;
    }
    remember(tp, name, k, ix);
    PyObject* v = insides::value_at(values, ix);
    if (!v && absent) *absent = insides::type_lookup(tp, name) == nullptr;
    return v;
}

}  // namespace

namespace {
// Instance::find past the remembered slot.
[[gnu::noinline]] PyObject* find_in_dict(PyTypeObject* tp, PyObject* dict, PyObject* name, bool* absent) {
    // A key of another kind could run code of its own while compared.
    if (!insides::str_keys_only(dict)) return nullptr;
    if (data_descriptor(tp, name)) {  // it wins over the dict
        remember(tp, name, slot_keys(tp, dict), -1);
        return nullptr;
    }
    PyObject* v = dict_item(dict, name);
    if (v)
        remember_item(tp, dict, name);
    else if (absent)
        *absent = insides::type_lookup(tp, name) == nullptr;
    return v;
}
}  // namespace

PyObject* Instance::find_unremembered(PyObject* name, bool* absent) const {
    if (absent) *absent = false;
    PyTypeObject* tp = Py_TYPE(self_);
    if (tp->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* dict = nullptr;
    if (!insides::instance_dict(self_, dict)) return nullptr;
    if (!dict) {
        // Inline values are read in place where their slot is known; an
        // instance without any attribute storage has nothing to read.
        if (tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) return inline_item(tp, self_, name, absent);
        if (absent) *absent = insides::type_lookup(tp, name) == nullptr;
        return nullptr;
    }
    // Read at the field's remembered slot: of the class's shared keys for a
    // split dict, else of the dict's own table.
    const void* k = insides::split_keys(dict);
    if (const Slot* s = remembered_slot(name, k ? k : table_keys(tp), tp)) {
        if (s->ix == -1) return nullptr;  // a data descriptor takes the read
        PyObject* v = k ? insides::split_value(dict, s->ix, name) : insides::table_value(dict, s->ix, name);
        if (v) return v;
    }
    return find_in_dict(tp, dict, name, absent);
}

namespace detail {
Slot g_slots[256][2];
KeysLacking g_keys_lacking[128];

void remember_slot(const Slot& s) {
    Slot* set = slot_set(s.name, s.keys);
    if (set[0].name != s.name || set[0].keys != s.keys) set[1] = set[0];
    set[0] = s;
}
}  // namespace detail

namespace {

// Dicts seen lacking a list of names (by its key), each at the version tag
// it had then: an unchanged dict still lacks them. Plain memory, compared
// only.
struct Lacking {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;
    std::uintptr_t names = 0;
};
Lacking g_lacking[256];

bool dict_lacks(PyObject* dict, PyObject* const* names, std::size_t n, std::uintptr_t key) {
    if (n == 0 || PyDict_GET_SIZE(dict) == 0) return true;
    const std::uint64_t version = insides::dict_version(dict);
    auto h = (reinterpret_cast<std::uintptr_t>(dict) >> 4) ^ (key >> 3) ^ key;
    Lacking& seen = g_lacking[(h ^ (h >> 8)) & 255];
    // (A dict seen at this version had only str keys then, and still has.)
    if (version != 0 && seen.dict == dict && seen.version == version && seen.names == key) return true;
    // A key of another kind could run code of its own while compared.
    if (!insides::str_keys_only(dict)) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (dict_item(dict, names[i])) return false;
    if (version != 0) seen = {dict, version, key};
    return true;
}

}  // namespace

std::uintptr_t names_key(PyObject* const* names, std::size_t n) {
    if (n == 1) return reinterpret_cast<std::uintptr_t>(names[0]);
    // Few lists exist (one per gate): kept for the process, found by content.
    static auto* lists = new std::vector<std::vector<PyObject*>>();
    std::vector<PyObject*> list(names, names + n);
    std::size_t i = 0;
    while (i < lists->size() && (*lists)[i] != list) ++i;
    if (i == lists->size()) lists->push_back(std::move(list));
    return (i << 1) | 1;
}

namespace {

// Inline values: read where the class's shared keys put each name, no dict
// made; a name they do not hold, or an empty slot, is absent. (No Python
// code runs here: shared keys are exact str.)
[[gnu::noinline]] bool inline_lacks(PyTypeObject* tp, insides::Values values, const void* keys,
                                    PyObject* const* names, std::size_t n, std::uintptr_t key) {
    bool none_held = true;
    for (std::size_t i = 0; i < n; ++i) {
        Py_ssize_t ix = insides::keys_find(keys, names[i]);
        if (ix == -2) return false;  // let the generic path decide
        if (ix < 0) continue;
        if (insides::value_at(values, ix)) return false;
        none_held = false;
    }
    const unsigned version = type_version(tp);
    if (none_held && version) keys_lacking_of(tp, key) = {tp, version, keys, key, insides::keys_size(keys)};
    return true;
}

// Instance::lacks for an instance whose attributes are not inline values
// its class's shared keys index.
[[gnu::noinline]] bool stored_lacks(PyObject* self, PyObject* const* names, std::size_t n, std::uintptr_t key) {
    PyObject* dict = nullptr;
    PyTypeObject* tp = Py_TYPE(self);
    if (!insides::instance_dict(self, dict)) return false;  // let the generic path decide
    if (dict) return dict_lacks(dict, names, n, key);
    if (!(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return true;  // no attributes at all
    // Otherwise the dict is made once (the object is about to be read again
    // and again) and asked.
    PyObject* made = nullptr;
    if (!insides::make_instance_dict(self, made)) return false;
    if (!made) return true;
    // Making it may have run code that changed the instance: ask afresh.
    return insides::instance_dict(self, dict) && dict == made && dict_lacks(dict, names, n, key);
}

}  // namespace

bool Instance::lacks_unseen(PyObject* const* names, std::size_t n, std::uintptr_t key) const {
    PyTypeObject* tp = Py_TYPE(self_);
    insides::Values values = insides::inline_values(self_);
    const void* keys = values ? insides::shared_keys(tp) : nullptr;
    if (!keys) return stored_lacks(self_, names, n, key);
    return inline_lacks(tp, values, keys, names, n, key);
}

namespace detail {

bool type_resolves(PyTypeObject* tp, const Step* steps, std::size_t n, Member* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const Step& s = steps[i];
        PyObject* d = insides::type_lookup(tp, s.name);
        out[i].object = d;
        out[i].entry = d ? method_entry(d) : MethodEntry{};
        switch (s.expect) {
            case Step::AnyMethod:
                if (!out[i].entry) return false;
                break;
            case Step::Method:
                if (!out[i].entry || out[i].entry.fn != s.fn) return false;
                break;
            case Step::Object:
                if (!s.pin || !s.pin->is(d)) return false;
                break;
            case Step::Anything:
                break;
        }
    }
    return true;
}

bool pins_hold(const Step* steps, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (steps[i].expect == Step::Object && steps[i].pin && !steps[i].pin->unchanged()) return false;
    return true;
}

}  // namespace detail

namespace {
// Whether obj's attributes are worth reading at their remembered slots:
// instances with a dict (or inline values) and the interpreter's own
// attribute access. For anything else its own lookup costs no more.
inline bool slot_read(PyObject* obj) {
    PyTypeObject* tp = Py_TYPE(obj);
    return tp->tp_getattro == PyObject_GenericGetAttr &&
           ((tp->tp_flags & Py_TPFLAGS_MANAGED_DICT) || tp->tp_dictoffset > 0);
}
}  // namespace

py::object lookup_attr(py::handle obj, PyObject* name) {
    if (slot_read(obj.ptr())) {
        bool absent = false;
        if (py::object v = Instance(obj.ptr()).direct(name, absent)) return v;
        if (absent) return py::object();
    }
    PyObject* r = nullptr;
    if (insides::lookup_attr(obj.ptr(), name, &r) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object getattr(py::handle obj, PyObject* name) {
    if (slot_read(obj.ptr())) return Instance(obj.ptr()).get(name);
    return generic_getattr(obj, name);
}

MethodEntry Instance::own_member(PyObject* name) const {
    // The instance first: asking it may run code that changes the type.
    if (!detail::instance_leaves(self_, &name, 1, names_key(&name, 1))) return {};
    PyTypeObject* tp = Py_TYPE(self_);
    if (!generic_attributes(tp)) return {};
    return resolved_entry(tp, name);
}

namespace {
// Where a property keeps its getter: its type's member table says.
Py_ssize_t fget_offset() {
    static const Py_ssize_t offset = [] {
        for (const PyMemberDef* m = PyProperty_Type.tp_members; m && m->name; ++m)
            if (std::strcmp(m->name, "fget") == 0 && (m->type == T_OBJECT || m->type == T_OBJECT_EX))
                return m->offset;
        return Py_ssize_t{-1};
    }();
    return offset;
}
}  // namespace

py::object PropertyRead::get(PyObject* obj) {
    if (insides::usable() && fget_offset() >= 0) {
        // A property found by the generic lookup is called before the
        // instance dict is looked at.
        PyObject* prop = props_.get(Py_TYPE(obj), [this](PyTypeObject* tp) -> PyObject* {
            if (tp->tp_getattro != PyObject_GenericGetAttr) return nullptr;
            PyObject* d = insides::type_lookup(tp, name_);
            return d && Py_IS_TYPE(d, &PyProperty_Type) ? d : nullptr;
        });
        PyObject* fget =
            prop ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(prop) + fget_offset()) : nullptr;
        if (fget && PyCFunction_CheckExact(fget) && PyCFunction_GET_FLAGS(fget) == (METH_FASTCALL | METH_KEYWORDS)) {
            // Both held while the getter runs: it may relink the property.
            py::object hold_prop = py::reinterpret_borrow<py::object>(prop);
            py::object hold_get = py::reinterpret_borrow<py::object>(fget);
            auto fn = reinterpret_cast<RawFn>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(fget)));
            PyObject* args[1] = {obj};
            PyObject* r = insides::call_result(fget, counted_call(fn, PyCFunction_GET_SELF(fget), args, 1, nullptr));
            if (!r) throw py::error_already_set();
            return steal(r);
        }
    }
    return getattr(obj, name_);
}

}  // namespace tvk
