"""Kernels as users write them, through the passes: each gives the program line
it must give, or is refused with a text that names its line, never a program
that is not what was written."""
import textwrap

import pytest

from tarvok.zelvo import _errors
from tarvok.zelvo._conveyor import conveyor
from tarvok.zelvo.kernel import KernelParseError, form_kernel

DEF = "def k(amps: 'list' = [0.25, 0.5], pair: 'tuple' = (1, 2), depth: 'zv.Var' = -2, wide: 'zv.Var' = np.pi > 3):\n"
SETUP = """\
f0: zv.Frame = zv.frame(1e8, 0.0, 0)
e0: zv.Envelope = zv.envelope(np.hanning(64))
zv.wait_trig()"""
FIRST = 5   # the line of a body's first statement, after the set-up
GIVES = "A statement must give an instruction, as a call of the kernel library does; this one gives "
AMP_LIMIT = "[error 0x1000]-PlayError Play-Wave has a playback amplitude of more than 1"
TAKEN_FRAME = "Frame number 0 is already frame f0 (line 2); give zv.frame(...) its own idx"
FREQ_NUMBERS = "Function Parse Error, capture() argument 'freq_list' must hold frequency numbers"
REPEAT = ('Function Parse Error, repeat count must be a positive integer up to 4294967295 (the 32 bits of the '
          'loop\'s "lopi" line)')


PLAY_ERROR = "[error 0x1000]-PlayError"
FINITE = "Function Parse Error, wait() argument 'width' must be a finite number"
WIDEST = ("Function Parse Error, capture() argument '{}' must be at most 8.192e-06 s (the widest window the input "
          "side takes)")


def witi_refusal(cycles, what="the delay of {} cycles"):
    return (what.format(cycles) + ' does not fit the count of its "witi" line (0 to 4294967295 cycles, about '
            '17 s at the default 4 ns base clock); widths of waits and delays are seconds')


def refused(line, text, cls=KernelParseError):
    return cls, line, text


def rendered(line, text):
    """A refusal of the translation, which names the kernel and the line but has no statement source."""
    return ValueError, line, text


