"""Arrays and numbers a program cannot play, refused in words naming the
record (when recorded, loaded or assembled), numbers of other kinds taken as
floats, and command lists that compare, copy and pickle as values."""
import copy
import decimal
import pickle

import numpy as np
import pytest

from tarvok.compiler import ostrane as o
from tarvok.compiler import zel_wave as z


def signal_channel(env=np.full(64, 0.5), **play):
    ch = z.InsChannel(freqs=[1e8])
    ch.play_wave(ch.f_set[0] * ch.ins_envelope(env), **play)
    return ch


def inc_phase(phase):
    ch = z.InsChannel(freqs=[1e8])
    ch.inc_phase(ch.f_set[0], phase)
    return ch


def capture(width):
    ch = z.InsChannel()
    ch.wait_for_trigger()
    ch.capture(width)
    return ch


def delayed_capture(delay):
    ch = z.InsChannel()
    ch.wait_for_trigger()
    ch.capture(1e-6, delay)
    return ch


def formula(text):
    ch = z.InsChannel()
    ch.ins_variable("x", 0)
    ch.ins_if(text)


ENV = r"The QInsEnvelop record '\w+' holds "
CAPTURE = r"The capture QInsCapture\(.*width=%s.*\) cannot be loaded: its width must be a number of seconds " \
          r"from 0 to max_capture_width \(2\.048e-06\), not %s$"
FREQ = "must be a finite number of hertz from 0 up to just below OUTSrate, now 8000000000.0"
WORD = r"The drive word of %s\(.*\) cannot hold its %s %s: "


# (stage, program, error, text): the program is refused when it is recorded
# ("record"), when its channel is loaded ("load") or when assembled.
@pytest.mark.parametrize("stage, program, error, text", [
    ("load", lambda: signal_channel(np.full(64, 0.5 + 0.5j)), o.AssemblyError,
     ENV + r"complex samples \(complex128\): envelope memory takes real samples only"),
    ("load", lambda: signal_channel(np.full((2, 64), 0.5)), o.AssemblyError,
     ENV + r"an array of shape \(2, 64\): an envelope is one row of samples"),
    ("load", lambda: capture(-1e-6), o.AssemblyError, CAPTURE % ("-1e-06", "-1e-06")),
    ("load", lambda: capture(float("nan")), o.AssemblyError,
     CAPTURE % ("nan", "nan")),
    ("load", lambda: capture(float("inf")), o.AssemblyError,
     CAPTURE % ("inf", "inf")),
    ("load", lambda: capture(1e300), o.AssemblyError,
     CAPTURE % ("1e\\+300", "1e\\+300")),
    ("load", lambda: delayed_capture(float("nan")), o.AssemblyError,
     r"^The capture QInsCapture\(.*probe_delay=nan\) cannot be loaded: its probe_delay must be a finite number of "
     r"seconds, not nan$"),
    ("load", lambda: delayed_capture(float("-inf")), o.AssemblyError, r"its probe_delay must be a finite .* not -inf$"),
    ("assemble", lambda: z.InsChannel(freqs=[-1.0]), o.WordNumberError,
     WORD % ("QInsFrame", "freq", "-1.0") + "freq " + FREQ),
    ("assemble", lambda: z.InsChannel(freqs=[float("nan")]), o.WordNumberError,
     WORD % ("QInsFrame", "freq", "nan") + "freq " + FREQ),
    ("assemble", lambda: signal_channel(freq=-2e6), o.WordNumberError,
     WORD % ("QInsPlayWave", "attach_freq", "-2000000.0") + "attach_freq " + FREQ),
    ("assemble", lambda: signal_channel(amp=float("inf")), o.WordNumberError,
     WORD % ("QInsPlayWave", "amp", "inf") + "amp must be a fraction of full scale from 0 up to, not including, 2"),
    ("assemble", lambda: signal_channel(phase=float("nan")), o.WordNumberError,
     WORD % ("QInsPlayWave", "attach_phase", "nan") + "attach_phase must be a finite number of radians"),
    ("assemble", lambda: inc_phase(float("-inf")), o.WordNumberError,
     WORD % ("QInsIncPhase", "phase", "-inf") + r"phase must be a finite number of radians \(converting said: "),
    ("record", lambda: z.InsChannel().play_zero(float("nan")), ValueError,
     "The width of play_zero must be a finite number of seconds, 0 to 4294967295 steps of play_zero_step / "
     "OUTSrate seconds, not nan"),
    ("record", lambda: z.InsChannel().ins_variable("x", float("inf")), TypeError,
     "ins_variable: value must be an integer, not inf"),
    ("record", lambda: z.InsChannel().ins_add("x", decimal.Decimal("NaN")), TypeError,
     r"ins_add: value must be an integer, not Decimal\('NaN'\)"),
    ("record", lambda: formula("x == 0x10"), ValueError,
     r"the value of 'x == 0x10' must be a decimal integer, not '0x10'"),
])
def test_refused_in_words(stage, program, error, text):
    if stage == "record":
        with pytest.raises(error, match=text):
            program()
        return
    cmdq = program().compile()
    asm = o.Assembler()
    if stage == "load":
        with pytest.raises(error, match=text):
            asm.set_chnl_cmdq(3, cmdq)
        if isinstance(cmdq[1], o.QInsEnvelop):  # refused before anything was written
            assert asm.raw_cmdq[3] == [] and not asm.envelop_cache[3].any()
        return
    asm.set_chnl_cmdq(3, cmdq)
    with pytest.raises(error, match=text) as e:
        asm.assemble()
    # callers that caught what converting the number raised still catch it
    assert isinstance(e.value, (o.WordRangeError, OverflowError, ValueError))
    assert isinstance(e.value.__cause__, (OverflowError, ValueError))


