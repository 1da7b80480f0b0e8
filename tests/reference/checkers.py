"""The ten default checkers written in plain Python: the reference of the
checkers' differential tests and of bench/bench_checkers.py."""
import copy
import math

import numpy as np

from tarvok.zelvo._errors import CaptureError, PlayError, TimingError
from tarvok.zelvo._ir import *  # noqa: F401,F403
from tarvok.zelvo._ir import (FakeIR, FixIR, IRBase, IRCapture, IRDelay, IREnvelope, IRFrame, IRFrameRst, IRFreqlist,
                              IRJumpImmNormal, IRJumpInside, IRLoop, IRNop, IRPlaycImm, IRPlayImm, IRProt, IRWait,
                              IRWaitTrig, IRWaveform, JumpImmIR, LoadDDRIR, OverlapIR, UnfixIR)

from .rules import end_marks, is_end, is_head, jump_targets, loop_heads

DEFAULT = ["OverlapChecker", "EnvelopeChecker", "FmsiChecker", "PlyChecker", "DrstChecker", "IRNumberChecker",
           "TwoCapiChecker", "EmptyWtgChecker", "WaveformChecker", "ProtChecker"]


def append_error(index, ir_list, error, msg, error_type, error_code="0x1000"):
    n = len(ir_list)
    if index >= n:
        return error
    before = ir_list[index - 1] if index > 0 else None
    after = ir_list[index + 1] if index < n - 1 else None
    error.append([msg, before, ir_list[index], after, error_type, error_code])
    return error


def past(value, limit):
    """value > limit, a NaN counting as past it."""
    return value > limit or (isinstance(value, (float, np.floating)) and math.isnan(value))


def written(x):
    return isinstance(x, IRDelay) and bool(getattr(x, "written", False))


def misfit(j, ir_list, error, missing, owner):
    x = ir_list[j]
    line = getattr(x, "line", None)
    own_line = type(line) is int and line
    at = f" (line {line})" if own_line else ""
    msg = (f"Instructions can not arrange: {type(x).__name__}{at} does not fit, "
           f"{missing} cycle{'' if missing == 1 else 's'} missing")
    # an instruction of no line of its own is refused at the owner's statement
    owner_line = getattr(ir_list[owner], "line", None)
    at_owner = not own_line and type(owner_line) is int and owner_line
    return append_error(owner if at_owner else j, ir_list, error, msg, TimingError)


def is_mark(x):
    return isinstance(x, FakeIR) and not isinstance(x, UnfixIR)


def marks_of(ir_list):
    """Register loops' landing marks; endless loops' marks; the if's end tags."""
    return loop_heads(ir_list), jump_targets(ir_list, IRJumpImmNormal), end_marks(ir_list)


def jump_after_marks(ir_list, j):
    while j < len(ir_list) and is_mark(ir_list[j]):
        j += 1
    return j < len(ir_list) and isinstance(ir_list[j], IRJumpInside)


def check_limit(index, ir_list, error, marks=None):
    heads, endless, ends = marks_of(ir_list) if marks is None else marks
    ir_wait_time = ir_list[index].wait_time - ir_list[index].overhead
    if isinstance(ir_list[index], JumpImmIR):      # and the three lines after a jump
        ir_wait_time += 3
    if len(ir_list) == 1:
        return error
    wait_time_current = 0
    for j in range(index + 1, len(ir_list)):
        x = ir_list[j]
        if is_head(x, heads):
            continue
        if is_mark(x) and (is_head(x, endless) or is_end(x, ends)):
            # a branch's landing mark takes no time; after it nothing is the
            # owner's share (its padding is its own wait), unless the jump
            # out of a branch follows
            if jump_after_marks(ir_list, j):
                continue
            break
        elif isinstance(x, IRDelay) and not written(x):
            total = wait_time_current + (x.wait_time + x.overhead)
        elif isinstance(x, FixIR):
            total = wait_time_current + x.overhead
        elif isinstance(x, OverlapIR):
            total = wait_time_current + x.wait_time
        elif j == len(ir_list) - 1:
            break
        else:
            wait_time_current += x.wait_time
            continue
        if total > ir_wait_time and not isinstance(x, (IRJumpInside, IRLoop)):
            # a taken jump's cycles are the timing rule's to find
            error = misfit(j, ir_list, error, total - ir_wait_time, index)
        break
    return error


def check_overlap_time(ir_list, error, marks=None):
    marks = marks_of(ir_list) if marks is None else marks
    for i, x in enumerate(ir_list):
        if isinstance(x, FixIR) and not isinstance(x, IRDelay):
            error = check_limit(i, ir_list, error, marks)
    return error