CASES = [
    # values written in a kernel keep their value
    ("r: zv.Reg = -1", "movi %A0 -1"),
    ("x: zv.Var = 3\ny: zv.Var = x\nr: zv.Reg = y", "movi %A0 3"),
    ("r: zv.Reg = depth", "movi %A0 -2"),                       # a negative default
    ("r: zv.Reg = pair[1]", "movi %A0 2"),                      # a tuple default
    ("a: zv.Var = 0\nfor a in amps:\n    zv.play(f0, e0, a)", "plyi 0 0 2 16384 0 0 0"),   # a list default
    ("y: zv.Var = 0.5\nzv.play(f0, e0, -y)", "plyi 0 0 2 -16384 0 0 0"),
    ("y: zv.Var = 0.5\nz: zv.Var = -y\nzv.play(f0, e0, z)", "plyi 0 0 2 -16384 0 0 0"),
    ("xs: 'list' = [2 * i for i in range(3)]\nr: zv.Reg = xs[2]", "movi %A0 4"),
    ("d: 'dict' = {n: n + 1 for n in range(3)}\nr: zv.Reg = d[2]", "movi %A0 3"),
    ("d: 'dict' = {'a': 7}\nr: zv.Reg = d['a']", "movi %A0 7"),
    ("s: zv.Var = {5, 2}\nr: zv.Reg = np.max(list(s))", "movi %A0 5"),
    ("'''A Rabi scan: the docstring is no statement.'''\n...\nzv.play(f0, e0, 0.5)", "plyi 0 0 2 16384 0 0 0"),
    ("y: zv.Var = np.pi\nzv.play(f0, e0, y / 8)", "plyi 0 0 2 12868 0 0 0"),           # an attribute
    ("y: zv.Var = depth and 0.5\nzv.play(f0, e0, y)", "plyi 0 0 2 16384 0 0 0"),         # a boolean operation
    ("y: zv.Var = 0.5 if depth < 0 else 0.25\nzv.play(f0, e0, y)", "plyi 0 0 2 16384 0 0 0"),
    ("s: zv.Var = f'{depth}'\nr: zv.Reg = {'-2': 7}[s]", "movi %A0 7"),                  # an f-string
    ("y: zv.Var = depth < 0\nr: zv.Reg = pair[y]", "movi %A0 2"),                        # a comparison
    ("r: zv.Reg = pair[wide]", "movi %A0 2"),                                              # ... as a default
    # a comprehension sees the variables, not only its iterable
    ("y: zv.Var = 0.5\nxs: 'list' = [v * y for v in amps]\nzv.play(f0, e0, xs[1])", "plyi 0 0 2 8192 0 0 0"),
    ("y: zv.Var = 0.5\nzv.play(f0, e0, sum(v * y for v in amps))", "plyi 0 0 2 12288 0 0 0"),
    ("xs: 'list' = [(w := v) for v in amps]\nzv.wait(w)",                                 # a walrus there too
     refused(FIRST, "Unallowed assignment (:=) expression")),
    # values that have no sound meaning in a kernel
    ("y: zv.Var = (z := 3)", refused(FIRST, "Unallowed assignment (:=) expression")),
    ("y: zv.Var = lambda: depth", refused(FIRST, "Unallowed lambda expression")),
    ("y: zv.Var = (yield 1)", refused(FIRST, "Unallowed yield expression")),
    ("y: zv.Var = (yield from amps)", refused(FIRST, "Unallowed yield from expression")),
    ("y: zv.Var = await depth", refused(FIRST, "Unallowed await expression")),
    ("y: zv.Var = zv.wait", refused(FIRST, "Function Parse Error, name 'zv' is not defined")),
    ("zv.play(f0, e0, 0.5)\nnp.pi",
     refused(FIRST + 1, GIVES + "float 3.141592653589793")),
    # a statement that gives no instruction is refused at its line
    ("[zv.play(f0, e0, 0.5)]", refused(FIRST, GIVES[:-6] + "is a list display, not an instruction: write each "
                                                          "call in it as a statement of its own")),
    ("print(1)", refused(FIRST, GIVES + "NoneType None")),
    ("zv.play(f0, e0, 0.5)\n5", refused(FIRST + 1, GIVES + "int 5")),
    ("zv.play(f0, e0, 0.5)\n'a stray text'",
     refused(FIRST + 1, GIVES + "str 'a stray text'")),
    # statements outside the kernel language
    ("try:\n    zv.wait(4e-8)\nexcept Exception:\n    zv.wait(8e-8)", refused(FIRST, "Unallowed try statement")),
    ("with open('x'):\n    zv.wait(4e-8)", refused(FIRST, "Unallowed with statement")),
    ("raise ValueError('x')", refused(FIRST, "Unallowed raise statement")),
    ("import math", refused(FIRST, "Unallowed import statement")),
    ("from math import pi", refused(FIRST, "Unallowed import statement")),
    ("global g", refused(FIRST, "Unallowed global statement")),
    ("nonlocal g", refused(FIRST, "Unallowed nonlocal statement")),
    ("x: zv.Var = 1\ndel x", refused(FIRST + 1, "Unallowed del statement")),
    ("assert True", refused(FIRST, "Unallowed assert statement")),
    ("class C:\n    zv.wait(4e-8)", refused(FIRST, "Unallowed class statement")),
    ("async def g():\n    pass", refused(FIRST, "Unallowed async def statement")),
    ("match 1:\n    case 1:\n        zv.wait(4e-8)", refused(FIRST, "Unallowed match statement")),
    ("r: zv.Reg = 0\nwhile True:\n    zv.wait(4e-8)\n    try:\n        zv.wait(4e-8)\n    finally:\n        pass",
     refused(FIRST + 3, "Unallowed try statement")),
    # the library refuses what cannot make a sound instruction
    ("zv.wait(-4e-8)",
     refused(FIRST, "Function Parse Error, wait() argument 'width' must not be negative, got -4e-08")),
    ("w: zv.Var = 1e-6\nr: zv.Reg = 0\nr = zv.capture([1], -w)",
     refused(FIRST + 2, "Function Parse Error, capture() argument 'acq_width' must not be negative, got -1e-06")),
    ("zv.play(f0, e0, 'a')",
     refused(FIRST, "Function Parse Error, play() argument 'amp' must be a real number, not str")),
    ("zv.wait(float('nan'))", refused(FIRST, "Function Parse Error, wait() argument 'width' must be a finite number, "
                                             "got nan")),
    ("f1: zv.Frame = zv.frame(1e8, 0.0, 40)",
     refused(FIRST, "Function Parse Error, frame() argument 'idx' must be a frame index from 0 to 31, got 40")),
    ("e1: zv.Envelope = zv.envelope(np.hanning(64) * 1j)",
     refused(FIRST, "Function Parse Error, envelope() argument 'envelope_i' must be a one-dimensional real numeric "
                    "array, not an array of complex128 (the Q part is an argument of its own)")),
    # amplitude limits stay the checker's, both ways
    ("zv.play(f0, e0, -1.5)", refused(FIRST, AMP_LIMIT, _errors.PlayError)),
    ("zv.play(f0, e0, 1.5)", refused(FIRST, AMP_LIMIT, _errors.PlayError)),
    # kept as they are
    # a register compares with an integer constant only
    ("r: zv.Reg = 0\nif r == 'a':\n    zv.wait(4e-8)",
     refused(FIRST + 1, "A register compares only with an integer constant, not str 'a'")),
    ("r: zv.Reg = 0\nif r == 1.5:\n    zv.wait(4e-8)",
     refused(FIRST + 1, "A register compares only with an integer constant, not float 1.5")),
    ("r: zv.Reg = 0\nif r == None:\n    zv.wait(4e-8)",
     refused(FIRST + 1, "A register compares only with an integer constant, not NoneType None")),
    ("r: zv.Reg = 0\nif r == 1:\n    zv.wait(4e-8)\nelse:\n    zv.wait(8e-8)", "beqi %A0 0xae000001 $24"),
    ("r: zv.Reg = 0\nif r == -1:\n    zv.wait(4e-8)", refused(FIRST + 1, "Symbol comparisons are not allowed")),
    # ... whose digits fit the jump's field: a wider one is refused when the line is written, at the if
    ("r: zv.Reg = 0\nif r == 0xFFFF:\n    zv.wait(4e-8)", "beqi %A0 0xae00ffff $19"),
    ("r: zv.Reg = 0\nif r == 0x10000:\n    zv.wait(4e-8)",
     rendered(FIRST + 1, 'the conditional jump\'s result 65536 does not fit the 4 hexadecimal digits of its "beqi" '
                         'form (0 to 0xffff)')),
    ("r: zv.Reg = 0\nr = zv.receive(256)\nwhile True:\n    if r == 1:\n        zv.wait(4e-8)",
     rendered(FIRST + 3, 'the conditional jump\'s feedback_chnl 256 does not fit the 2 hexadecimal digits of its '
                         '"beqi" form (0 to 0xff)')),
    # a register holds an integer (an integral float too prints its point)
    ("r: zv.Reg = np.int64(7)", "movi %A0 7"),
    ("r: zv.Reg = 0.5", refused(FIRST, "A register holds an integer, not float 0.5")),
    ("r: zv.Reg = 10 / 5", refused(FIRST, "A register holds an integer, not float 2.0")),
    ("r: zv.Reg = True", refused(FIRST, "A register holds an integer, not bool True")),
    ("r: zv.Reg = np.bool_(1)", refused(FIRST, "A register holds an integer, not numpy.bool_ True")),
    ("r: zv.Reg = [1, 2]", refused(FIRST, "A register holds an integer, not list [1, 2]")),
    ("r: zv.Reg = 'a'", refused(FIRST, "A register holds an integer, not str 'a'")),
    ("r: zv.Reg = None", refused(FIRST, "A register holds an integer, not NoneType None")),
    ("zv.wait(DEF)", refused(FIRST, "Function Parse Error, name 'DEF' is not defined")),   # module names stay outside
    # a frame number names one frame: of two, the last setting would play for both
    ("f1: zv.Frame = zv.frame(2e8)", refused(FIRST, TAKEN_FRAME)),
    ("r: zv.Reg = 0\nwhile True:\n    f1: zv.Frame = zv.frame(2e8, 0.0, 0)", refused(FIRST + 2, TAKEN_FRAME)),
    ("f1: zv.Frame = zv.frame(2e8, 0.0, 1)\nzv.play(f1, e0, 0.5)", "fmsi 0b00000000000000000000000000000010 107374182 0"),
    # numbers the program line cannot hold
    ("r: zv.Reg = 0\nr = zv.capture([8], 1e-6)",
     refused(FIRST + 1, f"{FREQ_NUMBERS} from 0 to 7, got 8 at position 0")),
    ("r: zv.Reg = 0\nr = zv.capture([1, 6.1e8], 1e-6)",       # hertz where the number of a frequency goes
     refused(FIRST + 1, f"{FREQ_NUMBERS}, integers from 0 to 7, got float 610000000.0 at position 1")),
    ("r: zv.Reg = 0\nr = zv.capture([0.5], 1e-6)",
     refused(FIRST + 1, f"{FREQ_NUMBERS}, integers from 0 to 7, got float 0.5 at position 0")),
    ("r: zv.Reg = 0\nr = zv.capture([True], 1e-6)",
     refused(FIRST + 1, f"{FREQ_NUMBERS}, integers from 0 to 7, got bool True at position 0")),
    ("r: zv.Reg = 0\nr = zv.capture([0, 1, 2, 3, 4, 5, 6, 7], 1e-6)", "capi 0b11111111 250 0 0 0b0111"),
    ("r: zv.Reg = 0\nr = zv.capture([], 1e-6)", "capi 0b00000000 250 0 0 0b0111"),
    ("r: zv.Reg = 0\nfor r in zv.repeat(0):\n    zv.wait(4e-8)", refused(FIRST + 1, f"{REPEAT}, got 0")),
    ("r: zv.Reg = 0\nfor r in zv.repeat(2**32):\n    zv.wait(4e-8)", refused(FIRST + 1, f"{REPEAT}, got 4294967296")),
    ("r: zv.Reg = 0\nfor r in zv.repeat(2**40):\n    zv.wait(4e-8)",
     refused(FIRST + 1, f"{REPEAT}, got 1099511627776")),
    ("r: zv.Reg = 0\nfor r in zv.repeat(2**32 - 1):\n    zv.wait(4e-8)", "lopi 4294967295 $10"),
    ("zv.wait(100)", rendered(FIRST, witi_refusal(24999999995))),       # seconds meant as nanoseconds
    ("zv.delay(100)", rendered(FIRST, witi_refusal(25000000000))),
    ("zv.wait(4e-8)\nzv.wait(4294967301 * 4e-9)", rendered(FIRST + 1, witi_refusal(2**32))),
    ("zv.wait(4294967300 * 4e-9)", "witi 4294967295"),                  # the longest wait a line holds
    # waits too wide for their line, whatever their width: never a count of missing cycles
    ("zv.wait(17.17)", "witi 4292499995"),
    ("zv.wait(2.7e8)", rendered(FIRST, witi_refusal(67499999999999987))),
    ("zv.wait(1e12)", rendered(FIRST, witi_refusal(249999999999999999995))),
    ("zv.wait(1e300)", rendered(FIRST, witi_refusal(1e300, "the wait of {} s"))),
    ("zv.delay(1e300)", rendered(FIRST, witi_refusal(1e300, "the delay of {} s"))),
    ("zv.wait(np.inf)", refused(FIRST, f"{FINITE}, got inf")),
    ("zv.wait(np.nan)", refused(FIRST, f"{FINITE}, got nan")),
    # mistakes refused at their line
    ("zv.play(3, e0, 0.5)", refused(FIRST, f"{PLAY_ERROR} Play on frame 3, which no frame of the kernel sets: declare "
                                           f"it with zv.frame(freq, phase, 3)", _errors.PlayError)),
    ("zv.play(1, e0, 0.5)\nf1: zv.Frame = zv.frame(2e8, 0.0, 1)", "plyi 1 0 2 16384 0 0 0"),   # set after it
    ("fl: zv.Freqlist = zv.freq_list([1e8, 2e8])\nr: zv.Reg = 0\nr = zv.capture([0, 7], 1e-6)",
     refused(FIRST + 2, "[error 0x1000]-CaptureError Capture at frequency number 7, past the 2 frequencies of the "
                        "kernel's zv.freq_list", _errors.CaptureError)),
    ("fl: zv.Freqlist = zv.freq_list([1e8, 2e8])\nr: zv.Reg = 0\nr = zv.capture([1], 1e-6)",
     "capi 0b00000010 250 0 0 0b0111"),
    ("r: zv.Reg = 0\nr = zv.capture([7], 1e-6)", "capi 0b10000000 250 0 0 0b0111"),   # no list declared
    ("r: zv.Reg = 0\nr = zv.capture([0], 8.192e-6)", "capi 0b00000001 2048 0 0 0b0111"),
    ("r: zv.Reg = 0\nr = zv.capture([0], 8.2e-6)", refused(FIRST + 1, f"{WIDEST.format('acq_width')}, got 8.2e-06")),
    ("r: zv.Reg = 0\nr = zv.capture([0], 1e-6, 0.0, 1e-5)",
     refused(FIRST + 1, f"{WIDEST.format('play_width')}, got 1e-05")),
    ("f1: zv.Frame = zv.frame(-2e10, 0.0, 1)", refused(FIRST, f"{PLAY_ERROR} Additional frequencies exceed 10GHz",
                                                       _errors.PlayError)),
    ("f1: zv.Frame = zv.frame(-1e10, 0.0, 1)", "fmsi 0b00000000000000000000000000000010 -5368709120 0"),
    ("a: zv.Var = 0\nfor a in range(3000):\n    zv.play(f0, e0, 0.5)\n    zv.wait(1e-7)",   # the whole program's
     refused(None, "instructions, at most 20480 (every instruction of the scheduled program counts, the padding and "
                   "the waits included)", _errors.PlayError)),
    ("zv.play(f0, e0, 0.5)\nzv.frame_reset()",
     refused(FIRST + 1, "[error 0x1000]-TimingError Instructions can not arrange: IRFrameRst (line 6) does not fit, "
                        "6 cycles missing", _errors.TimingError)),
]


