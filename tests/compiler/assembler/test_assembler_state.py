"""The assembler between loading and assemble(): a refused load leaves no
trace, a probe delay changed after loading is encoded as if set before, a
step or rate of the configuration changed after a load is refused, a drive
channel listed twice is said, and the settings' mistakes are named."""
import math
import re
import warnings

import numpy as np
import pytest

from tarvok.compiler import ostrane as o
from tarvok.compiler import zel_wave as z

NS = 1e-9


def build(*steps, trigger=True, freqs=None, envelopes=None):
    """A compiled channel: a trigger wait, then each step, a call on the channel."""
    ch = z.InsChannel(freqs=freqs, envelopes=envelopes)
    if trigger:
        ch.wait_for_trigger()
    for step in steps:
        step(ch)
    return ch.compile()


def zero(width):
    return lambda ch: ch.play_zero(width)


def capture(width=1e-6, delay=0):
    return lambda ch: ch.capture(width, delay)


def play(ch):
    ch.play_wave(ch.f_set[0] * ch.e_set[0])


def unequal_branch(ch):
    with ch.ins_if("FREQ_0 == 1") as hit:
        hit.play_zero(4e-7)
    with ch.ins_else() as miss:
        miss.play_zero(2e-7)


def loop_of(n, width):
    def steps(ch):
        with ch.ins_loop(n) as body:
            body.play_zero(width)
    return steps


def state(a):
    """Everything a caller can read of an assembler after loading, as plain data."""
    envs, drives, probes = a.assemble()
    out = {"images": [{p: img.tobytes() for p, img in d.items()} for d in (envs, drives, probes)]}
    for p in a.ch_map:
        out[p] = (a.probe_count(p), a.probe_list(p), a.trigger_count(p), a.probe_points(p),
                  a.longest_points(p), a.capture_count[p], a.capture_points[p],
                  [type(w).__name__ for w in a.probe_cmdq[p]])
    for d in a.drive2probe:
        out[d] = (a.envelop_cache[d].tobytes(), [type(r).__name__ for r in a.drive_cmdq[d]],
                  len(a.envelop_symbol[d]), len(a.frame_symbol[d]))
    return out


# ---------------------------------------------------------------- a refused load leaves no trace

ENVELOPES = [np.full(64, 0.5)]


def earlier():
    return build(zero(1e-7), play, capture(), freqs=[1e8], envelopes=ENVELOPES)


def refused_overlap():
    return build(capture(1e-6, 5e-7), zero(1e-7), capture(), envelopes=[np.full(640, 0.25)])


def refused_not_a_list():
    return tuple(earlier())


def refused_envelope_overflow():
    return [o.QInsEnvelop("big", np.full(60000, 0.25)), o.QInsEnvelop("past", np.full(60000, 0.25))]


def refused_missing_frame():
    return [o.QInsEnvelop("e", np.full(64, 0.5)), o.QInsPlayWave("p", "no frame", "e", 0.5, 0.0, 0.0)]


def refused_missing_target():
    return build(capture(), envelopes=ENVELOPES) + [o.QInsJump("j", "nowhere")]


REFUSED = {
    "branch before a capture": (lambda: build(unequal_branch, capture(), envelopes=[np.full(96, 0.7)]),
                                o.AssemblyError, "The probe program cannot branch"),
    "overlapping windows": (refused_overlap, o.AssemblyError, "The probe windows of the captures"),
    "NaN capture width": (lambda: build(capture(math.nan), envelopes=ENVELOPES), o.AssemblyError,
                          "cannot be loaded: its width"),
    "not a list": (refused_not_a_list, TypeError, "cmdq"),
    "envelopes past memory": (refused_envelope_overflow, ValueError, "needs bytes"),
    "missing frame": (refused_missing_frame, o.AssemblyError, "The frame tag required by instruction"),
    "missing jump target": (refused_missing_target, KeyError, "nowhere"),
}


@pytest.mark.parametrize("before", [[], [3], [4], [3, 11]], ids=["nothing", "same", "other", "two"])
@pytest.mark.parametrize("kind", REFUSED)
def test_a_refused_load_leaves_what_the_earlier_loads_left(kind, before):
    make, error, text = REFUSED[kind]
    a, fresh = o.Assembler(), o.Assembler()
    lists = {ch: earlier() for ch in before}
    for ch, cmdq in lists.items():
        a.set_chnl_cmdq(ch, cmdq)
        fresh.set_chnl_cmdq(ch, earlier())
    places = {ch: [r.envelop_slice for r in cmdq if isinstance(r, o.QInsEnvelop)] for ch, cmdq in lists.items()}
    refused = make()
    if kind == "missing frame" and 3 in lists:
        refused.insert(1, lists[3][1])  # an envelope of the earlier load, placed anew by the refused one
    with pytest.raises(error, match=re.escape(text)):
        a.set_chnl_cmdq(3, refused)
    assert state(a) == state(fresh)
    for ch, cmdq in lists.items():
        assert a.raw_cmdq[ch] is cmdq
        assert [r.envelop_slice for r in cmdq if isinstance(r, o.QInsEnvelop)] == places[ch]
    # the next load and assemble() go on from there
    a.set_chnl_cmdq(4, earlier())
    fresh.set_chnl_cmdq(4, earlier())
    assert state(a) == state(fresh)


