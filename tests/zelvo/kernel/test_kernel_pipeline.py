"""Kernels from @kernel source through the default passes to program text:
straight-line code, branches and loops with every jump resolved, and checker
errors raised at the kernel statement that made the instruction."""
import re
import warnings

import numpy as np
import pytest

from tarvok.zelvo import _errors
from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo.kernel import kernel


def program_lines(text):
    """Each line's instruction text, checking the "# seq idx tag" numbering."""
    lines = text.split("\n")
    width = lines[0].index("# seq idx tag ")
    for n, line in enumerate(lines):
        assert line[width:] == f"# seq idx tag {n}"
    return [line[:width].rstrip() for line in lines]


def jumps(lines):
    """(position, target) of every jump line."""
    return [(n, int(m.group(1))) for n, line in enumerate(lines) for m in [re.search(r"\$(-?\d+)", line)] if m]


def assert_resolved(lines):
    found = jumps(lines)
    assert found
    for at, target in found:
        assert 0 <= target < len(lines) and target != at, (at, target, lines)


@kernel
def straight(amp: 'zv.Var' = 0.5):
    f0: zv.Frame = zv.frame(1e8, 0.0, 0)
    e0: zv.Envelope = zv.envelope(np.linspace(0, 0.5, 64))
    r: zv.Reg = 0
    zv.wait_trig()
    zv.play(f0, e0, amp)
    zv.wait(1e-7)
    zv.play(f0, e0, amp)
    r = zv.capture([1], 1e-6)
    zv.wait(1.2e-6)


@kernel
def branching():
    f0: zv.Frame = zv.frame(1e8, 0.0, 0)
    e0: zv.Envelope = zv.envelope(np.linspace(0, 0.5, 64))
    state: zv.Reg = 0
    n: zv.Reg = 0
    while True:
        zv.wait_trig()
        state = zv.capture([1], 1e-6)
        zv.wait(1.2e-6)
        if state == 1:
            zv.play(f0, e0, 0.5)
            zv.wait(1e-7)
        else:
            zv.wait(1e-7)
        for n in zv.repeat(3):
            zv.play(f0, e0, 0.25)
            zv.wait(4e-8)
        while True:
            zv.wait_trig()
            zv.play(f0, e0, 0.5)


@kernel
def too_fast():
    f0: zv.Frame = zv.frame(2e10, 0.0, 0)
    zv.wait_trig()


def test_straight_line_kernel_to_program_text():
    k = straight(0.25)
    envelopes, waveform, freq_list, demodulation, text = conveyor(k)
    lines = program_lines(text)
    heads = [line.split(" ")[0] for line in lines]
    assert heads.count("plyi") == 2 and heads.count("wtg") == 1 and "fmsi" in heads and "movi" in heads
    assert any(h.startswith("capi") for h in heads) and "jmov" in heads
    assert np.array_equal(envelopes, np.linspace(0, 0.5, 64))
    assert waveform == freq_list == demodulation == []
    assert_resolved(lines)      # the closing jump back to the start


def test_branches_and_loops_resolve_every_jump():
    k = branching()
    text = conveyor(k)[4]
    lines = program_lines(text)
    assert_resolved(lines)
    heads = [line.split(" ")[0] for line in lines]
    assert heads.count("lopi") == 2 and heads.count("beqi") == 2
    # four copies of the innermost loop body: two outer copies, each twice
    assert heads.count("wtg") == 2 + 4
    # a new kernel of the same function gives the same program
    assert program_lines(conveyor(branching())[4]) == lines


def test_checker_error_is_raised_at_the_declaration():
    k = too_fast()
    with pytest.raises(_errors.PlayError) as info:
        conveyor(k)
    assert str(info.value) == ('in kernel too_fast, line 3, "f0: zv.Frame = zv.frame(2e10, 0.0, 0)":\n'
                               "[error 0x1000]-PlayError Additional frequencies exceed 10GHz")


# Compile parameters are looked at when the program is compiled, before any
# pass has changed an instruction: a value of the wrong kind or out of range
# is refused naming the parameter and its value.
def must(param, what, value):
    return f"in kernel straight: compile parameter {param} must be {what}, got {value}"


CYCLES, SECONDS, RATE = "a number of base-clock cycles, not negative", "a positive number of seconds", \
    "a positive number of samples per second"