def source_of(body):
    if "\n...\n" not in body:
        body = "...\n" + body
    return DEF + textwrap.indent(body.replace("...", SETUP, 1), "    ") + "\n"


def program_lines(text):
    return [line.split("#")[0].strip() for line in text.splitlines()]


@pytest.mark.parametrize("body, expected", CASES, ids=[c[0].split("\n")[-1][:40] for c in CASES])
def test_kernel_gives_its_program_line_or_a_refusal_at_its_line(body, expected):
    gives_line_or_refusal(body, expected)


def gives_line_or_refusal(body, expected):
    source = source_of(body)
    if isinstance(expected, str):
        assert expected in program_lines(conveyor(form_kernel(source))[4])
        return
    cls, line, text = expected
    with pytest.raises(cls) as info:
        conveyor(form_kernel(source))
    message = str(info.value)
    if line is None:        # the pipeline's refusal: no statement to point at, the instruction before it
        assert message.startswith("in kernel k: ") and message.endswith(text)
    elif cls is ValueError:
        assert message == f"in kernel k, line {line}: {text}"
    else:
        assert message.startswith(f'in kernel k, line {line}, "') and message.endswith('":\n' + text)


# A jump prints the line of its target in the program: a target with no line
# there (data, an instruction kept in a variable only, one the program leaves
# out) is refused, at the call where the library knows it, else when the
# program is translated.
NO_LINE = "the jump (IRJumpEvent) goes to {}, which has no line in the program to land on (its line would print " \
          "position -1): jump to an instruction the program holds"