class TwinOverlapChecker:
    def check_ir(self, ir_list):
        out = copy.copy(ir_list)
        marks = marks_of(ir_list)
        error = check_overlap_time(out, [], marks)
        for x in ir_list:
            if isinstance(x, UnfixIR):
                error = check_overlap_time(x.ir_sub, error, marks)
        return out, error


def check_envelope(ir_list, index, error):
    count = len(ir_list[index])
    mag = np.abs(np.asarray(ir_list[index].envelope))
    if mag.size and (np.isnan(mag).any() or mag.max() > 1):
        error = append_error(index, ir_list, error, "Envelope amplitude is more than 1", PlayError)
    return error, count


def iq_rate(ir_list, index, error):
    x = ir_list[index]
    kernel = getattr(x, "kernel", None)
    if getattr(x, "envelope_type", None) != "complex" or kernel is None:
        return error
    srate = kernel.compile_params.get("da_srate", 8e9)
    clock = kernel.compile_params.get("base_clock", 4e-9)
    block = round(srate * clock)
    if block != 32:
        msg = (f"An I/Q envelope plays in blocks of 32 samples, one a base-clock cycle only where "
               f"round(da_srate * base_clock) is 32; da_srate {srate!r} and base_clock {clock!r} give {block!r}: "
               f"play it as a real envelope at this rate")
        error = append_error(index, ir_list, error, msg, PlayError)
    return error


class TwinEnvelopeChecker:
    def check_ir(self, ir_list):
        out, error, total = [], [], 0
        for i, x in enumerate(ir_list):
            if isinstance(x, IREnvelope):
                error, n = check_envelope(ir_list, i, error)
                error = iq_rate(ir_list, i, error)
                total += n
            out.append(x)
        if total > 131072:
            at = 0 if len(ir_list) == 1 else 1
            error = append_error(at, ir_list, error, "The total length of the envelope is more than 131072 points",
                                 PlayError)
        return out, error


class TwinIRNumberChecker:
    def check_ir(self, ir_list):
        count = 0
        for x in ir_list:
            if isinstance(x, IRBase):
                count += 1
            if isinstance(x, UnfixIR):
                count += len(x.ir_sub)
        error = []
        if count > 20480:
            msg = (f"The number of instructions exceeds 20K: {count} instructions, at most 20480 (every instruction "
                   f"of the scheduled program counts, the padding and the waits included)")
            error = [[msg, None, None, None, PlayError, "0x1000"]]
        return ir_list, error


def walk(ir_list, cls, test, blocks=True):
    """The value-limit walk: items of `cls`, top level and one block deep."""
    error = []
    for i, x in enumerate(ir_list):
        if isinstance(x, cls):
            error = test(ir_list, i, x, error)
        if blocks and isinstance(x, UnfixIR):
            for j, y in enumerate(x.ir_sub):
                if isinstance(y, cls):
                    error = test(x.ir_sub, j, y, error)
    return ir_list, error


def check_ply(ir_list, index, error):
    x = ir_list[index]
    if past(x.amp, 32767) or x.amp < -32767:
        error = append_error(index, ir_list, error, "Play-Wave has a playback amplitude of more than 1", PlayError)
    if int(x.wait_time - x.overhead) < 2:
        error = append_error(index, ir_list, error, "The play-wave length is less than 2", PlayError)
    return error


def frame_test(lst, i, x, error):
    if past(x.freq, 1e10) or x.freq < -1e10:
        error = append_error(i, lst, error, "Additional frequencies exceed 10GHz", PlayError)
    return error


def rotation_test(lst, i, x, error):
    if past(x.rotation_real, 32768):
        error = append_error(i, lst, error, "Rotation factor exceed 1", PlayError)
    if past(x.rotation_imag, 32768):
        error = append_error(i, lst, error, "Rotation factor exceed 1", PlayError)
    return error


def waveform_test(lst, i, x, error):
    if len(x.wave) != 2:
        error = append_error(i, lst, error, "dimensions of Probe waveform is should be [freq, points]", PlayError)
    return error


def capture_test(lst, i, x, error):
    if round(x.acq_width * 1e9) % 16 != 0:
        error = append_error(i, lst, error, "capi acq_time is not divisible", CaptureError)
    return error


class TwinFmsiChecker:
    def check_ir(self, ir_list):
        return walk(ir_list, IRFrame, frame_test)


def frame_set(x):
    table = getattr(getattr(x, "kernel", None), "frame_symbol", None)
    if not isinstance(table, dict):
        return True
    return any(getattr(f, "idx", None) == x.frame for f in table.values())


