// The passes test every instruction against a few category classes with
// is_instance (instance_memo.hpp). Those are ABCs, whose answers cost a trip through
// ABCMeta; inside an InstanceTestScope the answer for a class made by
// abc.ABCMeta itself is remembered per (type, class) for as long as neither
// class nor ABCMeta changes (their version tags) and the ABC cache token
// keeps the count it had when the answer was asked: every hit reads that
// count in place, so a registration by code run inside the scope, or by
// another thread, is seen at once. A yes that the type's MRO does not give
// (a virtual subclass, which _abc_registry_clear() takes back without a new
// token) serves only the thread's scope that asked it. Scopes are per
// thread. ABCMeta's own checks are pinned as the module loads (abc_checks):
// while either runs other code (a replaced __code__), a scope keeps nothing;
// that is asked as each scope opens, so answers stay exact unless code run
// from inside a scope replaces the code of those checks. Where the token's
// count cannot be read in place, nothing is kept. Outside a scope, and for
// any other class, it is the interpreter's own test.
#pragma once

#include "pyops.hpp"

namespace tvk {

// Keeps what the memo needs from abc and pins ABCMeta's checks; called as
// each module loads.
void prepare_instance_tests();
// ABCMeta's checks still run the code they were pinned with, so that
// instances of one type get one answer from a class that ABCMeta made.
bool abc_checks_unchanged();
// The objects of tp report tp as their class: object's own __class__, read
// by the generic attribute access (a __getattribute__ of the type's own may
// tell each instance's class apart). Only then is an instance test an
// answer for the type.
bool class_is_type(PyTypeObject* tp);
// The test of cls looks at nothing but the type: its metaclass is type, or
// ABCMeta running the checks it was pinned with.
bool test_sees_type_only(PyObject* cls);

class InstanceTestScope {
public:
    InstanceTestScope();
    ~InstanceTestScope();
    InstanceTestScope(const InstanceTestScope&) = delete;
    InstanceTestScope& operator=(const InstanceTestScope&) = delete;
};

// A bound member whose body runs inside a scope.
template <MethodFn F>
py::object with_instance_cache(const Call& c) {
    InstanceTestScope scope;
    return F(c);
}

}  // namespace tvk