DATA = ("Function Parse Error, jump_event() argument 'target' must be an instruction with a line in the program, "
        "not {}, which is data and prints no line to jump to")
JUMP_TARGETS = [
    ("r: zv.Reg = 0\nzv.jump_event(r, 'ev', e0)", refused(FIRST + 1, DATA.format("an envelope (IREnvelope)"))),
    ("r: zv.Reg = 0\nq: zv.Var = zv.freq_list([1e8])\nzv.jump_event(r, 'ev', q)",
     refused(FIRST + 2, DATA.format("a frequency list (IRFreqlist)"))),
    ("r: zv.Reg = 0\nzv.jump_event(r, 'ev', f0)", "beqi %A0 ev $0"),          # a frame's setting heads the program
    ("f1: zv.Frame = zv.frame(2e8, 0.0, 1)\nr: zv.Reg = 0\nzv.jump_event(r, 'ev', f1)", "beqi %A0 ev $5"),
    # an instruction declared as a variable lands where the program holds it
    ("r: zv.Reg = 0\np: zv.Var = zv.play(f0, e0, 0.5)\np\nzv.wait(1e-7)\nzv.jump_event(r, 'ev', p)",
     "beqi %A0 ev $10"),
    ("r: zv.Reg = 0\np: zv.Var = zv.play(f0, e0, 0.5)\nzv.jump_event(r, 'ev', p)",
     rendered(FIRST + 2, NO_LINE.format("`p` (IRPlayImm)"))),
    ("r: zv.Reg = 0\np: zv.Var = zv.wait(1e-7)\np\nzv.jump_event(r, 'ev', p)",     # a wait prints no line
     rendered(FIRST + 3, NO_LINE.format("`p` (IRWait)"))),
]


@pytest.mark.parametrize("body, expected", JUMP_TARGETS, ids=[c[0].split("\n")[-1][:40] for c in JUMP_TARGETS])
def test_a_jump_lands_on_a_line_of_the_program(body, expected):
    gives_line_or_refusal(body, expected)


# A frame number is set once, however the second setting is written: every
# setting moves to the head of the program, where the last one would win.
SET_BY_STATEMENT = "Frame number {} is already the frame set by zv.frame(...) (line {}); give zv.frame(...) its own idx"
NO_FRAME_INDEX = "Function Parse Error, {}() argument '{}' must be a frame index, an integer from 0 to 31, not {}"
FRAME_SETTINGS = [
    ("f1: zv.Frame = zv.frame(2e8, 0.0, 0)", refused(FIRST, TAKEN_FRAME)),
    ("zv.play(f0, e0, 0.5)\nzv.wait(1e-7)\nzv.frame(2e8, 0.0, 0)\nzv.play(f0, e0, 0.5)",
     refused(FIRST + 2, TAKEN_FRAME)),
    ("zv.frame(2e8, 0.0, 1)\nf1: zv.Frame = zv.frame(3e8, 0.0, 1)", refused(FIRST + 1, SET_BY_STATEMENT.format(1, 5))),
    ("a: zv.Var = 0\nfor a in amps:\n    zv.frame(1e8 * a, 0.0, 1)\n    zv.wait(1e-7)",
     refused(FIRST + 2, SET_BY_STATEMENT.format(1, FIRST + 2))),
    ("r: zv.Reg = 0\nfor r in zv.repeat(3):\n    zv.frame(2e8, 0.0, 0)\n    zv.wait(1e-7)",
     refused(FIRST + 2, TAKEN_FRAME)),
    ("r: zv.Reg = 0\nif r == 1:\n    zv.frame(2e8, 0.0, 0)\nzv.wait(1e-7)", refused(FIRST + 2, TAKEN_FRAME)),
    ("r: zv.Reg = 0\nif r == 1:\n    zv.frame(2e8, 0.0, 1)\nelse:\n    zv.frame(3e8, 0.0, 1)\nzv.wait(1e-7)",
     refused(FIRST + 2, SET_BY_STATEMENT.format(1, FIRST + 4))),          # the else branch is laid out first
    # a number set once, also as a statement or by the twice-lowered body of an endless loop
    ("zv.frame(2e8, 0.0, 1)\nzv.wait(1e-7)", "fmsi 0b00000000000000000000000000000010 107374182 0"),
    ("while True:\n    zv.frame(2e8, 0.0, 1)\n    zv.wait(1e-7)", "fmsi 0b00000000000000000000000000000010 107374182 0"),
    ("f1: zv.Frame = zv.frame(2e8, 0.0, np.array(1))", "fmsi 0b00000000000000000000000000000010 107374182 0"),
    # a bool is no frame number: it would print as one
    ("f1: zv.Frame = zv.frame(2e8, 0.0, True)", refused(FIRST, NO_FRAME_INDEX.format("frame", "idx", "bool"))),
    ("f1: zv.Frame = zv.frame(2e8, 0.0, np.bool_(True))",
     refused(FIRST, NO_FRAME_INDEX.format("frame", "idx", "numpy.bool_"))),
    ("zv.play(True, e0, 0.5)", refused(FIRST, NO_FRAME_INDEX.format("play", "frame", "bool"))),
]


