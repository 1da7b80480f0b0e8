"""The envelope record's byte form, with and without the waveforms library."""
import copy
import decimal
import os
import pickle

import numpy as np
import pytest

from crashcheck import run_isolated
from helpers import check_range_of_configured_type, envelope_refused, raised
from tarvok.compiler import ostrane as o

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_waveforms")



def test_samples_scaled_truncated_and_left_unchanged():
    amps = np.array([0.0, 0.5, 1.0, -1.0, 0.25])
    e = o.QInsEnvelop("e", amps)
    assert e.envelop_slice == slice(0, None, 1)
    b = bytes(e)
    assert b == bytes.fromhex("0000ff1fff3f01c0ff0f")
    assert np.frombuffer(b, np.int16).tolist() == [0, 8191, 16383, -16383, 4095]
    assert bytes(e) == b and amps.tolist() == [0.0, 0.5, 1.0, -1.0, 0.25]
    assert bytes(o.QInsEnvelop("e", np.array([]))) == b""


def test_element_type_is_kept_while_scaling_and_subclasses_accepted():
    class Arr(np.ndarray):
        pass
    a = np.array([0.5, 1.0], dtype=np.float32).view(Arr)
    assert np.frombuffer(bytes(o.QInsEnvelop("e", a)), np.int16).tolist() == [8191, 16383]


def test_quant_and_dtype_are_read_at_each_use():
    e = o.QInsEnvelop("e", np.array([1.0, -0.5]))
    o.zlv_config("envelope_quant", 8191)
    assert np.frombuffer(bytes(e), np.int16).tolist() == [8191, -4095]
    o.zlv_config("envelope_dtype", np.int32)
    assert np.frombuffer(bytes(e), np.int32).tolist() == [8191, -4095]


RANGE = "outside int16 (-32768 to 32767)"


@pytest.mark.parametrize("samples, refusal", [
    ([0.0, 0.5, 2.5], f"sample 2.5 at position 2: scaled by envelope_quant it is 40957.5, {RANGE}"),
    ([0.25, -2.5], f"sample -2.5 at position 1: scaled by envelope_quant it is -40957.5, {RANGE}"),
    ([0.1, np.nan], "sample nan at position 1: envelope memory takes finite samples only"),
    ([np.inf], "sample inf at position 0: envelope memory takes finite samples only"),
    ([-np.inf, 0.0], "sample -inf at position 0: envelope memory takes finite samples only"),
    # the cast truncates toward zero: 32767.9 is still 32767, 32768 is not
    ([32767.9 / 16383], None),
    ([-32768.9 / 16383], None),
    ([0.0, 32768 / 16383], f"at position 1: scaled by envelope_quant it is 32768.0, {RANGE}"),
    ([-32769 / 16383], f"scaled by envelope_quant it is -32769.0, {RANGE}"),
    (np.array([2, -2]), None),
    (np.array([0, 3]), f"sample 3.0 at position 1: scaled by envelope_quant it is 49149.0, {RANGE}"),
])
def test_samples_that_envelope_memory_cannot_hold_are_refused(samples, refusal):
    amps = np.asarray(samples)
    before = amps.copy()
    e = o.QInsEnvelop("e0", amps)
    if envelope_refused(e, amps, refusal, o.AssemblyError, "The QInsEnvelop record 'e0' holds the "):
        assert e.envelop is amps and np.array_equal(amps, before, equal_nan=True)
        assert e.envelop_slice == slice(0, None, 1)


def test_the_range_is_that_of_the_configured_type():
    e = o.QInsEnvelop("e", np.array([2.5, -1.0]))
    check_range_of_configured_type(e, o.zlv_config, o.AssemblyError)
    o.zlv_config("envelope_dtype", np.float32)
    assert np.frombuffer(bytes(e), np.float32).tolist() == [40957.5, -16383.0]
    with pytest.raises(o.AssemblyError, match="takes finite samples only"):
        bytes(o.QInsEnvelop("e", np.array([1e300])))


NO_NUMBERS = ", which holds no numbers: envelope memory takes real numbers (amplitudes, 1 is full scale)"


def outside(sample, position, scaled):
    return f"holds the sample {sample} at position {position}: scaled by envelope_quant it is {scaled}, {RANGE}"


