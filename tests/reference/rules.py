"""The nine default rules and the pass pipeline written in plain Python: the
reference of the rules' differential tests, of the pipeline's
(reference/pipeline.py) and of bench/bench_rules.py."""
import copy
import functools

import numpy as np

from tarvok.zelvo import _rules
from tarvok.zelvo._errors import TimingError
from tarvok.zelvo._ir import (FakeIR, FixIR, IRClearEvent, IRDelay, IREnvelope, IRFrameAdd, IRFrameRst, IRJmov, IRJumpEvent,
                              IRJumpConditional, IRJumpImmNormal, IRJumpInside, IRLoadDDRImm, IRLoadEvent, IRLoop,
                              IRNlw, IRNop, IRNsw, IRWait, IRWaitDDR, IRWaitTrig, JumpImmIR, LoadDDRIR, OverlapIR,
                              PreIR, ReconstitutionIR, UnfixIR)


def check_list(obj, name="ir_list"):
    if type(obj) is not list:
        raise TypeError(f"Argument '{name}' has incorrect type (expected list, got {type(obj).__name__})")


class BaseRule:
    def __init__(self):
        self.ir_list = []

    def order_ins(self, ir_list, **kwargs):
        check_list(ir_list)
        return ir_list[:]


class SelectJumpTypeRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        intra = kwargs.get("intra_enable", False)
        out = []
        for ir in ir_list:
            if isinstance(ir, IRJumpConditional):
                ir.intra_enable = intra
            out.append(ir)
        return out


def envelope_unit(block, iq):
    """What every envelope of a list is padded to: its block, or the I/Q
    play's 32 when the list holds an I/Q envelope; 0 when the block is below 1."""
    if block < 1:
        return 0
    return 32 if iq else block


def is_iq(ir):
    return getattr(ir, "envelope_type", None) == "complex"


def pad_envelope(ir, unit):
    samples = ir.envelope
    if not unit or not isinstance(samples, np.ndarray):
        return
    iq = is_iq(ir)
    if iq and samples.size % 2:
        raise ValueError(f"The {type(ir).__name__} instruction {ir.tag!r} is an I/Q envelope of {samples.size} "
                         "samples, an odd number: it has no two equal halves, I and Q, to pad to whole blocks")
    part = samples.size // 2 if iq else samples.size
    if part % unit == 0:
        return
    if unit > 131072:
        raise ValueError(f"The {type(ir).__name__} instruction {ir.tag!r} of {samples.size} samples cannot be "
                         f"padded to whole blocks of {unit} samples (da_srate * base_clock): envelope memory "
                         "holds 131072 samples")
    flat = np.asarray(samples).ravel()
    zeros = np.zeros(-part % unit, flat.dtype)
    ir.envelope = np.concatenate((flat[:part], zeros, flat[part:], zeros) if iq else (flat, zeros))


def whose(ir):
    """Where a refused instruction came from: its kernel's name and its line."""
    kernel = ir.kernel
    if kernel is None or not hasattr(kernel, "name"):
        return ""
    line = ir.line
    at = f", line {line}" if isinstance(line, int) and line else ""
    return f"in kernel {kernel.name}{at}: "


def values(samples, ir):
    """What an envelope's samples join with: an array its values as
    contiguous native float64, anything else as it is (its bytes)."""
    if not isinstance(samples, np.ndarray):
        return samples
    if samples.dtype.kind == "c":
        raise TypeError(f"{whose(ir)}the envelope's samples must be real numbers, not an array of {samples.dtype} "
                        f"(the Q part is an argument of its own)")
    return np.ascontiguousarray(samples, np.float64)


class EnvelopeRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        check_list(ir_list)
        envelopes = [ir for ir in ir_list if isinstance(ir, IREnvelope)]
        others = [ir for ir in ir_list if not isinstance(ir, IREnvelope)]
        if envelopes:
            block = int(round(kwargs.get("da_srate", 8e9) * kwargs.get("base_clock", 4e-9)))
            unit = envelope_unit(block, any(is_iq(e) for e in envelopes))
        addr, arrays = 0, []
        for ir in envelopes:
            pad_envelope(ir, unit)
            n = len(ir)
            ir.envelope_slice = slice(addr, addr + n, 1)
            arrays.append(values(ir.envelope, ir))
            addr += n
        np.frombuffer(b"".join(arrays))
        return envelopes + others


class PreConfigRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        first, second = [], []
        for ir in ir_list:
            (first if isinstance(ir, PreIR) else second).append(ir)
        return first + second


WITI_RANGE = (' does not fit the count of its "witi" line (0 to 4294967295 cycles, about 17 s at the default 4 ns '
              'base clock); widths of waits and delays are seconds')


def finite_wait_time(ir, kind):
    try:
        return ir.wait_time
    except (OverflowError, ValueError):
        try:
            float(ir.width)
        except Exception:
            pass
        else:
            raise ValueError(f"{whose(ir)}the {kind} of {ir.width!r} s{WITI_RANGE}") from None
        raise


class WitiRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        out = []
        for ir in ir_list:
            if isinstance(ir, IRWait):
                if finite_wait_time(ir, "wait") == 0:
                    continue
            elif isinstance(ir, IRDelay) and getattr(ir, "written", False):
                finite_wait_time(ir, "delay")
            out.append(ir)
        return out


class WtgAlign(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        align = kwargs.get("trig_align_time", 12)
        out = []
        for ir in ir_list:
            if isinstance(ir, IRWaitTrig):
                ir.wait_time = align
            out.append(ir)
        return out


class BranchRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        top, index, opened = [], 0, False
        for ir in ir_list:
            if isinstance(ir, PreIR):
                top.append(ir)
            elif isinstance(ir, UnfixIR):
                index = len(top)
                top.append(ir)
                opened = True
            elif opened:
                top[index].ir_sub.append(ir)
            else:
                top.append(ir)
        return top


class PlayDDRRule(BaseRule):
    def __init__(self):
        super().__init__()
        self.enable = False

    def order_ins(self, ir_list, **kwargs):
        width = kwargs.get("ddr_play_bwidth", 2)
        trig = kwargs.get("wait_trig", False)
        out = []
        for ir in ir_list:
            out.append(ir)
            if isinstance(ir, UnfixIR):
                ir.ir_sub = self.order_ins(ir.ir_sub, wait_trig=isinstance(ir, IRWaitTrig), **kwargs)
            elif isinstance(ir, LoadDDRIR):
                self.enable = True
                ir.b_width = width
                if trig:
                    ir.mode |= 1
                    trig = False
        return out if self.enable else ir_list


class AddJumpRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        head_ir = IRNop()
        return copy.copy(ir_list) + [IRJumpImmNormal(head_ir), IRNop(), IRNop(), IRNop()]


def acq_olp_index(ir_list):
    check_list(ir_list)
    runs, current = [], []
    for i, ir in enumerate(ir_list):
        if isinstance(ir, OverlapIR):
            current.append(i)
        else:
            if len(current) >= 2:
                runs.append(current)
            current = []
    return runs


def cost(ir):
    if isinstance(ir, OverlapIR):
        return ir.wait_time
    if isinstance(ir, FakeIR):
        return ir.irhead
    return ir.overhead


def calculate_real_wait_time(index, ir_list):
    pre = ir_list[index - 1]
    pre.real_wait_time = pre.wait_time - cost(ir_list[index])
    return ir_list


def two_levels(ir_list):
    """Every item of a scheduled list: the top level and each block."""
    for x in ir_list:
        yield x
        if isinstance(x, UnfixIR):
            yield from list(x.ir_sub)


def jump_targets(ir_list, cls=IRLoop):
    """The landing marks the jumps of a class land on (register loops': their heads)."""
    return [y.target for y in two_levels(ir_list) if isinstance(y, cls) and getattr(y, "target", None) is not None]


def loop_heads(ir_list):
    return jump_targets(ir_list)


def is_head(x, heads):
    return any(x is h for h in heads)


def is_mark(x):
    return isinstance(x, FakeIR) and not isinstance(x, UnfixIR)


def end_marks(ir_list):
    """The tags of the jumps out of else-branches: an if's end mark bears the same object."""
    return [y.tag for y in two_levels(ir_list) if isinstance(y, IRJumpInside)]


def is_end(x, ends):
    return is_mark(x) and any(x.tag is t for t in ends)


def jump_after_marks(ir_list, i):
    """The jump out of an else-branch right after the landing marks from position i on."""
    j = i
    while j < len(ir_list) and is_mark(ir_list[j]):
        j += 1
    if j == i or j >= len(ir_list) or not isinstance(ir_list[j], IRJumpInside):
        return None
    return ir_list[j]


def is_jump(ir):
    return isinstance(ir, (JumpImmIR, IRJumpInside))


def room_after_jumps(ir_list):
    """A jump is followed by three nops at least."""
    for ir in ir_list:
        if not isinstance(ir, UnfixIR) and is_jump(ir) and ir.real_wait_time < ir.overhead + 3:
            ir.real_wait_time = ir.overhead + 3


TAKEN_JUMP = 4     # a taken jump's line and the three cycles after it


def back_jumps(ir_list):
    """The back jumps of endless loops: unconditional jumps whose target stands in the list."""
    items = list(two_levels(ir_list))
    return [j for j in items if isinstance(j, IRJumpImmNormal) and any(getattr(j, "target", None) is y for y in items)]


def is_back(x, backs):
    return any(x is b for b in backs)


def written_delay(x):
    return isinstance(x, IRDelay) and bool(getattr(x, "written", False))


class JumpPayment:
    """A taken jump paid out of the path that leads to it: the last instruction
    gives what it can, the rest comes from the instructions before, back to the
    first that acts at a time of its own, which gives its padding and stays;
    a delay the kernel wrote gives cycles of its count. What no instruction can
    give of a back jump lengthens the copy that runs once."""

    def __init__(self, ends, backs):
        self.ends, self.backs = ends, backs
        self.shortened = []     # [delay, cycles left]
        self.pending = []       # [back jump's target, cycles missing]
        self.unpaid = None      # (last instruction, jump, cycles missing)
        self.exits = []         # (jump out of a branch, last instruction, cycles a loop there lengthens it)

    def passes(self, y):
        return (isinstance(y, OverlapIR) and not isinstance(y, (IRJumpInside, IRLoop))) or isinstance(y, IRJumpEvent)

    def count_of(self, d):
        for item in self.shortened:
            if item[0] is d:
                return item[1]
        return d.wait_time

    def take_from_delay(self, d, rest):
        left = self.count_of(d)
        take = min(left, rest)
        if take > 0:
            for item in self.shortened:
                if item[0] is d:
                    item[1] = left - take
                    break
            else:
                self.shortened.append([d, left - take])
        return rest - take

    def deficit(self, x):
        if (isinstance(x, (FakeIR, UnfixIR, PreIR, IRJumpInside, IRLoop)) or is_back(x, self.backs)):
            return 0
        if written_delay(x):
            return self.take_from_delay(x, TAKEN_JUMP)
        if isinstance(x, JumpImmIR):     # a jump on an event keeps its three lines too
            return max(0, x.overhead + 3 - x.real_wait_time)
        return max(0, x.overhead - x.real_wait_time)

    def pay(self, timed):
        for i in range(1, len(timed)):
            jump = timed[i]
            back = is_back(jump, self.backs)
            if not back and not isinstance(jump, (IRJumpInside, IRLoop)):
                continue
            k = i - 1
            while k >= 0 and is_end(timed[k], self.ends):
                k -= 1
            if k < 0:
                continue
            last = timed[k]
            # a register loop ending the path leaves its three lines to the jump
            loop_end = isinstance(last, IRLoop)
            rest = max(0, last.overhead + 3 - last.real_wait_time) if loop_end else self.deficit(last)
            for j in ([] if loop_end else range(k - 1, -1, -1)):
                if rest <= 0:
                    break
                y = timed[j]
                if self.passes(y):
                    continue
                if written_delay(y):
                    rest = self.take_from_delay(y, rest)
                    continue
                if not isinstance(y, FixIR) or isinstance(y, LoadDDRIR) or is_back(y, self.backs):
                    break
                wait = isinstance(y, IRWait)
                slack = y.real_wait_time - (0 if wait else y.overhead)
                if slack > 0:
                    take = min(slack, rest)
                    y.real_wait_time -= take
                    rest -= take
                if not wait:
                    break
            # what an instruction that acts cannot give refuses the program;
            # what the others cannot give lengthens every path of the chain
            acts = isinstance(last, FixIR) and not written_delay(last) and not self.passes(last)
            if isinstance(jump, IRJumpInside):
                self.exits.append((jump, last, 0 if acts else rest))
            if rest > 0 and back:
                self.pending.append([jump.target, rest])
            elif rest > 0 and acts and self.unpaid is None:
                self.unpaid = (last, jump, rest)

    def lengthen(self, x, by):
        if written_delay(x):
            left = self.count_of(x)
            for item in self.shortened:
                if item[0] is x:
                    item[1] = left + by
                    break
            else:
                self.shortened.append([x, left + by])
            return
        x.real_wait_time = max(x.real_wait_time, x.overhead) + by

    def even_paths(self, top):
        """Where a register loop ends a branch that leaves by a jump, every other
        path of the chain is made as long."""
        if not any(e[2] > 0 for e in self.exits):
            return
        lists = [(top, None)] + [(ir.ir_sub, ir) for ir in top if isinstance(ir, UnfixIR)]

        def landing(jump):
            for lst, head in lists:
                for i, x in enumerate(lst):
                    if is_mark(x) and x.tag is jump.tag:
                        a, b = i, i
                        while a > 0 and is_mark(lst[a - 1]):
                            a -= 1
                        while b < len(lst) and is_mark(lst[b]):
                            b += 1
                        return (lst[a - 1] if a > 0 else head), (lst[b] if b < len(lst) else None)
            return None

        def exit_of(x):
            return next((e for e in self.exits if e[0] is x), None)

        runs = []
        for e in self.exits:
            root, land = e, landing(e[0])
            for _ in range(len(self.exits)):
                if land is None:
                    break
                nxt = exit_of(land[1]) if land[1] is not None else None
                if nxt is None or nxt is root:
                    break
                root, land = nxt, landing(nxt[0])
            if land is None or land[0] is None:
                continue
            runs.append((e, land[0]))
        seen = []
        for _, before in runs:
            if any(before is b for b in seen):
                continue
            seen.append(before)
            most = max([m[2] for m, b in runs if b is before] + [0])
            if most <= 0:
                continue
            for m, b in runs:
                if b is before and most > m[2]:
                    self.lengthen(m[1], most - m[2])
            if not is_mark(before) and not isinstance(before, IRJumpInside):
                self.lengthen(before, most)

    def refuse_unpaid(self, kernel):
        """The first jump no instruction could pay, refused at the statement before it."""
        if self.unpaid is None or kernel is None:
            return
        last, jump, missing = self.unpaid
        line = getattr(jump, "line", None)
        at = f" (line {line})" if type(line) is int and line else ""
        msg = (f"Instructions can not arrange: {type(jump).__name__}{at} does not fit, "
               f"{missing} cycle{'' if missing == 1 else 's'} missing")
        kernel.with_error([[msg, None, last, jump, TimingError, "0x1000"]])

    def lengthen_before(self, lst, owner, target, rest):
        for i, y in enumerate(lst):
            if y is not target:
                continue
            x = lst[i - 1] if i > 0 else owner
            if x is not None and not isinstance(x, PreIR) and not is_mark(x):
                self.lengthen(x, rest)
            return True
        return False

    def finish(self, top):
        self.even_paths(top)
        for target, rest in self.pending:
            if not self.lengthen_before(top, None, target, rest):
                for ir in top:
                    if isinstance(ir, UnfixIR):
                        self.lengthen_before(ir.ir_sub, ir, target, rest)
        if not self.shortened:
            return
        lists = [top] + [ir.ir_sub for ir in top if isinstance(ir, UnfixIR)]
        for lst in lists:
            for i, y in enumerate(lst):
                for old, count in self.shortened:
                    if y is old:
                        d = IRDelay(count * old.kernel.compile_params["base_clock"])
                        d.kernel, d.line, d.written = old.kernel, old.line, True
                        lst[i] = d
                        break


def order_process(ir_list, heads=None, ends=None, backs=None, payment=None):
    check_list(ir_list)
    alone = payment is None
    heads = loop_heads(ir_list) if heads is None else heads
    ends = end_marks(ir_list) if ends is None else ends
    backs = back_jumps(ir_list) if backs is None else backs
    payment = JumpPayment(ends, backs) if alone else payment
    # a loop's landing mark takes no time: timed past, padded with nothing
    timed = [ir for ir in ir_list if not is_head(ir, heads)]
    for ir in ir_list:
        if is_head(ir, heads):
            ir.real_wait_time = ir.overhead
    for i in range(len(timed)):
        ir = timed[i]
        if isinstance(ir, UnfixIR) or i == 0 or isinstance(ir, PreIR):
            continue
        if i == len(timed) - 1:
            ir.real_wait_time = ir.wait_time
        pre = timed[i - 1]
        jump = None
        if is_end(pre, ends) and is_end(ir, ends):
            # an inner if's end mark before the outer one's takes no time
            pre.real_wait_time = pre.overhead
            continue
        if is_back(ir, backs):
            # an endless loop's back jump is taken on every pass
            pre.real_wait_time = pre.wait_time - TAKEN_JUMP
            continue
        if is_mark(ir) and not is_mark(pre) and not isinstance(pre, IRJumpInside):
            jump = jump_after_marks(timed, i)
        if jump is None:
            calculate_real_wait_time(i, timed)
        else:
            # a branch's last instruction pays the jump that leaves it after the marks
            pre.real_wait_time = pre.wait_time - cost(jump)
    if len(timed) == 1:
        timed[0].real_wait_time = timed[0].wait_time
    payment.pay(timed)
    room_after_jumps(ir_list)
    if alone:
        payment.finish(ir_list)
    return ir_list


def register_of(ir, field):
    number = getattr(ir, field, None)
    return number if type(number) is int and -2**63 <= number < 2**63 else None


def access(ir):
    """What an overlap instruction acts on: {thing: "r" or "w"}, a register as
    ("reg", number or None for any); "jump" for a jump, None for everything."""
    if is_jump(ir):
        return "jump"
    if isinstance(ir, (IRJmov, IRNlw)):
        return {("reg", register_of(ir, "idx")): "w"}
    if isinstance(ir, IRNsw):
        return {("reg", register_of(ir, "idx")): "r"}
    if isinstance(ir, IRLoadEvent):
        return {("reg", register_of(ir, "reg_idx")): "w", "events": "r"}
    if isinstance(ir, IRClearEvent):
        return {"events": "w"}
    if isinstance(ir, (IRFrameAdd, IRFrameRst)):
        return {"frames": "w"}
    if isinstance(ir, (IRLoadDDRImm, IRWaitDDR)):
        return {"ddr": "w"}
    return None


def order_matters(a, b):
    if a is None or b is None:
        return True
    for x, use in a.items():
        for y, other in b.items():
            if "w" not in (use, other):
                continue
            if x == y or (isinstance(x, tuple) and isinstance(y, tuple) and None in (x[1], y[1])):
                return True
    return False


def run_order(waits, accesses):
    """The run's positions in their new order: the longest waits first, but
    equals and dependent pairs as written, and nothing across a jump."""
    order, placed, start, n = [], set(), 0, len(waits)
    while start < n:
        end = start
        while end < n and accesses[end] != "jump":
            end += 1
        for _ in range(start, end):
            best = None
            for i in range(start, end):
                if i in placed or any(k not in placed and order_matters(accesses[k], accesses[i])
                                      for k in range(start, i)):
                    continue
                if best is None or not waits[best] >= waits[i]:
                    best = i
            placed.add(best)
            order.append(best)
        if end < n:
            placed.add(end)
            order.append(end)
        start = end + 1
    return order


def set_kernel(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        result = func(*args, **kwargs)
        source = args[1] if len(args) > 1 else args[0]
        for ir in result:
            if isinstance(ir, UnfixIR):
                for sub in ir.ir_sub:
                    if isinstance(sub, (IRNop, IRDelay)):
                        sub.kernel = source.kernel
            if isinstance(ir, (IRNop, IRDelay)):
                ir.kernel = source.kernel
        return result
    return wrapper


def nops(ir, n, line=True):
    out = []
    for _ in range(n):
        nop = IRNop()
        if line:
            nop.line = ir.line
        out.append(nop)
    return out


def delay(ir, g):
    if g - 5 > 4294967295:
        raise ValueError(f"{whose(ir)}the delay of {g - 5} cycles{WITI_RANGE}")
    d = IRDelay((g - 5) * ir.kernel.compile_params["base_clock"])
    d.line = ir.line
    return [d] + nops(ir, 3)


class TimingRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        check_list(ir_list)
        ir_list = ir_list[:]
        self.order_overlap(ir_list)
        heads = loop_heads(ir_list)
        ends = end_marks(ir_list)
        backs = back_jumps(ir_list)
        payment = JumpPayment(ends, backs)
        order_process(ir_list, heads, ends, backs, payment)
        for ir in ir_list:
            if isinstance(ir, UnfixIR):
                order_process(ir.ir_sub, heads, ends, backs, payment)
                timed = [x for x in ir.ir_sub if not is_head(x, heads)]
                if timed:
                    first = timed[0]
                    jump = jump_after_marks(timed, 0) if is_mark(first) else None
                    if jump is not None:
                        ir.real_wait_time = ir.wait_time - cost(jump)
                    else:
                        ir.real_wait_time = ir.wait_time - (
                            first.wait_time if isinstance(first, OverlapIR) else first.overhead)
        payment.finish(ir_list)
        payment.refuse_unpaid(kwargs.get("kernel"))
        return self.insert_ir(ir_list)

    def insert_ir(self, ir_list_ordered):
        out = []
        for ir in ir_list_ordered:
            if isinstance(ir, PreIR):
                out += self.append_preir(ir)
            elif isinstance(ir, UnfixIR):
                out += self.append_unfixir(ir)
            elif isinstance(ir, OverlapIR):
                out += self.append_overlapir(ir)
            elif isinstance(ir, FixIR):
                out += self.append_fixir(ir)
            elif isinstance(ir, ReconstitutionIR):
                out += self.append_reconstitutionir(ir)
            elif isinstance(ir, FakeIR):
                out += self.append_fakeir(ir)
        return out

    @set_kernel
    def append_preir(self, ir):
        n = ir.wait_time - ir.overhead
        out = [ir]
        if n > 0 and not isinstance(ir, IREnvelope):
            out += nops(ir, n)
        return out

    @set_kernel
    def append_overlapir(self, ir):
        g = ir.real_wait_time - ir.overhead
        return [ir] + (nops(ir, g) if g > 0 else [])

    @set_kernel
    def append_fixir(self, ir):
        g = ir.real_wait_time - ir.overhead
        if isinstance(ir, LoadDDRIR):
            return [ir, IRWaitDDR()] + nops(ir, 3, line=False)
        if isinstance(ir, IRDelay) and getattr(ir, "written", False):
            return [ir]     # a delay the kernel wrote is all its own time
        if g > 5:
            return [ir] + delay(ir, g)
        return [ir] + nops(ir, g)

    @set_kernel
    def append_fakeir(self, ir):
        g = ir.real_wait_time - ir.overhead
        if isinstance(ir, LoadDDRIR):
            return [ir, IRWaitDDR()] + nops(ir, 3, line=False)
        if g >= 5:
            return [ir] + delay(ir, g)
        return [ir] + nops(ir, g)

    @set_kernel
    def append_unfixir(self, ir):
        g = ir.real_wait_time - ir.overhead
        block = []
        for sub in ir.ir_sub:
            if isinstance(sub, PreIR):
                block += self.append_preir(sub)
            elif isinstance(sub, FixIR):
                block += self.append_fixir(sub)
            elif isinstance(sub, OverlapIR):
                block += self.append_overlapir(sub)
            elif isinstance(sub, ReconstitutionIR):
                block += self.append_reconstitutionir(sub)
            elif isinstance(sub, FakeIR):
                block += self.append_fakeir(sub)
        ir.ir_sub = block
        out = [ir] + nops(ir, ir.overhead - ir.irhead)
        return out + (delay(ir, g) if g > 5 else nops(ir, g))

    @set_kernel
    def append_reconstitutionir(self, ir):
        ir.real_wait_time - ir.overhead
        return ""

    def order_overlap(self, ir_list_ordered):
        for ir in ir_list_ordered:
            if isinstance(ir, UnfixIR):
                block = ir.ir_sub
                for run in acq_olp_index(block):
                    items = [block[p] for p in run]
                    waits = [ir.wait_time for ir in items]
                    order = run_order(waits, [access(ir) for ir in items])
                    for p, k in zip(run, order):
                        block[p] = items[k]
        return ir_list_ordered


class Conveyor:
    def __init__(self, kernel):
        self.kernel = kernel

    @classmethod
    def with_kernel(cls, kernel):
        return cls(kernel).run()

    def run(self):
        kernel = self.kernel
        ir_list = copy.copy(kernel.instruction_list)
        rules = [cls() for cls in kernel.pass_params.get("rules", [])]
        for rule in rules:
            ir_list = rule.order_ins(ir_list, **kernel.compile_params, kernel=kernel)
        errors = []
        for checker in [cls() for cls in kernel.pass_params["checkers"]]:
            ir_list, found = checker.check_ir(ir_list)
            errors.extend(found)
        kernel.with_error(errors)
        for optimizer in [cls() for cls in kernel.pass_params["optimizers"]]:
            ir_list = optimizer.optimize_ir(ir_list)
        translator = kernel.pass_params["translate"]()
        return translator.translate_ir(ir_list, **kernel.compile_params, kernel=kernel)


RULE_NAMES = ["SelectJumpTypeRule", "EnvelopeRule", "PreConfigRule", "WitiRule", "WtgAlign", "BranchRule",
              "PlayDDRRule", "TimingRule", "AddJumpRule"]
OURS = [getattr(_rules, n) for n in RULE_NAMES]
PURE = [globals()[n] for n in RULE_NAMES]

# What the rules read of a kernel; its translator returns the list it is given.
class Translator:
    def translate_ir(self, ir_list, **kwargs):
        return ir_list


class Kernel:
    def __init__(self, name, rules):
        self.name = name
        self.compile_params = {"trig_align_time": 8, "ddr_play_bwidth": 3, "envelope_type": None,
                               "da_srate": 8e9, "ad_srate": 8e9, "base_clock": 4e-9,
                               "target_chnl_type": "da", "intra_enable": False}
        self.pass_params = {"rules": rules, "checkers": [], "optimizers": [], "translate": Translator}
        self.instr_target_map = {}
        self.instruction_list = []
        self.refused = []

    def with_error(self, errors):
        """The rules' refusals kept as (message, line) rather than raised."""
        self.refused += [(e[0], e[2].line) for e in errors]


def signature(irs):
    """What the schedule says of every instruction, blocks included."""
    out = []
    for ir in irs:
        row = [type(ir).__name__, ir.real_wait_time, ir.line, getattr(ir.kernel, "name", None), ir.wait_time,
               ir.overhead]
        for field in ("intra_enable", "envelope_slice", "b_width", "mode", "width"):
            row.append(getattr(ir, field, None))
        if isinstance(ir, IREnvelope):   # its samples, padded as the rule pads them
            row.append((ir.envelope.dtype.str, ir.envelope.tolist()))
        if isinstance(ir, UnfixIR):
            row.append(signature(ir.ir_sub))
        out.append(row)
    return out


def run_rules(rules, kernel, upto=None):
    irs = list(kernel.instruction_list)
    for cls in rules[:upto]:
        irs = cls().order_ins(irs, kernel=kernel, **kernel.compile_params)
    return irs
