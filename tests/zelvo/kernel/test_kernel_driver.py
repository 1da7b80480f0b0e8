"""What a driver's call gives: the program, a warning for every keyword value
no definition took, or the refusal of values of the wrong kind."""
import warnings

import pytest

from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo.kernel import form_kernel, kernel

TEMPLATE = """def rabi(amp: 'zv.Var' = 0.5, width: 'zv.Var' = 1e-7):
    f0: zv.Frame = zv.frame(1e8)
    e0: zv.Envelope = zv.envelope(np.ones(64))
    zv.play(f0, e0, amp)
    zv.wait(width)
"""
DEF_LINE = 'in kernel rabi, line 1, "def rabi(amp: \'zv.Var\' = 0.5, width: \'zv.Var\' = 1e-7):": '
NO_PARAMETER = "(no parameter of that name)"
POSITIONAL = "(its parameter took a positional value)"
ARGS = ("form_kernel() argument 'args' must be a collection of the kernel function's positional values (a tuple or "
        "list) or None, not {}")
KWARGS = ("form_kernel() argument 'kwargs' must be a mapping of the kernel function's keyword values (a dict) or "
          "None, not {}")


def compiled(args, kwargs):
    """The play and wait lines of the template built with the values, and the
    warnings the build gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        k = form_kernel(TEMPLATE, args, kwargs)
    lines = [line.split("#")[0].strip() for line in conveyor(k)[4].splitlines()]
    return [line for line in lines if line.startswith(("plyi", "witi"))], [str(w.message) for w in seen]


@pytest.mark.parametrize("args, kwargs, program, warned", [
    (None, None, ["plyi 0 0 2 16384 0 0 0", "witi 20"], None),
    ((0.25,), {"width": 2e-7}, ["plyi 0 0 2 8192 0 0 0", "witi 45"], None),
    ([0.25, 2e-7], None, ["plyi 0 0 2 8192 0 0 0", "witi 45"], None),
    ((0.25, 2e-7), [("amp", 0.1)], ["plyi 0 0 2 8192 0 0 0", "witi 45"], None),   # no keyword is looked up
    (None, {"widht": 2e-7}, ["plyi 0 0 2 16384 0 0 0", "witi 20"], f"'widht' {NO_PARAMETER}"),
    ((0.25,), {"amp": 0.1}, ["plyi 0 0 2 8192 0 0 0", "witi 20"], f"'amp' {POSITIONAL}"),
    ((0.25,), {"amp": 0.1, "detuning": 1e6, "width": 2e-7}, ["plyi 0 0 2 8192 0 0 0", "witi 45"],
     f"s not used: 'amp' {POSITIONAL}, 'detuning' {NO_PARAMETER}"),
])
def test_driver_calls_and_what_they_compile_to(args, kwargs, program, warned):
    lines, seen = compiled(args, kwargs)
    assert lines == program
    if warned is None:
        assert seen == []
    else:
        assert len(seen) == 1 and seen[0].startswith(DEF_LINE + "keyword value") and seen[0].endswith(warned)


@pytest.mark.parametrize("args, kwargs, text", [
    (2e-7, None, ARGS.format("float")),
    ("0.1", None, ARGS.format("str")),
    ({"amp": 0.1}, None, ARGS.format("dict")),
    (None, [("amp", 0.1)], KWARGS.format("list")),
    ((), ("amp", 0.1), KWARGS.format("tuple")),
])
def test_values_of_the_wrong_kind_are_refused(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        form_kernel(TEMPLATE, args, kwargs)
    assert str(info.value) == text


def test_one_settings_dict_serves_several_kernels():
    settings = {"amp": 0.25, "width": 2e-7, "drag": 0.5}
    drag = "def drag(drag: 'zv.Var' = 0.0):\n    zv.wait(1e-7)\n"
    nested = ("def outer(amp: 'zv.Var' = 0.1):\n    zv.wait(1e-7)\n"
              "    def inner(width: 'zv.Var' = 0.0, drag: 'zv.Var' = 0.0):\n        zv.wait(width)\n")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        form_kernel(TEMPLATE, None, settings)
        form_kernel(drag, None, settings)
        k = form_kernel(nested, None, settings)      # a nested definition takes the rest
    assert [str(w.message).split(": keyword")[1] for w in seen] == [
        f" value not used: 'drag' {NO_PARAMETER}", f" values not used: 'amp' {NO_PARAMETER}, 'width' {NO_PARAMETER}"]
    assert [str(w.message).split(",")[0] for w in seen] == ["in kernel rabi", "in kernel drag"]
    assert k.var_symbol == {"amp": 0.25, "width": 2e-7, "drag": 0.5}


def test_a_call_on_a_kernel_warns_at_every_parse_alike(tmp_path):
    # The second parse meets the kept source, tree and codes; it warns the same.
    k = form_kernel(TEMPLATE)
    texts = []
    for _ in range(2):
        with pytest.warns(UserWarning) as seen:
            k(widht=3e-7)
        texts += [str(w.message) for w in seen]
    assert texts == [DEF_LINE + f"keyword value not used: 'widht' {NO_PARAMETER}"] * 2
    assert k.var_symbol["width"] == 1e-7
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        k(width=3e-7)                                  # every keyword used: nothing said
        k()
        assert k.var_symbol["width"] == 1e-7


@kernel
def decorated(amp: 'zv.Var' = 0.5):
    zv.wait(1e-7)  # noqa: F821


def test_the_decorator_names_the_kernel_and_its_def_line():
    with pytest.warns(UserWarning) as seen:
        decorated(0.1, amp=0.2, phase=0.3)
    assert str(seen[0].message) == (
        "in kernel decorated, line 2, \"def decorated(amp: 'zv.Var' = 0.5):\": keyword values not used: "
        f"'amp' {POSITIONAL}, 'phase' {NO_PARAMETER}")
    assert seen[0].filename == __file__                # said at the driver's line
