"""What a library call is handed beyond plain values: a register where a
number is needed, and a parameter that got no value, are refused at the
call's line, saying what they are; arguments that take a register, and an
Int, keep their behaviour."""
from decimal import Decimal

import pytest

from tarvok.zelvo import _ir
from tarvok.zelvo._conveyor import conveyor

HEAD = """\
def g(amp: 'zv.Var', width: 'zv.Var', soft: 'zv.Var' = None, dec: 'zv.Var' = 0):
    e: zv.Envelope = zv.envelope(np.ones(64))
    f: zv.Frame = zv.frame(1e8)
    r: zv.Reg = 2
    i: zv.Int = 3
    n: zv.Reg = 0
"""
LINE = 7   # the first line of the body below HEAD


def body(*lines):
    return HEAD + "".join(f"    {line}\n" for line in lines)


def refusal_of(refusal, line, **kwargs):
    return refusal(body(line), **kwargs)


def register(fn, arg, within=False):
    return (f"{fn}() argument '{arg}' cannot {'hold' if within else 'be'} the register `r`: a register holds a "
            "run-time value, and a run-time value cannot set it")


def computed(fn):
    return (f"{fn}() cannot compute with the register `r`: a register holds a run-time value, which cannot be "
            "computed with at compile time")


REGISTER_ARGUMENTS = [
    ("for n in zv.repeat(r):\n        zv.wait(1e-7)", register("repeat", "n")),
    ("zv.play(f, e, r)", register("play", "amp")),
    ("zv.play(f, e, 1, r)", register("play", "bias")),
    ("zv.play(f, e, 1, 0, r)", register("play", "freq")),
    ("zv.play(f, e, 1, 0, 0, r)", register("play", "phase")),
    ("zv.play(r, e)", register("play", "frame")),
    ("zv.wait(r)", register("wait", "width")),
    ("zv.delay(r)", register("delay", "width")),
    ("h: zv.Frame = zv.frame(r, 0, 1)", register("frame", "freq")),
    ("h: zv.Frame = zv.frame(1e8, 0, r)", register("frame", "idx")),
    ("zv.frame_add([r], 1e6, 0)", register("frame_add", "frames", within=True)),
    ("zv.capture([r], 1e-6)", register("capture", "freq_list", within=True)),
    ("zv.capture([0], r)", register("capture", "acq_width")),
    ("fl: zv.Freqlist = zv.freq_list([1e8, r])", register("freq_list", "freqs", within=True)),
    # a register inside an expression would be its number
    ("zv.wait(r * 1e-9)", computed("wait")),
    ("zv.play(f, e, r / 2)", computed("play")),
    ("zv.play(f, e, np.abs(r))", computed("play")),
    ("zv.play(f, e, [r][0])", computed("play")),
    ("zv.wait(1e-7 if r else 2e-7)", computed("wait")),
    ("zv.capture([r + 1], 1e-6)", computed("capture")),
    ("zv.load_event(r + 1)", computed("load_event")),             # another register's number
    ("for n in zv.repeat(r * 2):\n        zv.wait(1e-7)", computed("repeat")),
]


@pytest.mark.parametrize("line, text", REGISTER_ARGUMENTS)
def test_a_register_where_a_number_is_needed_is_refused_at_its_line(refusal, line, text):
    message = refusal_of(refusal, line, amp=0.5, width=1e-7)
    assert f"line {LINE}, " in message and text in message


def dynamic(text):
    # a register reached by name lookup, where the call's tree names none
    return f"Function Parse Error, {text}"