@pytest.mark.parametrize("body, expected", FRAME_SETTINGS, ids=[c[0].split("\n")[-1][:40] for c in FRAME_SETTINGS])
def test_a_frame_number_is_set_once(body, expected):
    gives_line_or_refusal(body, expected)


# Mistakes named in words that fit them, and numbers as numpy gives them.
REGISTER_VALUE = ("Function Parse Error, name 'r' is a register: a register holds a run-time value, and a run-time "
                  "value cannot set a compile-time one")
MISTAKES = [
    ("r: zv.Reg = 0\nx: 'float' = r * 1e-9", refused(FIRST + 1, REGISTER_VALUE)),
    ("r: zv.Reg = 0\nq: zv.Reg = r", refused(FIRST + 1, REGISTER_VALUE)),
    ("i: zv.Int = 3\nx: 'float' = i * 1e-9", refused(FIRST + 1, "Function Parse Error, name 'i' is not defined")),
    ("zv.play(f0, e0, 0.5), zv.wait(1e-7)",
     refused(FIRST, GIVES[:-6] + "is a tuple (the calls separated by commas), not an instruction: write each call in "
                                 "it as a statement of its own")),
    # a lambda inside a call's arguments is made and called with it; as a value of its own it is refused
    ("zv.wait((lambda: 1e-7)())", "witi 20"),
    ("x: zv.Var = lambda: 1e-7", refused(FIRST, "Unallowed lambda expression")),
    ("x: zv.Var = (lambda: 1e-7)()", refused(FIRST, "Unallowed function call")),
    # a 0-d array is the number it holds, wherever a number goes
    ("zv.play(f0, e0, np.array(0.5))", "plyi 0 0 2 16384 0 0 0"),
    ("zv.play(f0, e0, 0.5, 0, np.array(1e6), np.array(0.0))", "plyi 0 0 2 16384 0 536871 0"),
    ("zv.wait(np.array(1e-7))\nzv.play(f0, e0, 0.5)", "witi 18"),      # as zv.wait(1e-7) gives
    ("r: zv.Reg = np.array(3)", "movi %A0 3"),
    ("r: zv.Reg = 0\nr = zv.capture([0], np.array(1e-6))", "capi 0b00000001 250 0 0 0b0111"),
    ("zv.wait(np.zeros(1))", refused(FIRST, "Function Parse Error, wait() argument 'width' must be a real number, "
                                            "not numpy.ndarray")),
]


@pytest.mark.parametrize("body, expected", MISTAKES, ids=[c[0].split("\n")[-1][:40] for c in MISTAKES])
def test_mistakes_are_named_in_their_own_words(body, expected):
    gives_line_or_refusal(body, expected)


# Kernels on the DDR road, translated by PlayDDRTranslator at 2 GS/s (a delay
# step of 2 ns): the DDR lines each gives, or the refusal and its line. The
# DDR road keeps time only in its plays' delays, so what it cannot time is
# refused where it is written.
FLUX = "w: zv.ArbWave = zv.arb_waveform('flux', np.zeros(800))\n"    # 1600 bytes, one block
UNTIMED = ("cannot keep its time in a kernel that plays from DDR memory (the DDR play of line {}): the DDR road keeps "
           "time only in the DDR plays' delays, the waits written before each zv.play_ddr")
NORMAL = ("NormalTranslator does not translate loads and plays from DDR memory ({}): a kernel that holds them needs "
          "PlayDDRTranslator, kernel.pass_params[\"translate\"] = PlayDDRTranslator")


def untimed(line, what, play_line):
    return refused(line, f"{what} {UNTIMED.format(play_line)}")


def per_pass(line, first, loop_line, later):
    """A DDR play that a register loop's passes reach with another delay or mode."""
    return refused(line, f"This DDR play would run with {first} on one pass of the register loop of line {loop_line} "
                         f"and with {later} on another: one zv.play_ddr carries one delay and mode, so every pass "
                         "must reach it alike (its waits written after a DDR play or zv.wait_trig of the same pass, "
                         "or the loop entered as each pass ends)")


def per_path(line, play_line, one, other):
    """A run-time if whose branches leave a later DDR play different times."""
    return refused(line, f"The branches of this run-time if leave different times before the DDR play of line "
                         f"{play_line}: {one} after one, {other} after the other; one zv.play_ddr carries one delay "
                         "and mode, so each branch must leave the same time (the same waits in each, or a DDR play "
                         "closing each)")


