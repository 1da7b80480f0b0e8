// tarvok.zelvo.kernel: the kernel front-end. Its namespace is the global
// namespace of every expression a kernel evaluates, so the order of the
// bindings below decides which of two equal names a kernel sees: a later
// binding replaces an earlier one.
#include <pybind11/pybind11.h>

#include "common/imports.hpp"
#include "docs.hpp"
#include "kernel.hpp"

namespace tvk::kernel {

namespace {

// Assigns each named attribute of `from` onto `m`, replacing any binding `m` already has under
// that name.
void bind_from(py::module_& m, const py::module_& from, std::initializer_list<const char*> names) {
    for (const char* n : names) m.attr(n) = from.attr(n);
}

}  // namespace

// Fills the module namespace and the registry; everything later in module setup reads the registry
// entries set here.
void register_namespace(py::module_& m) {
    Registry& r = reg();
    r.module_dict = keep(m, "__dict__");
    // Standard library and numpy.
    for (const char* n : {"copy", "inspect", "ast", "astor"}) m.attr(n) = py::module_::import(n);
    // The typing, functools and itertools names go in before the star imports, so a library module
    // exporting the same name replaces them.
    bind_from(m, py::module_::import("typing"), {"Dict", "List", "Union", "Iterable", "Any", "Generic", "TypeVar"});
    bind_from(m, py::module_::import("functools"), {"wraps", "lru_cache"});
    bind_from(m, py::module_::import("itertools"), {"chain", "zip_longest"});
    m.attr("np") = py::module_::import("numpy");

    // The kernel function library, then the instruction model, the passes
    // and the simulator: each may replace a library name.
    py::module_ functions = import_sibling(m, "_functions");
    // The library's names go in first, so _ir, the passes and the simulator, bound after it, win
    // any shared name.
    star_import(m, functions);
    // Bound by name as well, whatever star_import takes from the module.
    bind_from(m, functions, {"KernelFunction"});
    // Read from the class __dict__, so this is the function as stored, not an attribute looked up
    // through the class.
    r.default_pre_call = pin(functions.attr("KernelFunction").attr("__dict__")["pre_call"]);
    r.RegisterValue = keep(functions, "_RegisterValue");
    r.NoValue = keep(functions, "_NoValue");
    r.functions = keep(functions);
    py::module_ ir = import_sibling(m, "_ir");
    bind_from(m, ir, {"IRBase", "IRWait", "IRJumpImmNormal", "IRMov", "IRJmov", "IRNop", "IRJumpInside",
                      "IRPlaceholder", "IRTimingPlaceholder"});
    // Star-imported in this order: a name in _translate replaces the same name from _rules,
    // _checkers or _optimizations.
    for (const char* pass : {"_rules", "_checkers", "_optimizations", "_translate"}) {
        py::module_ p = import_sibling(m, pass);
        star_import(m, p);
    }
    bind_from(m, import_sibling(m, "_simulator"), {"WaveTimingSimulator", "SimulatorMeta"});

    import_optional(m, "waveforms", "wf", "HAS_WAVEFORM");

    // What the handlers use directly, taken from the modules held above.
    py::module_ ast = py::module_::import("ast");
    TVK_KEEP_EACH(r, ast, TVK_KERNEL_AST_NAMES);
    // Taken from the class __dict__, like pre_call above, so the plain function is held.
    r.visit = pin(py::object(ast.attr("NodeVisitor")).attr("__dict__")["visit"]);
    py::list kinds;
    // These 15 node classes end up in one tuple, which isinstance accepts in a single call.
    for (const char* n : {"Name", "Attribute", "UnaryOp", "BoolOp", "Compare", "IfExp", "JoinedStr", "List", "Tuple",
                          "Set", "Dict", "ListComp", "SetComp", "DictComp", "GeneratorExp"})
        kinds.append(ast.attr(n));
    // PyList_AsTuple returns a new reference, which steal takes over.
    r.ValueKinds = keep(steal(PyList_AsTuple(kinds.ptr())));
    r.Iterable = keep(py::module_::import("collections.abc").attr("Iterable"));
    r.eval = keep(py::module_::import("builtins").attr("eval"));
    r.compile = keep(py::module_::import("builtins").attr("compile"));
    py::module_ functools = py::module_::import("functools");
    r.wraps = keep(functools, "wraps");
    r.np_integer = keep(py::module_::import("numpy"), "integer");
    // Read from the _ir module itself, so rebinding a name in the kernel namespace leaves these
    // entries as they are.
    TVK_KEEP_EACH(r, ir, TVK_KERNEL_IR_CLASSES);
    r.IRFrame = keep(ir, "IRFrame");
    r.IREnvelope = keep(ir, "IREnvelope");
    r.IRWaveform = keep(ir, "IRWaveform");
    r.IRFreqlist = keep(ir, "IRFreqlist");
    r.IRDemodule = keep(ir, "IRDemodule");
    r.IRArbWaveform = keep(ir, "IRArbWaveform");
    r.LoadDDRIR = keep(ir, "LoadDDRIR");
    r.IRPlayImm = keep(ir, "IRPlayImm");
    r.IRPlaycImm = keep(ir, "IRPlaycImm");
    r.IRCapture = keep(ir, "IRCapture");
    r.IRDelay = keep(ir, "IRDelay");
}

void register_kernel(py::module_& m) {
    // Kernel subclasses ast.NodeVisitor and uses the metaclass held at reg().ZelvoKernel, which
    // must be set before this runs.
    ClassBuilder b("Kernel", kModule);
    b.base(py::module_::import("ast").attr("NodeVisitor"))
        .metaclass(reg().ZelvoKernel)
        .docs(kKernelDocs)
        .attr("__doc__", py::str("Compile context of one kernel and the visitor of its syntax tree. The class "
                                 "attribute max_frame (16) is read by nothing: frames are numbered 0 to 31."))
        .attr("max_frame", py::int_(16))
        .attr("DefaultError", reg().KernelParseError);
    TVK_KERNEL_MEMBERS(TVK_ADD_MEMBER)
    reg().Kernel = publish(m, "Kernel", b.build());
}

}  // namespace tvk::kernel

// The order of the register calls matters: register_namespace fills the registry the later calls
// read.
TVK_MODULE(kernel, m) {
    namespace py = pybind11;
    using namespace tvk::kernel;
    m.doc() = "Kernel front-end: kernel functions and source texts to IR instruction lists.";
    register_namespace(m);
    register_memo(m);
    // __all__ lists names that are only bound further down, by register_kernel and the assignments
    // below.
    tvk::set_all(m, {"kernel", "Kernel", "SimulationKernel", "ScopeKernel", "form_kernel"});
    register_mixin(m);
    register_kernel(m);
    register_kinds(m);
    // Needs reg().SimulationKernel, set by one of the register calls above, so it comes after
    // them.
    m.attr("kernel") = py::handle(reg().SimulationKernel).attr("wrap");
    m.attr("form_kernel") = py::handle(reg().Kernel).attr("form_kernel");
    // KernelFunction was bound into the module by register_namespace.
    m.attr("function") = m.attr("KernelFunction").attr("wrap");
    register_eval_locals(m);
}