# (samples, what envelope memory is written, or the end of the refusal): every
# dtype scales and is range-checked alike, a product never wrapping in the
# samples' own type (int16 [3] once wrote -16387, uint16 [5] 16379).
@pytest.mark.parametrize("samples, written", [
    (np.array([0, 1, -1], np.int8), [0, 16383, -16383]),
    (np.array([0, 3], np.int8), outside(3.0, 1, 49149.0)),
    (np.array([1, -2], np.int16), [16383, -32766]),
    (np.array([3], np.int16), outside(3.0, 0, 49149.0)),
    (np.array([-2], np.int32), [-32766]),
    (np.array([3], np.int32), outside(3.0, 0, 49149.0)),
    (np.array([-1], np.int64), [-16383]),
    (np.array([2**62], np.int64), outside(4.611686018427388e+18, 0, 7.55532520398959e+22)),
    (np.array([2], np.uint8), [32766]),
    (np.array([5], np.uint16), outside(5.0, 0, 81915.0)),
    (np.array([1], np.uint32), [16383]),
    (np.array([2**63], np.uint64), outside(9.223372036854776e+18, 0, 1.511065040797918e+23)),
    (np.array([True, False]), [16383, 0]),
    (np.array([0.5, 1.0], np.float16), [8191, 16383]),
    (np.array([0.25], np.float32), [4095]),
    (np.array([-1.0]), [-16383]),
    (np.array([0.5], np.longdouble), [8191]),
    (np.array([3.0], np.float16), outside(3.0, 0, 49149.0)),
    (np.array([0.5, 1, decimal.Decimal("0.25"), np.float32(0.5), True], dtype=object),
     [8191, 16383, 4095, 8191, 16383]),
    (np.array([0.5, 3.0], dtype=object), outside(3.0, 1, 49149.0)),
    (np.array([0.5, 10**400], dtype=object), "whose product with envelope_quant no float holds: envelope memory "
                                              "takes finite samples only"),
    (np.array([0.5, "0.5"], dtype=object), "holds str '0.5' at position 1: envelope memory takes real numbers "
                                           "(amplitudes, 1 is full scale)"),
    (np.array([None], dtype=object), "holds NoneType None at position 0: envelope memory takes real numbers "
                                     "(amplitudes, 1 is full scale)"),
    (np.array([0.5, 1j], dtype=object), "holds complex 1j at position 1: envelope memory takes real numbers "
                                        "(amplitudes, 1 is full scale)"),
    (np.ma.array([0.5, 1.0]), [8191, 16383]),
    (np.ma.array([0.5, 1.0], mask=[0, 0]), [8191, 16383]),
    (np.ma.array([0.5, 1.0], mask=[0, 1]), "holds a masked array that masks the sample at position 1: envelope "
                                           "memory plays every sample; fill the masked ones (filled()) or give the "
                                           "samples without a mask"),
    (np.array(["2020-01-01"], "datetime64[D]"), "holds an array of datetime64[D]" + NO_NUMBERS),
    (np.array([3], "timedelta64[ns]"), "holds an array of timedelta64[ns]" + NO_NUMBERS),
    (np.array(["a"]), "holds an array of <U1" + NO_NUMBERS),
    (np.array([b"a"]), "holds an array of |S1" + NO_NUMBERS),
], ids=lambda v: str(getattr(v, "dtype", "")) or None)
def test_every_dtype_is_written_or_refused(samples, written):
    e = o.QInsEnvelop("e0", samples)
    if isinstance(written, list):
        assert np.frombuffer(bytes(e), np.int16).tolist() == written
        return
    message = raised(o.AssemblyError, bytes, e)
    assert message.startswith("The QInsEnvelop record 'e0' ") and message.endswith(written)
    if NO_NUMBERS in written or ("at position" in written and "scaled" not in written):
        # a dtype or a mask is refused at loading before anything changes
        a = o.Assembler()
        with pytest.raises(o.AssemblyError, match="^The QInsEnvelop record 'e0' "):
            a.set_chnl_cmdq(3, [e])
        assert a.raw_cmdq[3] == [] and not a.envelop_cache[3].any()


def test_records_with_nan_samples_equal_their_copies():
    for samples in (np.array([np.nan, 0.5]), np.array([complex(np.nan, 1)]), np.array(["a"]),
                    np.array([np.datetime64("NaT")]), np.array([0.5, float("nan")], dtype=object)):
        e = o.QInsEnvelop("e", samples)
        assert e == copy.deepcopy(e) and e == pickle.loads(pickle.dumps(e))
        assert [e] == copy.deepcopy([e])
    assert o.QInsEnvelop("e", np.array([np.nan])) != o.QInsEnvelop("e", np.array([0.0]))
    assert o.QInsEnvelop("e", np.array([np.nan])) != o.QInsEnvelop("e", np.array([np.nan, np.nan]))
    assert o.QInsEnvelop("e", np.array([np.nan], dtype=object)) != o.QInsEnvelop("e", np.array([0.5], dtype=object))


@pytest.mark.parametrize("env", [[0.5, 1.0], (0.5,), None, 3.0, "abc"])
def test_anything_but_an_array_is_refused(env):
    with pytest.raises(o.AssemblyError) as e:
        bytes(o.QInsEnvelop("e", env))
    assert str(e.value) == "The type of QInsEnvelop.envelop must be one of np.ndarray or wf.Waveform"


@pytest.fixture
def with_waveforms(monkeypatch):
    """The stand-in waveforms library on the path of child interpreters."""
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [FAKE, os.environ.get("PYTHONPATH")])))


def test_waveforms_library_path(with_waveforms):
    out = run_isolated(r'''
        import numpy as np
        import waveforms
        from tarvok.compiler import ostrane as o
        assert o.HAS_WAVEFORM is True and o.wf is waveforms
        w = waveforms.Waveform(0.0, 1e-9, [0.5, 1.0])
        assert np.frombuffer(bytes(o.QInsEnvelop("e", w)), np.int16).tolist() == [8191, 16383]
        assert w.rates == [8e9]
        o.zlv_config("OUTSrate", 4e9)
        bytes(o.QInsEnvelop("e", w))
        assert w.rates == [8e9, 4e9]
        assert bytes(o.QInsEnvelop("e", np.array([1.0]))) == b"\xff\x3f"
        for bad in (waveforms.Waveform(0.0, None), waveforms.Waveform(None, 1.0)):
            try:
                bytes(o.QInsEnvelop("e", bad))
            except o.AssemblyError as e:
                print(e)
        # The flag is read at each use: with it cleared a Waveform is refused.
        o.HAS_WAVEFORM = False
        try:
            bytes(o.QInsEnvelop("e", w))
        except o.AssemblyError as e:
            print(e)
    ''')
    msg = "When the type of QInsEnvelop.envelop is wf.Waveform, it must have start and stop attributes"
    assert out.splitlines() == [msg, msg,
                                "The type of QInsEnvelop.envelop must be one of np.ndarray or wf.Waveform"]