LOST_MARK = ("After one branch of this run-time if no DDR play follows a trigger wait before the next trigger wait or "
             "the program's end: the DDR road keeps a trigger wait only as the mode bit of the first DDR play after "
             "it, so every path needs a DDR play after each trigger wait")
LOOP = "r: zv.Reg = 0\ns: zv.Reg = 0\n"     # two lines
BRANCH = "a: zv.Reg = 0\na = zv.receive(2)\n"  # two lines, the if on the next


DDR_CASES = [
    ("zv.wait(2e-7)\nzv.play_ddr(w)", ["plyiddr 0, 1600, 1, 100, 3, 0, 0"]),
    # the waits before a play add up into its delay
    ("zv.wait(2e-7)\nzv.wait(3e-7)\nzv.play_ddr(w)", ["plyiddr 0, 1600, 1, 250, 3, 0, 0"]),
    ("zv.play_ddr(w)\nzv.wait(1e-7)\nzv.wait(1e-7)\nzv.wait(2e-7)\nzv.play_ddr(w)",
     ["plyiddr 0, 1600, 1, 0, 1, 0, 0", "plyiddr 0, 1600, 1, 200, 2, 0, 0"]),
    # one wait before each play, as before; the wait after the last play is dropped
    ("zv.wait(1e-7)\nzv.play_ddr(w)\nzv.wait(2e-7)\nzv.play_ddr(w)\nzv.wait(4e-7)",
     ["plyiddr 0, 1600, 1, 50, 3, 0, 0", "plyiddr 0, 1600, 1, 100, 2, 0, 0"]),
    # a trigger wait starts the count again: the wait before it lands nowhere
    ("zv.play_ddr(w)\nzv.wait(1e-6)\nzv.wait_trig()\nzv.play_ddr(w)",
     ["plyiddr 0, 1600, 1, 0, 1, 0, 0", "plyiddr 0, 1600, 1, 0, 1, 0, 0"]),
    ("zv.load_ddr(w)\nzv.wait(2e-7)\nzv.play_ddr(w)", ["plyiddr 0, 1600, 1, 100, 3, 0, 0"]),
    # what the DDR road cannot time, refused at its line wherever it stands
    ("zv.wait(2e-7)\nzv.play_ddr(w)\nzv.wait(1e-7)\nr: zv.Reg = 0\nr = zv.capture([0], 1e-6)",
     untimed(FIRST + 5, "A capture", FIRST + 2)),
    ("zv.play(f0, e0, 0.5)\nzv.wait(2e-7)\nzv.play_ddr(w)", untimed(FIRST + 1, "An envelope play", FIRST + 3)),
    ("e1: zv.Envelope = zv.envelope(np.full(64, 0.1), np.full(64, 0.1))\nzv.play_ddr(w)\nzv.play(f0, e1, 0.5)",
     untimed(FIRST + 3, "An envelope play", FIRST + 2)),
    ("zv.play_ddr(w)\nzv.delay(1e-7)", untimed(FIRST + 2, "A delay", FIRST + 1)),
    ("r: zv.Reg = 0\nzv.play_ddr(w)\nwhile True:\n    zv.wait(1e-7)\n    r = zv.capture([0], 1e-6)",
     untimed(FIRST + 5, "A capture", FIRST + 2)),
    # In a register loop a play carries one delay and mode on every pass. After
    # the trigger wait its first pass has mode bit 1 and the time from the
    # trigger; the later passes the time from the pass before: refused.
    (LOOP + "for r in zv.repeat(3):\n    zv.wait(2e-7)\n    zv.play_ddr(w)",
     per_pass(FIRST + 5, "delay 200 ns, mode 3", FIRST + 3, "delay 200 ns, mode 2")),
    (LOOP + "for r in zv.repeat(3):\n    zv.play_ddr(w)\n    zv.wait(1e-6)",
     per_pass(FIRST + 4, "delay 0 ns, mode 1", FIRST + 3, "delay 1000 ns, mode 2")),
    (LOOP + "for r in zv.repeat(3):\n    zv.wait(2e-7)\n    zv.play_ddr(w)\n    zv.wait(1e-6)",
     per_pass(FIRST + 5, "delay 200 ns, mode 3", FIRST + 3, "delay 1200 ns, mode 2")),
    # entered right after a play, each pass waits 200 ns from the play before
    (LOOP + "zv.play_ddr(w)\nfor r in zv.repeat(3):\n    zv.wait(2e-7)\n    zv.play_ddr(w)",
     ["plyiddr 0, 1600, 1, 0, 1, 0, 0", "plyiddr 0, 1600, 1, 100, 2, 0, 0"]),
    # waits on both sides: 1 us + 200 ns on every pass, the first's 1 us written before the loop
    (LOOP + "zv.play_ddr(w)\nzv.wait(1e-6)\nfor r in zv.repeat(3):\n    zv.wait(2e-7)\n    zv.play_ddr(w)\n"
     "    zv.wait(1e-6)",
     ["plyiddr 0, 1600, 1, 0, 1, 0, 0", "plyiddr 0, 1600, 1, 600, 2, 0, 0"]),
    (LOOP + "zv.play_ddr(w)\nzv.wait(1e-6)\nfor r in zv.repeat(3):\n    zv.wait(2e-7)\n    zv.play_ddr(w)\n"
     "    zv.wait(5e-7)",
     per_pass(FIRST + 7, "delay 1200 ns, mode 2", FIRST + 5, "delay 700 ns, mode 2")),
    # a trigger wait at the top of the body: every pass a shot of its own
    (LOOP + "zv.play_ddr(w)\nfor r in zv.repeat(3):\n    zv.wait_trig()\n    zv.wait(2e-7)\n    zv.play_ddr(w)\n"
     "    zv.wait(1e-6)",
     ["plyiddr 0, 1600, 1, 0, 1, 0, 0", "plyiddr 0, 1600, 1, 100, 3, 0, 0"]),
    # a loop of waits counts them once a pass, a loop in a loop once each
    (LOOP + "for r in zv.repeat(3):\n    zv.wait(1e-7)\nzv.play_ddr(w)", ["plyiddr 0, 1600, 1, 150, 3, 0, 0"]),
    (LOOP + "zv.wait(1e-7)\nfor r in zv.repeat(2):\n    for s in zv.repeat(3):\n        zv.wait(1e-7)\n"
     "    zv.wait(2e-7)\nzv.play_ddr(w)", ["plyiddr 0, 1600, 1, 550, 3, 0, 0"]),
    # A run-time if: a play in a branch carries what its path wrote; after the
    # if, each branch must leave the same time and trigger mark.
    (BRANCH + "if a == 1:\n    zv.play_ddr(w)\nzv.wait(2e-7)\nzv.play_ddr(w)",
     per_path(FIRST + 3, FIRST + 6, "0 ns since the last DDR play", "0 ns since the trigger wait")),
    (BRANCH + "if a == 1:\n    zv.wait(1.5e-7)\n    zv.play_ddr(w)\nelse:\n    zv.wait(2.5e-7)\n"
     "    zv.play_ddr(w)\nzv.wait(5e-8)\nzv.play_ddr(w)",
     ["plyiddr 0, 1600, 1, 125, 3, 0, 0", "plyiddr 0, 1600, 1, 75, 3, 0, 0", "plyiddr 0, 1600, 1, 25, 2, 0, 0"]),
    (BRANCH + "if a == 1:\n    zv.wait(1e-7)\nelse:\n    zv.wait(3e-7)\nzv.play_ddr(w)",
     per_path(FIRST + 3, FIRST + 7, "100 ns since the trigger wait", "300 ns since the trigger wait")),
    (BRANCH + "zv.wait(1e-7)\nif a == 1:\n    zv.wait(2e-7)\nelse:\n    zv.wait(2e-7)\nzv.play_ddr(w)",
     ["plyiddr 0, 1600, 1, 150, 3, 0, 0"]),
    (BRANCH + "zv.wait(2e-7)\nif a == 1:\n    a = zv.receive(3)\nzv.play_ddr(w)", ["plyiddr 0, 1600, 1, 100, 3, 0, 0"]),
    (BRANCH + "if a == 1:\n    zv.play_ddr(w)\nzv.wait_trig()\nzv.play_ddr(w)", refused(FIRST + 3, LOST_MARK)),
    # A while True body is lowered twice: the first pass its own copy, timed
    # from before the loop; every later pass from the pass before it.
    ("while True:\n    zv.wait(2e-7)\n    zv.play_ddr(w)",
     ["plyiddr 0, 1600, 1, 100, 3, 0, 0", "plyiddr 0, 1600, 1, 100, 2, 0, 0"]),
    ("while True:\n    zv.play_ddr(w)\n    zv.wait(1e-6)",
     ["plyiddr 0, 1600, 1, 0, 1, 0, 0", "plyiddr 0, 1600, 1, 500, 2, 0, 0"]),
    ("while True:\n    zv.wait(2e-7)\n    zv.play_ddr(w)\n    zv.wait(1e-6)",
     ["plyiddr 0, 1600, 1, 100, 3, 0, 0", "plyiddr 0, 1600, 1, 600, 2, 0, 0"]),
    ("zv.play_ddr(w)\nwhile True:\n    zv.wait_trig()\n    zv.wait(2e-7)\n    zv.play_ddr(w)\n    zv.wait(1e-6)",
     ["plyiddr 0, 1600, 1, 0, 1, 0, 0", "plyiddr 0, 1600, 1, 100, 3, 0, 0", "plyiddr 0, 1600, 1, 100, 3, 0, 0"]),
    (BRANCH + "while True:\n    zv.wait(1e-7)\n    zv.play_ddr(w)\n    if a == 1:\n        zv.wait(2e-7)\n"
     "    else:\n        zv.wait(2e-7)",
     ["plyiddr 0, 1600, 1, 50, 3, 0, 0", "plyiddr 0, 1600, 1, 150, 2, 0, 0"]),
    # a path through the body that plays and one that does not leave the next
    # pass different times before the same play
    (BRANCH + "zv.play_ddr(w)\nwhile True:\n    if a == 1:\n        zv.play_ddr(w)\n    zv.wait(1e-7)",
     per_path(FIRST + 5, FIRST + 6, "0 ns since the last DDR play", "100 ns since the last DDR play")),
    # an if in a loop of shots
    (LOOP + "a: zv.Reg = 0\nzv.play_ddr(w)\nfor r in zv.repeat(2):\n    zv.wait_trig()\n    a = zv.receive(2)\n"
     "    if a == 1:\n        zv.wait(1e-7)\n        zv.play_ddr(w)\n    else:\n        zv.wait(3e-7)\n"
     "        zv.play_ddr(w)",
     ["plyiddr 0, 1600, 1, 0, 1, 0, 0", "plyiddr 0, 1600, 1, 150, 3, 0, 0", "plyiddr 0, 1600, 1, 50, 3, 0, 0"]),
]
# ... and the normal translator, which places no DDR waveform, says which translator does
NORMAL_CASES = [
    ("zv.wait(2e-7)\nzv.play_ddr(w)", rendered(FIRST + 2, NORMAL.format("IRPlayDDRImm"))),
    ("zv.load_ddr(w)\nzv.play_ddr(w)", rendered(FIRST + 1, NORMAL.format("IRLoadDDRImm"))),
]


