/*
 * Builds short message fragments: a repr trimmed to a length, and a prefix naming an instruction's
 * kernel and line.
 */
#include "brief.hpp"

#include "direct.hpp"
#include "pynum.hpp"

namespace tvk {

py::object brief_repr(py::handle value, Py_ssize_t limit) {
    py::object r = steal(PyObject_Repr(value.ptr()));
    // The cut keeps limit-3 characters and adds "...": a 55-character repr at limit 40 keeps 37,
    // 40 in all; below 4 nothing is cut.
    if (limit < 4 || PyUnicode_GET_LENGTH(r.ptr()) <= limit) return r;
    py::object head = steal(PyUnicode_Substring(r.ptr(), 0, limit - 3));
    return steal(PyUnicode_FromFormat("%U...", head.ptr()));
}

std::string whose(py::handle ir) {
    py::object kernel = read_attr(ir, TVK_NAME("kernel"));
    if (kernel.is_none()) return {};
    py::object name = lookup_attr(kernel, TVK_NAME("name"));
    if (!name) return {};
    std::string out = "in kernel ";
    append_str(out, name);
    py::object line = read_attr(ir, TVK_NAME("line"));
    if (PyLong_Check(line.ptr()) && PyObject_IsTrue(line.ptr()) == 1) {
        out += ", line ";
        append_str(out, line);
    }
    return out + ": ";
}

}  // namespace tvk