# A register at every depth and in every kind of argument: a number, a list
# of numbers, data, a register, an event, a jump's target; held in a list,
# tuple, set or dict written as the argument (or nested in one), computed
# with (Python's scopes decide which name is the register), or found by
# name lookup.
REGISTER_AT_ANY_DEPTH = [
    ("w: zv.Waveform = zv.waveform([r])", register("waveform", "wave", within=True)),
    ("w: zv.Waveform = zv.waveform([[0.0, 1.0], [r, 0.0]])", register("waveform", "wave", within=True)),
    ("d: zv.Demodulation = zv.demodulation((r, r))", register("demodulation", "wave", within=True)),
    ("d: zv.Demodulation = zv.demodulation([*[r]])", register("demodulation", "wave", within=True)),
    ("d: zv.Demodulation = zv.demodulation({'a': r})", register("demodulation", "wave", within=True)),
    ("d: zv.Demodulation = zv.demodulation([{r}])", register("demodulation", "wave", within=True)),
    ("fl: zv.Freqlist = zv.freq_list(([1e8], [r]))", register("freq_list", "freqs", within=True)),
    ("zv.capture([[r]], 1e-6)", register("capture", "freq_list", within=True)),
    ("zv.play(f, e, [r])", register("play", "amp", within=True)),
    ("zv.wait((r,))", register("wait", "width", within=True)),
    ("zv.frame_add([0, (r,)], 1e6, 0)", register("frame_add", "frames", within=True)),
    ("zv.jump_conditional(r, [r], 0)", register("jump_conditional", "value", within=True)),
    ("zv.jump_conditional(r, 1, [r])", register("jump_conditional", "feedback_chnl", within=True)),
    ("zv.jump_conditional(r, r, 0)", register("jump_conditional", "value")),
    ("zv.load_event([r])", register("load_event", "reg", within=True)),
    ("zv.load_event((r, n))", register("load_event", "reg", within=True)),
    ("zv.jump_event([r], 'ev', f)", register("jump_event", "register_idx", within=True)),
    ("zv.jump_event(r, [r], f)", register("jump_event", "event_str", within=True)),
    ("zv.jump_event(r, r, f)", register("jump_event", "event_str")),
    ("zv.jump_event(r, 'ev', [r])", register("jump_event", "target", within=True)),
    ("zv.clear_event([r])", register("clear_event", "event_str", within=True)),
    ("zv.clear_event(r)", register("clear_event", "event_str")),
    ("for n in zv.repeat([r]):\n        zv.wait(1e-7)", register("repeat", "n", within=True)),
    # computed with, where the name is the register by Python's scopes
    ("zv.wait(r * 1e-7 + min(r for r in [0]))", computed("wait")),
    ("zv.wait(sum(x for x in [r]))", computed("wait")),
    ("zv.wait(sum(r for x in [1e-7]))", computed("wait")),
    ("zv.wait(sum(x for y in [[1e-7]] for x in y if r))", computed("wait")),
    ("zv.wait((lambda x: r)(1e-7))", computed("wait")),
    ("zv.wait((lambda x=r: x)())", computed("wait")),
    ("w: zv.Waveform = zv.waveform([x for x in [r]])", computed("waveform")),
    ("w: zv.Waveform = zv.waveform(np.array([r, r]))", computed("waveform")),
    ("zv.clear_event(f'ev{r}')", computed("clear_event")),
    # found by name lookup: computed with, or passed on
    ("zv.wait(vars()['r'] * 1e-7)", dynamic("cannot compute with the register `r`")),
    ("zv.wait(1e-7 if locals()['r'] else 0)", dynamic("cannot compute with the register `r`")),
    ("zv.wait(vars()['r'])", dynamic(register("wait", "width"))),
    ("zv.wait(eval('r'))", dynamic(register("wait", "width"))),
    ("w: zv.Waveform = zv.waveform([vars()['r']])", dynamic(register("waveform", "wave", within=True))),
]


@pytest.mark.parametrize("line, text", REGISTER_AT_ANY_DEPTH)
def test_a_register_is_refused_at_any_depth_of_any_argument(refusal, line, text):
    message = refusal_of(refusal, line, amp=0.5, width=1e-7)
    assert f"line {LINE}, " in message and text in message


def test_a_name_a_comprehension_or_lambda_binds_is_no_register_outside_it(parse):
    k = parse(body("zv.wait(min(r for r in [1e-7]) + sum(n * 1e-7 for n in [1, 1]))",
                   "zv.wait((lambda r: r * 2)(1e-7))", "zv.wait([r for r in [3e-7]][0])"), amp=0.5, width=1e-7)
    assert [ir.width for ir in k.instruction_list[-3:]] == [3e-7, 2e-7, 3e-7]