BAD_PARAMS = [
    ({"base_clock": "4e-9"}, TypeError, must("base_clock", SECONDS, "str '4e-9'")),
    ({"base_clock": 0}, ValueError, must("base_clock", SECONDS, "int 0")),
    ({"base_clock": -4e-9}, ValueError, must("base_clock", SECONDS, "float -4e-09")),
    ({"base_clock": np.nan}, ValueError, must("base_clock", SECONDS, "float nan")),
    ({"base_clock": True}, TypeError, must("base_clock", SECONDS, "bool True")),
    ({"da_srate": 0}, ValueError, must("da_srate", RATE, "int 0")),
    ({"da_srate": -8e9}, ValueError, must("da_srate", RATE, "float -8000000000.0")),
    ({"ad_srate": None}, TypeError, must("ad_srate", RATE, "NoneType None")),
    ({"trig_align_time": None}, TypeError, must("trig_align_time", CYCLES, "NoneType None")),
    ({"trig_align_time": -1}, ValueError, must("trig_align_time", CYCLES, "int -1")),
    ({"ddr_play_bwidth": 0}, ValueError, must("ddr_play_bwidth", "a positive integer, the bytes of a DDR sample",
                                              "int 0")),
    ({"ddr_play_bwidth": 2.0}, TypeError, must("ddr_play_bwidth", "a positive integer, the bytes of a DDR sample",
                                               "float 2.0")),
    ({"intra_enable": "yes"}, TypeError, must("intra_enable", "True or False", "str 'yes'")),
    ({"intra_enable": 2}, ValueError, must("intra_enable", "True or False", "int 2")),
    ({"target_chnl_type": None}, TypeError, must("target_chnl_type", "a channel type, a str such as 'da' or 'ad'",
                                                 "NoneType None")),
    ({"target_chnl_type": "DA"}, ValueError, "in kernel straight: compile parameter target_chnl_type 'DA' names the "
                                             "sample rate 'DA_srate', which the compile parameters do not hold"),
    ({"base_clock": 1e-12}, ValueError, "in kernel straight: compile parameters da_srate 8000000000.0 and base_clock "
                                        "1e-12 give round(da_srate * base_clock) = 0 samples a base-clock cycle; a "
                                        "cycle must hold at least one sample"),
]


@pytest.mark.parametrize("params, cls, text", BAD_PARAMS, ids=[repr(p) for p, _, _ in BAD_PARAMS])
def test_a_compile_parameter_of_the_wrong_kind_or_range_is_refused_by_name(params, cls, text):
    k = straight()
    k.compile_params.update(params)
    with pytest.raises(cls) as info:
        conveyor(k)
    assert str(info.value) == text
    k.compile_params.update(straight().compile_params)    # the instructions are untouched: a run goes on
    k.parse()
    assert conveyor(k)[4] == conveyor(straight())[4]


GOOD_PARAMS = [
    {"trig_align_time": 12.5}, {"base_clock": np.float64(4e-9)}, {"base_clock": np.array(4e-9)},
    {"da_srate": 8 * 10**9}, {"intra_enable": 1}, {"intra_enable": np.bool_(True)}, {"envelope_type": object()},
    {"target_chnl_type": "ad"}, {"target_chnl_type": "probe", "probe_srate": 4e9},
]


@pytest.mark.parametrize("params", GOOD_PARAMS, ids=[repr(p) for p in GOOD_PARAMS])
def test_sound_compile_parameters_pass(params):
    k = straight()
    k.compile_params.update(params)
    conveyor(k)


def test_a_key_nothing_reads_is_warned_of_once_a_kernel():
    k = straight()
    known = ("(the compile parameters are trig_align_time, ddr_play_bwidth, envelope_type, da_srate, ad_srate, "
             "base_clock, target_chnl_type, intra_enable)")
    expected = conveyor(straight())[4]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):                  # a sweep sets it at every point; it is said once
            k.parse()
            k.compile_params.update(intra_enabled=True, baseclock=8e-9)
            assert conveyor(k)[4] == expected
    assert [str(w.message) for w in caught] == [
        f"in kernel straight: compile parameters 'intra_enabled', 'baseclock' are read by nothing {known}"]
    k.parse()
    k.compile_params["trig_align"] = 3      # a new one is said
    with pytest.warns(UserWarning, match=r"compile parameter 'trig_align' is read by nothing"):
        conveyor(k)
    # a pass of the caller's own may read it
    k2 = straight()
    mine = type("MyAlign", (k2.pass_params["rules"][4],), {})
    k2.pass_params["rules"] = k2.pass_params["rules"] + [mine]
    k2.parse()
    k2.compile_params["my_param"] = 1
    conveyor(k2)