def play_test(lst, i, x, error):
    error = check_ply(lst, i, error)
    if not frame_set(x):
        msg = (f"Play on frame {x.frame!r}, which no frame of the kernel sets: declare it with "
               f"zv.frame(freq, phase, {x.frame!r})")
        error = append_error(i, lst, error, msg, PlayError)
    return error


class TwinPlyChecker:
    def check_ir(self, ir_list):
        return walk(ir_list, (IRPlayImm, IRPlaycImm), play_test)


class TwinProtChecker:
    def check_ir(self, ir_list):
        return walk(ir_list, IRProt, rotation_test)


class TwinWaveformChecker:
    def check_ir(self, ir_list):
        ir_list, error = walk(ir_list, IRWaveform, waveform_test, blocks=False)
        freqs = None
        for x in ir_list:
            if isinstance(x, IRFreqlist):
                freqs = x.freq_list
        if freqs is None:
            return ir_list, error

        def capture_numbers(lst, i, x, error):
            past_numbers = [n for n in x.fre if hasattr(n, "__index__") and n >= len(freqs)]
            if past_numbers:
                msg = (f"Capture at frequency number {past_numbers[0]!r}, past the {len(freqs)} frequencies of the "
                       f"kernel's zv.freq_list")
                error = append_error(i, lst, error, msg, CaptureError)
            return error

        return ir_list, error + walk(ir_list, IRCapture, capture_numbers)[1]


class TwinCapiChecker:
    def check_ir(self, ir_list):
        return walk(ir_list, IRCapture, capture_test)


def significant(x, before):
    return x if isinstance(x, IRBase) and not isinstance(x, (IRNop, IRDelay)) else before


def drst_before_check(ir_list, index, error, ir_before, msg):
    x = ir_list[index]
    if isinstance(x, IRFrameRst) and not (isinstance(ir_before, IRWaitTrig) or isinstance(ir_before, IRWait)):
        error = append_error(index, ir_list, error, msg, TimingError)
    return error, significant(x, ir_before)


def two_capi_check(ir_list, index, error, ir_before, msg, error_code=None):
    x = ir_list[index]
    if isinstance(x, IRCapture) and isinstance(ir_before, IRCapture):
        error = append_error(index, ir_list, error, msg, TimingError, error_code)
    return error, significant(x, ir_before)


def chain(ir_list, link):
    error, before = [], []
    for i, x in enumerate(ir_list):
        error, before = link(ir_list, i, error, before)
        if isinstance(x, UnfixIR):
            for j in range(len(x.ir_sub)):
                error, before = link(x.ir_sub, j, error, before)
    return ir_list, error


class TwinDrstChecker:
    def check_ir(self, ir_list):
        return chain(ir_list, lambda lst, i, e, b: drst_before_check(lst, i, e, b, "drst position is wrong"))


class TwinTwoCapiChecker:
    def check_ir(self, ir_list):
        msg = "Two consecutive capture is forbidden"
        return chain(ir_list, lambda lst, i, e, b: two_capi_check(lst, i, e, b, msg, "0x1001"))


class TwinEmptyWtgChecker:
    def __init__(self):
        self.enable = False

    def check_ir(self, ir_list):
        error = []
        if any(isinstance(x, LoadDDRIR) for x in ir_list):
            self.enable = True
        # a trigger wait's plays may stand in the blocks of the run-time ifs after it
        starts = [i for i, x in enumerate(ir_list) if isinstance(x, IRWaitTrig)] + [len(ir_list)]
        for i, stop in zip(starts, starts[1:]):
            blocks = [ir_list[i]] + [x for x in ir_list[i + 1:stop] if isinstance(x, IRJumpConditional)]
            if any(isinstance(y, LoadDDRIR) for b in blocks for y in b.ir_sub):
                self.enable = True
            else:
                error = append_error(i, ir_list, error, "There must be a 'play' between two 'wait_for_trig' "
                                     "statements.", TimingError, "0x2000")
        return (ir_list, error) if self.enable else (ir_list, [])


TWINS = {name: globals()["Twin" + name] for name in DEFAULT + ["CapiChecker"]}


def same(a, b):
    """Checker outputs equal: lists of the same objects, records item by item."""
    (la, ea), (lb, eb) = a, b
    return la == lb and len(ea) == len(eb) and all(
        len(x) == 6 and all(p is q or (isinstance(p, str) and p == q) for p, q in zip(x, y))
        for x, y in zip(ea, eb))