@pytest.mark.parametrize("translator, body, expected",
                         [("PlayDDRTranslator", *c) for c in DDR_CASES] + [("NormalTranslator", *c) for c in NORMAL_CASES],
                         ids=[c[0].split("\n")[-1][:40] for c in DDR_CASES + NORMAL_CASES])
def test_ddr_kernel_gives_its_ddr_lines_or_a_refusal_at_its_line(translator, body, expected):
    from tarvok.zelvo import _translate

    source = source_of(FLUX + body)
    if isinstance(expected, list):
        k = form_kernel(source)
        k.pass_params["translate"] = getattr(_translate, translator)
        k.compile_params["da_srate"] = 2e9
        names, text = conveyor(k)
        assert names == ["flux"]
        assert [line for line in program_lines(text) if line.startswith("plyiddr")] == expected
        assert "wtg" not in program_lines(text)  # the first play after it carries the trigger wait
        return
    cls, line, text = expected
    with pytest.raises(cls) as info:
        k = form_kernel(source)
        k.pass_params["translate"] = getattr(_translate, translator)
        conveyor(k)
    message = str(info.value)
    if cls is ValueError:
        assert message == f"in kernel k, line {line}: {text}"
    else:
        assert message.startswith(f'in kernel k, line {line}, "') and message.endswith('":\n' + text)


