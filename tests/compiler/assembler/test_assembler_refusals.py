"""What assemble() and loading refuse rather than encode wrongly: values a
word cannot hold (named), delays set after the load they apply to, a probe
program that lost its captures, envelopes whose padding runs past memory."""
import re
import struct

import numpy as np
import pytest

from tarvok.compiler import ostrane as o
from tarvok.compiler import zel_wave as z


def frame_and_play(amp):
    return [o.QInsFrame("F", 1e8), o.QInsEnvelop("E", np.full(32, 0.5)),
            o.QInsPlayWave("P", "F", "E", amp, 0.0, 0.0)]


def many_frames(n):
    return [o.QInsFrame(f"F{i}", 1e8) for i in range(n)] + [o.QInsIncPhase("I", 0.5, f"F{n - 1}")]


# ---------------------------------------------------------------- values a word cannot hold

@pytest.mark.parametrize("records, text", [
    (frame_and_play(-0.5), r"^The drive word of QInsPlayWave\(tag='P'.*\) cannot hold its amp -0\.5: amp must be a "
                           r"fraction of full scale from 0 up to, not including, 2 .*\(packing said: "),
    (frame_and_play(2.0), r"cannot hold its amp 2\.0: amp must be a fraction of full scale"),
    ([o.QInsMov("M", 0, -5)], r"^The drive word of QInsMov\(tag='M', reg=0, value=-5, type='='\) cannot hold its "
                              r"value -5: value must be an integer from 0 to 4294967295"),
    ([o.QInsMov("M", 300, 1)], r"cannot hold its reg 300: reg must be a register number from 0 to 255"),
    ([o.QInsJumpWithReg("J", 0, 2 ** 32, "J")], r"QInsJumpWithReg.* cannot hold its value 4294967296"),
    ([o.QInsJumpWithJudge("J", 1, 2 ** 16, "J")], r"QInsJumpWithJudge.* cannot hold its mask 65536"),
    ([o.QInsJumpWithJudge("J", -1, 1, "J")], r"QInsJumpWithJudge.* cannot hold its value -1"),
    ([o.QInsPlayZero("Z", 20.0)], r"cannot hold its width 20\.0: width must be 0 to 4294967295 steps of 4e-09 s, "
                                  r"at most 17\.1\d* s \(the width is in seconds\)"),
    ([o.QInsPlayZero("Z", -4e-9)], r"cannot hold its width -4e-09"),
    (many_frames(65), r"^The drive word of QInsFrame\(tag='F64', freq=100000000\.0\) cannot hold its frame_idx 64: "
                      r"frame_idx must be a frame number from 0 to 63"),
])
def test_a_value_out_of_range_names_record_field_value_and_range(records, text):
    a = o.Assembler()
    a.set_chnl_cmdq(3, records)
    with pytest.raises(o.WordRangeError, match=text) as err:
        a.assemble()
    # still the packing error callers catch, raised from the packer's own
    assert isinstance(err.value, struct.error) and type(err.value.__cause__) is struct.error


def holding(value):
    q = o.QNumber()
    q.value = value
    return q


@pytest.mark.parametrize("records", [
    [o.QInsJumpWithJudge("J", 65536, 0, "J")],
    [o.QInsFrame("F", -1.0)],
    [o.QInsFrame("F", 1e8), o.QInsIncPhase("I", -2 ** 70, "F")],
    [o.QInsWaitTrig("T"), o.QInsPlayZero("Z", holding(1e-8)), o.QInsCapture("C", 1e-6)],
])
def test_a_record_alone_is_refused_as_assemble_refuses_it(records):
    a = o.Assembler()
    a.set_chnl_cmdq(3, records)
    for r in records:  # a zero-play's width that goes NaN after loading
        if isinstance(getattr(r, "width", None), o.QNumber):
            r.width.value = float("nan")
    with pytest.raises(o.WordRangeError) as whole:
        a.assemble()
    named = [r for r in a.drive_cmdq[3] if str(whole.value).startswith(f"The drive word of {r!r} ")]
    with pytest.raises(o.WordRangeError) as alone:
        bytes(named[0])
    assert str(alone.value) == str(whole.value)


def test_a_phase_past_the_kernel_roads_bound_is_refused_in_its_words():
    from tarvok.zelvo import _functions as fn
    with pytest.raises(ValueError) as kernel:
        fn.play(fn.frame(1e8, 0.0, 3), fn.envelope(np.ones(64)), 1, 0, 0, 1e20)
    words = str(kernel.value).split(" must be ", 1)[1].split(", got ")[0]
    for phase in (2.9e16, 1e20, -2 ** 70):
        a = o.Assembler()
        a.set_chnl_cmdq(3, [o.QInsFrame("F", 1e8), o.QInsIncPhase("I", phase, "F")])
        text = f"cannot hold its phase {phase!r}: phase must be {words} ("
        with pytest.raises(o.WordNumberError, match=re.escape(text)):
            a.assemble()


def test_a_capture_given_in_nanoseconds_gets_the_width_refusal():
    ch = z.InsChannel()
    ch.wait_for_trigger()
    ch.capture(1000)                       # meant 1000 ns
    a = o.Assembler()
    a.set_chnl_cmdq(3, ch.compile())
    tag = next(r.tag for r in ch.compile() if isinstance(r, o.QInsCapture))
    with pytest.raises(o.AssemblyError, match=re.escape(
            f"The capture QInsCapture(tag='{tag}', width=1000, probe_delay=0) of OUT channel 3, 1000 s wide, "
            "exceeds the maximum capture: max_capture_width is 2.048e-06 s")):
        a.assemble()


