"""What a channel refuses to record rather than record where it cannot play:
on itself while one of its blocks is open, after its program's end, a
register value with a fraction, and a frame parameter given something else."""
import numpy as np
import pytest

from tarvok.compiler import ostrane as o
from tarvok.compiler import zel_wave as z


@pytest.fixture
def ch():
    ch = z.InsChannel(freqs=[1e8])
    ch.signal = ch.f_set[0] * ch.ins_envelope(np.full(32, 0.5))
    ch.ins_variable("n", 0)
    return ch


EMITTERS = {
    "play_wave": lambda q: q.play_wave(q.channel_signal),
    "play_zero": lambda q: q.play_zero(4e-9),
    "wait": lambda q: q.wait(),
    "wait_for_trigger": lambda q: q.wait_for_trigger(),
    "ins_variable": lambda q: q.ins_variable("n", 1),
    "ins_add": lambda q: q.ins_add("n", 1),
    "inc_phase": lambda q: q.inc_phase(q.channel_frame, 0.5),
    "ins_reset_frame": lambda q: q.ins_reset_frame("all", q.channel_frame),
    "end": lambda q: q.end(),
    "capture": lambda q: q.capture(1e-6),
    "ins_if": lambda q: q.ins_if("FREQ_2 == 1"),
    "ins_loop": lambda q: q.ins_loop(2),
}


def call(name, queue, ch):
    queue.channel_signal, queue.channel_frame = ch.signal, ch.f_set[0]
    return EMITTERS[name](queue)


def open_loop(ch):
    return ch.ins_loop(3)


def open_if(ch):
    return ch.ins_if("FREQ_0 == 1")


def open_else(ch):
    with ch.ins_if("FREQ_0 == 1"):
        pass
    return ch.ins_else()


@pytest.mark.parametrize("opener, kind", [(open_loop, "InsLoop"), (open_if, "InsIF"), (open_else, "InsElse")])
@pytest.mark.parametrize("name", [n for n in EMITTERS if n != "ins_loop"])
def test_the_channel_records_nothing_on_itself_while_a_block_is_open(ch, opener, kind, name):
    block = opener(ch)
    before = list(ch.i_set)
    with block:
        with pytest.raises(RuntimeError, match=f"^{name} was called on the channel while one of its {kind} "
                                               "blocks is open: call it on the block"):
            call(name, ch, ch)
        assert ch.i_set == before
        if name != "capture":
            call(name, block, ch)          # the block records it
    call(name, ch, ch)                     # and the channel again once the block is closed


def test_ins_loop_on_the_channel_inside_its_loop_keeps_its_own_refusal(ch):
    with ch.ins_loop(2):
        with pytest.raises(RuntimeError, match="^The current object is already in the loop$"):
            ch.ins_loop(3)
    with ch.ins_if("FREQ_0 == 1"):
        with pytest.raises(RuntimeError, match="^ins_loop was called on the channel while one of its InsIF"):
            ch.ins_loop(3)


def test_nested_blocks_keep_the_channel_closed_until_the_outermost_ends(ch):
    with ch.ins_loop(2) as outer:
        with outer.ins_loop(3) as inner:
            inner.play_zero(4e-9)
        with pytest.raises(RuntimeError, match="one of its InsLoop blocks is open"):
            ch.play_zero(4e-9)     # the inner block is closed, the outer one is not
        with outer.ins_if("FREQ_1 == 0") as hit:
            hit.play_zero(4e-9)
        outer.play_zero(8e-9)
    ch.play_zero(4e-9)
    out = ch.compile()
    assert sum(type(r) is o.QInsPlayZero for r in out) == 4


def test_an_exception_in_the_block_closes_it(ch):
    with pytest.raises(KeyError):
        with ch.ins_if("FREQ_0 == 1"):
            raise KeyError
    ch.play_zero(4e-9)


@pytest.mark.parametrize("ending", ["end", "compile", "lookup"])
@pytest.mark.parametrize("name", list(EMITTERS))
def test_nothing_is_recorded_after_the_end(ch, capsys, ending, name):
    getattr(ch, ending)()
    capsys.readouterr()
    end = ch.i_set[-1]
    assert type(end) is o.QInsEnd
    before = list(ch.i_set)
    with pytest.raises(RuntimeError, match=rf"^{name} cannot record after the end of the program, "
                                           rf"QInsEnd\(tag='{end.tag}'\) .*call clear\(\) to start a new program"):
        call(name, ch, ch)
    assert ch.i_set == before
    ch.compile()                           # compiling again records nothing
    assert ch.i_set == before
    ch.clear()
    call(name, ch, ch)


def test_an_end_inside_a_block_stays_allowed(ch):
    with ch.ins_if("FREQ_0 == 1") as hit:
        hit.end()
        hit.play_zero(4e-9)
    ch.play_zero(4e-9)
    assert type(ch.compile()[-1]) is o.QInsEnd


@pytest.mark.parametrize("name", ["ins_variable", "ins_add"])
@pytest.mark.parametrize("value, stored", [
    (2.5, None), (np.float64(-0.5), None), (1e-9, None),
    (2.0, 2), (np.float64(-3.0), -3), (np.int64(7), 7), (True, 1), (2 ** 40, 2 ** 40),
])
def test_register_values_are_whole_numbers(ch, name, value, stored):
    if stored is None:
        with pytest.raises(TypeError, match=f"^{name}: value must be an integer, not {value!r}$"):
            getattr(ch, name)("n", value)
        assert ch.length == 1
    else:
        rec = getattr(ch, name)("n", value)
        assert type(rec.value) is int and rec.value == stored


@pytest.mark.parametrize("emit, text", [
    (lambda ch, f: ch.inc_phase(0.5, f),
     "inc_phase(frame, phase): the parameter frame expects a Frame (a handle from ins_frame or f_set), not float 0.5"),
    (lambda ch, f: ch.ins_reset_frame(f, "all"),
     "ins_reset_frame(flag, frame): the parameter frame expects a Frame (a handle from ins_frame or f_set), "
     "not str 'all'"),
    (lambda ch, f: ch.inc_phase(None, 0.5), "inc_phase(frame, phase): the parameter frame expects a Frame"),
])
def test_swapped_arguments_name_the_parameter(ch, emit, text):
    with pytest.raises(AttributeError) as err:
        emit(ch, ch.f_set[0])
    assert str(err.value).startswith(text)
    assert ch.length == 1