# The timing lines from the trigger wait on (no nops): a delay is its own
# "witi" line, with nothing padded after it for its width; a register loop
# starts when written, its landing mark taking no time; the head of a
# while True loop keeps its timing.
TIMED = [
    ("zv.play(f0, e0, 0.5)\nzv.delay(1e-7)\nzv.play(f0, e0, 0.5)",
     ["plyi 0 0 2 16384 0 0 0", "witi 25", "plyi 0 0 2 16384 0 0 0"]),
    ("zv.play(f0, e0, 0.5)\nzv.wait(1e-7)\nzv.delay(1e-7)\nzv.delay(4e-9)\nzv.play(f0, e0, 0.5)",
     ["plyi 0 0 2 16384 0 0 0", "witi 18", "witi 25", "witi 1", "plyi 0 0 2 16384 0 0 0"]),
    ("r: zv.Reg = 0\nzv.play(f0, e0, 0.5)\nzv.wait(2e-7)\nfor r in zv.repeat(3):\n    zv.play(f0, e0, 0.5)\n"
     "    zv.wait(1e-7)",
     ["plyi 0 0 2 16384 0 0 0", "witi 43", "plyi 0 0 2 16384 0 0 0", "witi 14", "lopi 3 $17"]),
    # a pulse directly followed by a loop plays as written
    ("r: zv.Reg = 0\nzv.play(f0, e0, 0.5)\nfor r in zv.repeat(3):\n    zv.play(f0, e0, 0.5)\n    zv.wait(1e-7)",
     ["plyi 0 0 2 16384 0 0 0", "plyi 0 0 2 16384 0 0 0", "witi 14", "lopi 3 $11"]),
    # two loops that start together: both marks take no time
    ("r: zv.Reg = 0\ns: zv.Reg = 0\nzv.wait(2e-7)\nfor r in zv.repeat(2):\n    for s in zv.repeat(3):\n"
     "        zv.play(f0, e0, 0.5)\n        zv.wait(1e-7)",
     ["witi 43", "plyi 0 0 2 16384 0 0 0", "witi 14", "lopi 3 $15", "lopi 2 $15"]),
    ("r: zv.Reg = 0\nzv.play(f0, e0, 0.5)\nzv.wait(2e-7)\nwhile True:\n    zv.play(f0, e0, 0.5)\n"
     "    zv.wait(2e-7)",
     # the back jump takes a taken jump's 4 cycles, so every pass lasts as the first
     ["plyi 0 0 2 16384 0 0 0", "witi 43", "plyi 0 0 2 16384 0 0 0", "witi 45", "plyi 0 0 2 16384 0 0 0",
      "witi 41", "jali $24"]),
]


@pytest.mark.parametrize("body, lines", TIMED, ids=[b.replace("\n", " ")[-40:] for b, _ in TIMED])
def test_timing_lines_are_the_times_written(body, lines):
    text = conveyor(form_kernel(source_of(body)))[4]
    timed = [line for line in program_lines(text) if line != "nop"]
    assert timed[timed.index("wtg") + 1:-1] == lines


DRAG = """\
def k():
    f0: zv.Frame = zv.frame(1.5e8, 0.0, 0)
    t: zv.Var = np.linspace(-2, 2, 64)
    e0: zv.Envelope = zv.envelope(np.exp(-t ** 2), -t * np.exp(-t ** 2) / 2)
    e1: zv.Envelope = zv.envelope(np.hanning(40))
    zv.wait_trig()
    zv.play(f0, e0, 0.5)
    zv.play(f0, e1, 0.5)
"""


@pytest.mark.parametrize("params, given", [
    ({}, ["plyic 0 0 4 16384 0 0 0", "plyi 0 4 2 16384 0 0 0"]),
    ({"da_srate": 4e9, "base_clock": 8e-9}, ["plyic 0 0 4 16384 0 0 0", "plyi 0 4 2 16384 0 0 0"]),   # 32 a block
    ({"da_srate": 2e9}, (2e9, 4e-9, 8)),
    ({"da_srate": 4e9}, (4e9, 4e-9, 16)),
    ({"da_srate": 1.6e10}, (1.6e10, 4e-9, 64)),
])
def test_iq_envelopes_play_only_where_a_block_is_32_samples(params, given):
    k = form_kernel(DRAG)
    k.compile_params.update(params)
    if isinstance(given, list):
        assert [line for line in program_lines(conveyor(k)[4]) if line.startswith("ply")] == given
        return
    srate, clock, block = given
    with pytest.raises(_errors.PlayError) as info:
        conveyor(k)
    assert str(info.value) == (
        f'in kernel k, line 4, "e0: zv.Envelope = zv.envelope(np.exp(-t ** 2), -t * np.exp(-t ** 2) / 2)":\n'
        f"[error 0x1000]-PlayError "
        f"An I/Q envelope plays in blocks of 32 samples, one a base-clock cycle only where round(da_srate * "
        f"base_clock) is 32; da_srate {srate!r} and base_clock {clock!r} give {block}: play it as a real envelope "
        f"at this rate")