@pytest.mark.parametrize("setting, delay, error, text", [
    ("set_drive_delay", float("nan"), o.WordNumberError,
     r"^The drive delay of OUT channel 3 cannot be nan s: a delay after the trigger is a finite number of seconds$"),
    ("set_drive_delay", float("inf"), o.WordNumberError, r"^The drive delay of OUT channel 3 cannot be inf s"),
    ("set_probe_delay", float("nan"), o.WordNumberError,
     r"^The probe delay of IN channel 1 cannot be nan s: a delay after the trigger is a finite number of seconds$"),
])
def test_delays_without_a_word_are_named(setting, delay, error, text):
    asm = o.Assembler()
    getattr(asm, setting)(3 if setting == "set_drive_delay" else 1, delay)
    asm.set_chnl_cmdq(3, capture(1e-6).compile())
    with pytest.raises(error, match=text):
        asm.assemble()


def test_refusals_keep_their_text_and_add_a_note():
    with pytest.raises(ValueError) as e:
        z.InsChannel().ins_frame(1e8, 1.5)
    assert str(e.value) == "frame的idx应为整数，而不是<class 'float'>"
    assert e.value.__notes__ == ["the index idx of a frame must be an int, not float 1.5"]
    ch = z.InsChannel(freqs=[1e8])
    ch.ins_envelope([0.5] * 32)
    with pytest.raises(o.AssemblyError) as e:
        o.Assembler().set_chnl_cmdq(3, ch.compile())
    assert str(e.value) == "The type of QInsEnvelop.envelop must be one of np.ndarray or wf.Waveform"
    assert len(e.value.__notes__) == 1 and e.value.__notes__[0].startswith("The QInsEnvelop record '")
    assert e.value.__notes__[0].endswith(" holds list [0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0...")


def test_a_channel_that_is_no_int():
    with pytest.raises(o.AssemblyError) as e:
        o.Assembler().set_chnl_cmdq("3", [])
    assert str(e.value) == "OUT channel '3' does not exist: a drive channel is an int, as in ch_map, not str"


def test_decimals_encode_as_their_floats():
    def words(freq, phase):
        ch = signal_channel(freq=freq, phase=phase)
        ch.inc_phase(ch.f_set[0], phase)
        asm = o.Assembler()
        asm.set_chnl_cmdq(3, ch.compile())
        return asm.assemble()[1][1][0].tolist()
    assert words(decimal.Decimal("1e8"), decimal.Decimal("0.25")) == words(1e8, 0.25)


def test_records_compare_copy_and_pickle_as_values():
    e = o.QInsEnvelop("e", np.hanning(64))
    assert e == copy.deepcopy(e) and e == copy.copy(e)
    for other in (o.QInsEnvelop("e", np.hanning(65)), o.QInsEnvelop("e", np.hanning(64)[None]),
                  o.QInsEnvelop("f", np.hanning(64)), o.QInsEnvelop("e", np.hanning(64) * 0.5)):
        assert e != other and not e == other
    assert e != o.QInsFrame("e", 1e8)
    ch = z.InsChannel(freqs=[1e8])
    shot = ch.f_set[0] * ch.ins_envelope(np.hanning(64))
    ch.wait_for_trigger()
    with ch.ins_loop(3) as loop:
        loop.play_wave(shot, 0.5)
    ch.capture(1e-6)
    stored = ch.compile()
    reloaded = pickle.loads(pickle.dumps(stored))
    assert reloaded == stored and copy.deepcopy(stored) == stored
    reloaded[1].envelop[3] += 0.1
    assert reloaded != stored


def test_an_envelope_class_with_its_own_byte_form_decides_for_itself():
    class Rows(o.QInsEnvelop):
        def __bytes__(self):
            return (self.envelop[0] * 16383).astype(np.int16).tobytes()
    ch = z.InsChannel(freqs=[1e8])
    asm = o.Assembler()
    asm.set_chnl_cmdq(3, [Rows("e", np.full((2, 32), 0.5))] + ch.compile())
    assert asm.envelop_cache[3][16:48].tolist() == [8191] * 32
