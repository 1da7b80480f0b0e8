// A short text of a value, for messages that quote what they refuse, and the
// head that names where an instruction came from.
#pragma once

#include <string>

#include "call.hpp"

namespace tvk {

// repr(value), cut to its first `limit` characters with "..." in place of
// the rest.
py::object brief_repr(py::handle value, Py_ssize_t limit = 40);

// "in kernel NAME, line N: " for an instruction whose kernel has a name and
// whose line is set (the front-end gives it the statement's, the timing rule
// a padding that of the instruction it pads), "in kernel NAME: " without a
// line, nothing without a kernel: where a refused instruction came from.
std::string whose(py::handle ir);

}  // namespace tvk
