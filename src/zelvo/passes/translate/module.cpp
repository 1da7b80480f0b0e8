// tarvok.zelvo._translate: program flattening and the two translators.
#include <pybind11/pybind11.h>

#include "translate.hpp"

namespace tvk::translate {
namespace {

// np, copy, TYPE_CHECKING and the instruction classes the translators test,
// bound as module globals.
void import_names(py::module_& m) {
    Registry& r = reg();
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    // get_envelope tests envelope samples against ndarray and makes one array from their joined
    // bytes with frombuffer.
    r.np_frombuffer = keep(np, "frombuffer");
    r.np_ndarray = keep(np, "ndarray");
    m.attr("copy") = py::module_::import("copy");
    m.attr("TYPE_CHECKING") = py::module_::import("typing").attr("TYPE_CHECKING");
    py::module_ ir = import_sibling(m, "_ir");
    keep_each(ir, r.cats, kCatNames);
    // kCatNames follows Cat's bit order, so cats[k] is the class that is() and NoneOf test for
    // category k.
    for (int k = 0; k < kNumCats; ++k) m.attr(kCatNames[k]) = py::handle(r.cats[k]);
    py::object base_dict = ir.attr("IRBase").attr("__dict__");
    // These are IRBase's own __len__, __format__ and __str__; for classes that keep them, the
    // normal translator uses str() as the instruction's text.
    r.base_len = pin(base_dict["__len__"]);
    r.base_format = pin(base_dict["__format__"]);
    r.base_str = pin(base_dict["__str__"]);
    // pack_of compares a class's _check_attr entry with this one.
    r.no_check_attr = method_entry(py::object(base_dict["_check_attr"]).ptr()).fn;
}

}  // namespace
}  // namespace tvk::translate

TVK_MODULE(_translate, m) {
    using namespace tvk;
    using namespace tvk::translate;
    // This fills the registry that the translators' methods read.
    import_names(m);
    register_flatten(m);
    register_normal(m);
    register_ddr(m);
    set_all(m, {"NormalTranslator", "PlayDDRTranslator"});
}