def test_a_capture_probe_word_names_its_field():
    a = o.Assembler()
    a.probe_cmdq[1] = [o.QInsCapture("C", -1.6e-08)]
    with pytest.raises(o.WordRangeError, match=r"^The probe words of QInsCapture\(tag='C', width=-1\.6e-08, "
                                                r"probe_delay=0\) cannot hold its width -1\.6e-08: width must be "
                                                r"from 0 to max_capture_width, 2\.048e-06 s"):
        a.assemble()


def test_an_error_it_cannot_explain_goes_on_unchanged():
    class Odd(o.QInsWait):
        def _pack_cmd(self):
            return [1, 2, 3]               # refused as a list of the wrong length
    a = o.Assembler()
    a.set_chnl_cmdq(3, [Odd("w")])
    with pytest.raises(struct.error, match="^pack expected 17 items for packing") as err:
        a.assemble()
    assert type(err.value) is struct.error


# ---------------------------------------------------------------- delays set after loading

def shot(trigger=True):
    ch = z.InsChannel()
    if trigger:
        ch.wait_for_trigger()
    ch.play_zero(1e-7)
    ch.capture(1e-6)
    return ch.compile()


DRIVE = "^The drive delay of OUT channel 3 is 6.4e-08 s now but was 0 when OUT channel 3 was loaded"
PROBE = "^The probe delay of IN channel 1 is 6.4e-08 s now but was 0 when OUT channel 3 was loaded"


@pytest.mark.parametrize("which", ["drive", "probe"])
@pytest.mark.parametrize("before, after, trigger, refused", [
    (0, 6.4e-08, True, True),              # set only after loading: its words are missing
    (6.4e-08, 6.4e-08, True, False),
    (4.8e-08, 6.4e-08, True, False),       # non-zero at loading: changed until assemble()
    (6.4e-08, 0, True, False),
    (0, 6.4e-08, False, False),            # no trigger wait, no delay
])
def test_delays_set_after_loading(which, before, after, trigger, refused):
    a = o.Assembler()
    setter, ch = (a.set_drive_delay, 3) if which == "drive" else (a.set_probe_delay, 1)
    setter(ch, before)
    a.set_chnl_cmdq(3, shot(trigger))
    setter(ch, after)
    if refused:
        with pytest.raises(o.AssemblyError, match=(DRIVE if which == "drive" else PROBE) +
                           ", so its program has no delay words: set the delay before loading the channel"):
            a.assemble()
        a.set_chnl_cmdq(3, shot(trigger))  # loaded again: as if set before loading
        fresh = o.Assembler()
        (fresh.set_drive_delay if which == "drive" else fresh.set_probe_delay)(ch, after)
        fresh.set_chnl_cmdq(3, shot(trigger))
        got, want = a.assemble(), fresh.assemble()
        assert all(np.array_equal(got[k][p], want[k][p]) for k in range(3) for p in want[k])
    else:
        a.assemble()


def test_the_probe_delay_belongs_to_the_load_that_made_the_probe_program():
    a = o.Assembler()
    a.set_chnl_cmdq(4, shot())
    a.set_probe_delay(1, 6.4e-08)
    with pytest.raises(o.AssemblyError, match="was 0 when OUT channel 4 was loaded"):
        a.assemble()
    a.set_chnl_cmdq(3, shot())             # makes the probe program now, with the delay
    a.assemble()


# ---------------------------------------------------------------- loading order of one probe channel

def program(captures):
    ch = z.InsChannel()
    ch.wait_for_trigger()
    ch.play_zero(1e-7)
    if captures:
        ch.capture(1e-6)
    return ch.compile()


@pytest.mark.parametrize("loads, refusal", [
    ([(3, True), (4, False)], "^OUT channel 4, without captures, was loaded after OUT channel 3, with captures, "
                              "on IN channel 1: its probe program replaced the one that captures; load the "
                              "capturing channel last$"),
    ([(3, True), (4, False), (5, False)], "^OUT channel 5, without captures, was loaded after OUT channel 3"),
    ([(4, False), (3, True)], None),
    ([(3, True), (3, False)], None),       # reloaded: its captures are gone on both sides
    ([(3, True), (4, False), (3, True)], None),
    ([(3, True), (4, True)], None),        # several capturing channels: the last one's probe program
    ([(3, True), (11, False)], None),      # another probe channel
])
def test_a_probe_program_without_captures_cannot_replace_one_with_captures(loads, refusal):
    a = o.Assembler()
    for ch, captures in loads:
        a.set_chnl_cmdq(ch, program(captures))
    if refusal:
        with pytest.raises(o.AssemblyError, match=refusal):
            a.assemble()
    else:
        a.assemble()


# ---------------------------------------------------------------- envelopes and their padding

@pytest.mark.parametrize("samples, refused", [
    ([102384], True),                      # fits by its samples; its last play step reads past the end
    ([60000, 42384], True),
    ([102368], False),                     # the last whole step that fits
    ([60000, 42352], False),
    ([102385], True),
])
def test_envelope_memory_holds_the_padded_envelopes(samples, refused):
    records = [o.QInsEnvelop(f"e{i}", np.full(n, 0.25)) for i, n in enumerate(samples)]
    a = o.Assembler()
    if refused:
        with pytest.raises(ValueError, match=r"^The envelope e\d of OUT channel 3 needs bytes \d+ to \d+ of the "
                                             r"envelope area, which holds 204768 bytes$"):
            a.set_chnl_cmdq(3, records)
    else:
        a.set_chnl_cmdq(3, records)
        last = 16 + sum((n + 31) // 32 * 32 for n in samples[:-1]) + samples[-1] - 1
        assert a.envelop_cache[3][last] == 4095 and not a.envelop_cache[3][last + 1:].any()