def test_arguments_that_take_a_register_keep_it_and_an_int_is_a_number(parse):
    k = parse(body("zv.load_event(r)", "zv.jump_event(r, 'ev0', f)", "for n in zv.repeat(i):",
                   "    zv.wait(1e-7)", "zv.play(f, e, 1, 0, 0, i)"), amp=0.5, width=1e-7)
    load, jump = k.instruction_list[-6:-4]
    assert type(load) is _ir.IRLoadEvent and type(load.reg_idx) is int and load.reg_idx == 0
    assert type(jump) is _ir.IRJumpEvent and type(jump.idx) is int and jump.idx == 0
    assert jump.target is k.frame_symbol["f"]
    loop = [ir for ir in k.instruction_list if type(ir) is _ir.IRLoop][0]
    assert loop.count == 3
    assert k.instruction_list[-1].phase == 3
    # an Int computes as a number; a comprehension's own name is no register
    k = parse(body("zv.wait(i * 1e-7)", "zv.wait(sum(r for r in [2e-7]))"), amp=0.5, width=1e-7)
    assert [ir.width for ir in k.instruction_list[-2:]] == [3 * 1e-7, 2e-7]


def no_value(fn, arg, param):
    return (f"{fn}() argument '{arg}' got None: parameter `{param}` of `g` got no value from the call and has no "
            "default")


def gave_none(fn, arg, param):
    return (f"{fn}() argument '{arg}' got None: the call gave None for parameter `{param}` of `g`, which has no "
            "default to take its place")


NUMBER_REFUSALS = [
    # a parameter that got no value, passed on as written
    ("zv.play(f, e, amp)", dict(width=1e-7), TypeError, no_value("play", "amp", "amp")),
    ("zv.wait(width)", dict(amp=0.5), TypeError, no_value("wait", "width", "width")),
    ("h: zv.Frame = zv.frame(1e8, amp, 1)", dict(width=1e-7), TypeError, no_value("frame", "phase", "amp")),
    ("zv.capture([0], width)", dict(amp=0.5), TypeError, no_value("capture", "acq_width", "width")),
    ("zv.load_ddr(amp)", dict(width=1e-7), TypeError, no_value("load_ddr", "wave", "amp")),
    # a None the call or a default gave: the plain refusal
    ("zv.play(f, e, None)", dict(amp=0.5, width=1e-7), TypeError,
     "play() argument 'amp' must be a real number, not NoneType"),
    ("zv.play(f, e, soft)", dict(amp=0.5, width=1e-7), TypeError,
     "play() argument 'amp' must be a real number, not NoneType"),
    ("zv.play(f, e, 1, 0, amp)", dict(amp=None, width=1e-7), TypeError, gave_none("play", "freq", "amp")),
    # numbers the words cannot hold, or the word arithmetic cannot take
    ("zv.play(f, e, 1, 0, 0, 1e300)", dict(amp=0.5, width=1e-7), ValueError,
     "play() argument 'phase' must be at most 2.83e+16 radians either way (its word must fit in 64 bits), "
     "got 1e+300"),
    ("zv.play(f, e, 1, 0, 1e299)", dict(amp=0.5, width=1e-7), ValueError,
     "play() argument 'freq' must be at most 1.72e+19 Hz either way"),
    ("h: zv.Frame = zv.frame(dec, 0, 1)", dict(amp=0.5, width=1e-7, dec=Decimal("1e8")), TypeError,
     "frame() argument 'freq' must be a real number, not decimal.Decimal (which does not combine with floats; "
     "convert it with float())"),
    ("zv.play(f, e, 1, 0, 0, dec)", dict(amp=0.5, width=1e-7, dec=Decimal("0.5")), TypeError,
     "play() argument 'phase' must be a real number, not decimal.Decimal"),
    # data and targets of the wrong kind
    ("d: zv.Demodulation = zv.demodulation(5)", dict(amp=0.5, width=1e-7), TypeError,
     "demodulation() argument 'wave' must be an array (a numpy array, list or tuple), not int"),
    ("d: zv.Demodulation = zv.demodulation('cos')", dict(amp=0.5, width=1e-7), TypeError,
     "demodulation() argument 'wave' must be an array (a numpy array, list or tuple), not str"),
    ("w: zv.Waveform = zv.waveform(3)", dict(amp=0.5, width=1e-7), TypeError,
     "waveform() argument 'wave' must be an array"),
    ("zv.play_ddr(3)", dict(amp=0.5, width=1e-7), TypeError,
     "play_ddr() argument 'wave' must be a DDR waveform declared as zv.ArbWave (IRArbWaveform), not int"),
    ("zv.load_ddr(3)", dict(amp=0.5, width=1e-7), TypeError, "load_ddr() argument 'wave' must be a DDR waveform"),
    ("zv.jump_event(r, 'ev0', 0)", dict(amp=0.5, width=1e-7), TypeError,
     "jump_event() argument 'target' must be an instruction (IRBase), not int"),
]