# ---------------------------------------------------------------- a probe delay set late

def capture_times(probe_image):
    """Seconds from the last trigger wait to the opening of each capture window."""
    times, t = [], 0.0
    words = probe_image.reshape(-1, 4).tolist()
    i = 1
    while i < len(words):
        steps, length, _, head = words[i]
        if head == 0:
            t = 0.0
        elif head == 65539:
            t += steps * 16 * NS
        elif head == 131075:  # a capture without probe delay
            times.append(t)
            t += steps * 16 * NS
        elif head == 131073:  # the first of three: the probe side opens after it
            times.append(t + steps * 16 * NS)
            t += (steps + words[i + 1][0] + words[i + 2][0]) * 16 * NS
            i += 2
        i += 1
    return times


TRAIN = [capture(), zero(1e-7), capture(), zero(1e-7), capture()]  # captures of 62 steps, 992 ns


# drive_times: when each capture window opens on the drive side's clock, its
# own probe delay included
@pytest.mark.parametrize("program, at_load, late, drive_times", [
    ([zero(2e-3), capture()], 1e-9, 1.2e-3, [2e-3]),         # one word more than loading made
    ([zero(2e-3), capture()], 5e-4, 1e-9, [2e-3]),           # one word fewer
    ([zero(1.1e-3), capture()], 1e-9, 1e-5, [1.1e-3]),
    (TRAIN, 6.4e-8, 1e-7, [0, 1.092e-6, 2.184e-6]),
    (TRAIN, 1e-9, 2.4e-8, [0, 1.092e-6, 2.184e-6]),
    (TRAIN, 1e-7, 0, [0, 1.092e-6, 2.184e-6]),                    # back to none: no delay word
    ([loop_of(3, 1e-7), capture(), zero(5e-7), capture(1e-6, 6.4e-8)], 2e-8, 3.3e-7, [3e-7, 1.856e-6]),
    ([zero(1e-7), capture()], 8e-8, "1.6e-07", [1e-7]),       # converted as a holder on its own
])
def test_a_probe_delay_set_late_is_encoded_as_if_set_before_loading(program, at_load, late, drive_times):
    a = o.Assembler()
    a.set_probe_delay(1, at_load)
    cmdq = build(*program)
    a.set_chnl_cmdq(3, cmdq)
    a.set_probe_delay(1, late)
    fresh = o.Assembler()
    fresh.set_probe_delay(1, late)
    fresh.set_chnl_cmdq(3, build(*program))
    got = a.assemble()
    assert state(a)["images"] == state(fresh)["images"]
    delay = float(late)
    assert capture_times(got[2][1]) == pytest.approx([t + delay for t in drive_times], abs=8.001 * NS)
    # nothing of the load changed: the same delay again gives what loading made
    a.set_probe_delay(1, at_load)
    loaded = o.Assembler()
    loaded.set_probe_delay(1, at_load)
    loaded.set_chnl_cmdq(3, build(*program))
    assert state(a) == state(loaded)


def test_a_late_probe_delay_the_program_cannot_take_is_refused_naming_the_channel():
    a = o.Assembler()
    a.set_probe_delay(1, 1e-8)
    a.set_chnl_cmdq(3, build(capture(1e-6), zero(1e-7), capture()))
    a.set_probe_delay(1, 2.0)  # past the 1024 words one wait may take
    tag = a.drive_cmdq[3][1].tag
    with pytest.raises(o.AssemblyError, match=re.escape(
            "The probe delay of IN channel 1 is 2.0 s now but was 1e-08 s when OUT channel 3 was loaded, and its "
            f"probe program cannot take it (The probe side cannot wait the 2.0 s of drive output before the "
            f"capture QInsCapture(tag='{tag}', width=1e-06, probe_delay=0)")):
        a.assemble()


class Steps(o.Assembler):
    """Links through the separate steps, one of them its own."""

    def _optimize_probe_q(self, *args):
        return super()._optimize_probe_q(*args)


class Divides(o.Assembler):
    """Links by a divide_cmd of its own that hands on what the assembler's gives."""

    def divide_cmd(self, *args):
        return super().divide_cmd(*args)


class Changes(o.Assembler):
    """Links by a divide_cmd of its own that hands on a probe queue of its own."""

    def divide_cmd(self, *args):
        dq, pq, ds, ps = super().divide_cmd(*args)
        return dq, list(pq), ds, ps


