/*
 * Builds a PinnedFunction: it takes a reference to the member, then records one pin per function
 * it runs. A Python function pins itself (offset -1). A static or class method pins its __func__,
 * and a property pins fget, fset and fdel, each read at the offset its type's member table gives,
 * so unchanged() can reread that field later.
 */
#include "pinned.hpp"

#include <structmember.h>

#include <cstring>
#include <string>

#include "call.hpp"

namespace tvk {

namespace {
// Where a wrapper of the interpreter keeps the object field `name`: its
// type's member table says, as for any member read through getattr.
Py_ssize_t link_offset(PyTypeObject* tp, const char* name) {
    for (const PyMemberDef* m = tp->tp_members; m && m->name; ++m)
        if (std::strcmp(m->name, name) == 0 && (m->type == T_OBJECT || m->type == T_OBJECT_EX))
            return m->offset;
    raise_error(PyExc_RuntimeError, std::string(tp->tp_name) + " keeps no field " + name);
}
}  // namespace

PinnedFunction::PinnedFunction(PyObject* member) : member_(member), pins_{}, n_(0) {
    if (!member) return;
    Py_INCREF(member);
    if (PyFunction_Check(member)) {
        pin(-1, member);
        return;
    }
    const bool method_wrapper = Py_IS_TYPE(member, &PyStaticMethod_Type) || Py_IS_TYPE(member, &PyClassMethod_Type);
    const bool property = Py_IS_TYPE(member, &PyProperty_Type);
    // Any other member keeps n_ at 0, so unchanged() is always true and only identity is checked.
    if (!method_wrapper && !property) return;
    for (const char* name : {"__func__", "fget", "fset", "fdel"}) {
        // A leading underscore marks __func__: wrappers take only it, properties the other three,
        // filling at most pins_[3].
        if (method_wrapper != (name[0] == '_')) continue;
        const Py_ssize_t offset = link_offset(Py_TYPE(member), name);
        pin(offset, *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(member) + offset));
    }
}

void PinnedFunction::pin(Py_ssize_t offset, PyObject* func) {
    Pin& p = pins_[n_++];
    p.offset = offset;
    // A null link, such as an absent setter, is still pinned, so unchanged() sees one set later.
    p.state.func = Py_XNewRef(func);
    if (!func || !PyFunction_Check(func)) return;
    p.state = FunctionState::of(func);
    Py_INCREF(p.state.code);
    Py_XINCREF(p.state.defaults);
    Py_XINCREF(p.state.kwdefaults);
}

}  // namespace tvk