@pytest.mark.parametrize("line, kwargs, cause, text", NUMBER_REFUSALS)
def test_what_the_library_cannot_take_is_refused_at_the_call_line(km, parse, line, kwargs, cause, text):
    with pytest.raises(km.KernelParseError) as info:
        parse(body(line), **kwargs)
    message = str(info.value)
    assert f"line {LINE}, " in message and f"Function Parse Error, {text}" in message
    assert type(info.value.__context__) is cause


def test_a_parameter_without_value_keeps_none_where_none_has_a_meaning(parse):
    # no Q part; and a value given later, by keyword or at the next parse, is used
    k = parse(body("q: zv.Envelope = zv.envelope(np.ones(64), amp)"), width=1e-7)
    assert k.envelope_symbol["q"].envelope_type != "complex"
    k = parse(body("zv.play(f, e, amp)", "zv.wait(width)"), amp=0.5, width=1e-7)
    assert k.instruction_list[-2].amp == 0.5 * 32767
    # a library function put in the library's place gets the plain values
    assert "parameter `amp`" not in str(pytest.raises(Exception, parse, body("zv.play(f, e, amp * 2)"),
                                                      width=1e-7).value)


def test_a_none_the_call_gave_is_said_to_be_the_calls_and_a_default_takes_its_place(parse, refusal):
    # positional or keyword: a parameter without a default is refused in the call's words ...
    for args, kwargs in [((None, 1e-7), {}), ((), {"amp": None, "width": 1e-7})]:
        text = refusal(body("zv.play(f, e, amp)"), *args, **kwargs)
        assert f"line {LINE}, " in text and gave_none("play", "amp", "amp") in text
    # ... and one with a default takes the default, as if the call had left it out
    for args, kwargs in [((0.5, 1e-7, None, None), {}), ((0.5, 1e-7), {"dec": None})]:
        k = parse(body("zv.play(f, e, amp, dec)"), *args, **kwargs)
        assert k.var_symbol["dec"] == 0 and k.instruction_list[-1].bias == 0


def test_a_parameter_without_value_in_a_while_loop_is_named(refusal):
    text = refusal(body("while True:", "    zv.play(f, e, amp)", "    zv.wait(1e-7)"), width=1e-7)
    assert f"line {LINE + 1}, " in text and no_value("play", "amp", "amp") in text


def test_a_register_on_the_right_of_a_condition_is_named(refusal):
    text = refusal(body("if 1 == r:", "    zv.wait(1e-7)"), amp=0.5, width=1e-7)
    assert f"line {LINE}, " in text
    assert "a run-time condition names the register on the left of ==, as in `if r == 1:`" in text


def test_a_capture_window_too_short_for_its_move_is_reported_at_the_capture(km, parse):
    k = parse(body("zv.play(f, e)", "r = zv.capture([0], 8e-9)", "zv.wait(1e-7)"), amp=0.5, width=1e-7)
    with pytest.raises(Exception) as info:
        conveyor(k)
    assert f'line {LINE + 1}, "r = zv.capture([0], 8e-9)"' in str(info.value)
    assert "IRJmov (line 8) does not fit" in str(info.value)