@pytest.mark.parametrize("cls", [Steps, Divides, Changes])
def test_a_late_probe_delay_through_linking_of_its_own(cls):
    program = [zero(2e-3), capture(), zero(1e-7), capture()]
    a = cls()
    a.set_probe_delay(1, 1e-8)
    a.set_chnl_cmdq(3, build(*program))
    a.set_probe_delay(1, 1e-8)
    a.assemble()                           # the value it was loaded with
    a.set_probe_delay(1, 1.2e-3)
    if cls is Changes:
        with pytest.raises(o.AssemblyError, match="it was linked by a divide_cmd of its own, so its probe words "
                                                  "cannot be timed anew: load OUT channel 3 again with the delay "
                                                  "set$"):
            a.assemble()
        return
    fresh = o.Assembler()
    fresh.set_probe_delay(1, 1.2e-3)
    fresh.set_chnl_cmdq(3, build(*program))
    assert state(a)["images"] == state(fresh)["images"]


# ---------------------------------------------------------------- the configuration changed after loading

PLAYS = dict(freqs=[1e8], envelopes=[np.full(288, 0.5)])


@pytest.mark.parametrize("key, value, program, refused", [
    ("play_zero_step", 64, [loop_of(1000, 1e-7), capture()], True),
    ("OUTSrate", 4e9, [loop_of(1000, 1e-7), capture()], True),
    ("OUTSrate", 4e9, [play, capture()], True),
    ("capture_step", 8e-9, [zero(1e-7), capture()], True),
    ("play_zero_step", 32, [zero(1e-7), capture()], False),     # the same value again
    ("capture_step", 8e-9, [zero(1e-7)], False),                # nothing of it counts capture steps
    ("OUTSrate", 4e9, [lambda ch: ch.ins_variable("n", 1)], False),
    ("max_capture_width", 1e-6, [zero(1e-7), capture()], False),
])
def test_a_step_or_rate_changed_after_loading(key, value, program, refused):
    a = o.Assembler()
    a.set_chnl_cmdq(3, build(*program, **PLAYS))
    old = o.global_config[key]
    o.zlv_config(key, value)
    fresh = o.Assembler()
    fresh.set_chnl_cmdq(3, build(*program, **PLAYS))
    if refused:
        with pytest.raises(o.AssemblyError, match=re.escape(
                f"{key} is {value!r} now but was {old!r} when OUT channel 3 was loaded: its drive words would "
                "take the new value and its probe words keep the old, out of step; load OUT channel 3 again")):
            a.assemble()
        a.set_chnl_cmdq(3, build(*program, **PLAYS))
    assert state(a) == state(fresh)


def test_a_change_made_and_undone_after_loading_is_no_change():
    a = o.Assembler()
    a.set_chnl_cmdq(3, build(loop_of(10, 1e-7), capture()))
    before = state(a)
    o.zlv_config("play_zero_step", 64)
    o.zlv_config("play_zero_step", 32)
    assert state(a) == before


# ---------------------------------------------------------------- channel maps

@pytest.mark.parametrize("ch_map, said", [
    (None, []),
    ({1: [3], 2: [4]}, []),
    ({1: [3], 2: [3, 4]}, ["OUT channel 3 is listed 2 times in ch_map, under IN channels 1 and 2: its drive words "
                           "fill a row of the images for each, but its captures go only to IN channel 2, listed "
                           "last"]),
    ({1: [3, 3]}, ["OUT channel 3 is listed 2 times in ch_map, under IN channels 1 and 1: its drive words fill a "
                   "row of the images for each, but its captures go only to IN channel 1, listed last"]),
    ({1: [5, 6], 2: [5], 3: [6, 5]}, ["OUT channel 5 is listed 3 times in ch_map, under IN channels 1, 2 and 3",
                                      "OUT channel 6 is listed 2 times in ch_map, under IN channels 1 and 3"]),
])
def test_a_drive_channel_listed_twice_is_said_and_keeps_its_meaning(ch_map, said):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        a = o.Assembler(ch_map)
    assert [str(w.message)[:len(s)] for w, s in zip(caught, said)] == said and len(caught) == len(said)
    assert all(w.category is UserWarning for w in caught)
    if ch_map == {1: [3], 2: [3, 4]}:
        a.set_chnl_cmdq(3, build(capture()))
        envs, drives, probes = a.assemble()
        assert a.drive2probe == {3: 2, 4: 2} and a.probe_count(1) == 0 and a.probe_count(2) == 1
        assert (drives[1][0] == drives[2][0]).all() and drives[1][0].any()
        assert probes[1].size == 0 and probes[2].size > 0


# ---------------------------------------------------------------- the settings' mistakes

