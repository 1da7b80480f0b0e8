// copy.copy(x) with a direct path for plain instances.
#pragma once

#include "call.hpp"

namespace tvk {

// The same object copy.copy(x) gives. An instance of a plain heap class
// (object's __new__, attribute access and reduce protocol, no __copy__,
// __setstate__, slots, entry in copy's or copyreg's table, or metaclass
// giving __copy__; the class's own __slotnames__, which copyreg stores on
// it as copy.copy first copies one, None or an empty list), none of whose
// instance attributes is a member of that protocol, is copied directly: a new instance whose __dict__ is updated
// from x's, while what copy.copy ran and read when it last copied such an
// instance stands (its module, copyreg, the builtins); a list by
// list.copy() while the same holds and copy's table still maps list to it.
// Anything else goes through copy.copy itself.
py::object shallow_copy(py::handle x);

}  // namespace tvk