@pytest.mark.parametrize("call, error, text", [
    (lambda a: a.set_probe_delay(9, 1e-7), KeyError, "'IN channel 9 does not exist'"),
    (lambda a: a.set_drive_delay(9, 1e-7), KeyError, "'OUT channel 9 does not exist'"),
    (lambda a: a.set_probe_delay(3, 1e-7), KeyError, "'IN channel 3 does not exist'"),
    (lambda a: a.set_drive_delay("3", 1e-7), KeyError,
     "\"OUT channel '3' does not exist: a drive channel is an int, as in ch_map, not str\""),
    (lambda a: a.set_drive_delay(3, -6.4e-8), o.AssemblyError,
     "The drive delay of OUT channel 3 cannot be -6.4e-08 s: a delay after the trigger is 0 or more seconds"),
    (lambda a: a.set_probe_delay(1, "-1e-9"), o.AssemblyError,
     "The probe delay of IN channel 1 cannot be '-1e-9' s: a delay after the trigger is 0 or more seconds"),
    (lambda a: a.set_probe_delay(1, -math.inf), o.AssemblyError, "The probe delay of IN channel 1 cannot be -inf s"),
])
def test_a_delay_setting_mistake_is_named_and_changes_nothing(call, error, text):
    a = o.Assembler()
    with pytest.raises(error) as e:
        call(a)
    assert str(e.value) == text or str(e.value).startswith(text)
    assert all(h.value == 0 for h in [*a.da_delay.values(), *a.ad_delay.values()])


@pytest.mark.parametrize("value, error, must", [
    (-1e-8, o.AssemblyError, "0 or more seconds"),
    (math.nan, o.WordNumberError, "a finite number of seconds"),
    (math.inf, o.WordNumberError, "a finite number of seconds"),
])
@pytest.mark.parametrize("which", ["drive", "probe"])
def test_a_delay_without_a_word_is_refused_at_assemble_naming_the_setting(which, value, error, must):
    a = o.Assembler()
    holder = a.da_delay[3] if which == "drive" else a.ad_delay[1]
    holder.value = 1e-8
    a.set_chnl_cmdq(3, build(zero(1e-7), capture()))
    holder.value = value  # written past the setter, after loading
    channel = "OUT channel 3" if which == "drive" else "IN channel 1"
    with pytest.raises(error, match=re.escape(f"The {which} delay of {channel} cannot be {value!r} s: a delay after "
                                              f"the trigger is {must}")):
        a.assemble()


def test_a_key_nothing_reads_is_set_with_a_warning():
    with pytest.warns(UserWarning, match=re.escape(
            "zlv_config set 'capture_stepp', a key no part of the builder or the assembler reads (they read "
            "play_zero_step, OUTSrate, capture_step, max_capture_width, envelope_dtype, envelope_step, "
            "envelope_quant, envelope_cache, envelope_head)")):
        o.zlv_config("capture_stepp", 8e-9)
    assert o.global_config["capture_stepp"] == 8e-9
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        o.zlv_config("capture_step", 1.6e-8)


@pytest.mark.parametrize("key, value, unit", [
    ("capture_step", 0.0, "seconds per capture step"),
    ("capture_step", -1.6e-8, "seconds per capture step"),
    ("play_zero_step", 0, "output samples per zero-play step"),
    ("OUTSrate", 0, "output samples per second"),
    ("OUTSrate", -8e9, "output samples per second"),
])
def test_a_step_or_rate_that_counts_nothing_is_refused_where_it_is_read(key, value, unit):
    o.zlv_config(key, value)
    refusal = re.escape(f"global_config['{key}'] is {value!r}: {key} must be a positive number of {unit} "
                        "(set it with zlv_config)")
    a = o.Assembler()
    with pytest.raises(o.AssemblyError, match=refusal):
        a.set_chnl_cmdq(3, [o.QInsWaitTrig("t"), o.QInsPlayZero("z", 1e-7), o.QInsCapture("c", 1e-6)])
    assert state(a) == state(o.Assembler())
    if key != "capture_step":  # the builder counts a zero-play's steps as it records it
        with pytest.raises(o.AssemblyError, match=refusal):
            z.InsChannel().play_zero(1e-7)


def test_a_too_wide_capture_is_named_with_its_channel_width_and_the_limit():
    a = o.Assembler()
    a.set_chnl_cmdq(4, build(capture(1e-6)))
    a.set_chnl_cmdq(11, build(zero(1e-7), capture(1e-6)))
    wide = build(zero(1e-7), capture(4e-6))
    a.set_chnl_cmdq(12, wide)
    tag = wide[-3].tag
    with pytest.raises(o.AssemblyError, match=re.escape(
            f"The capture QInsCapture(tag='{tag}', width=4e-06, probe_delay=0) of OUT channel 12, 4e-06 s wide, "
            "exceeds the maximum capture: max_capture_width is 2.048e-06 s")):
        a.assemble()
