"""The default optimizers and translators written in plain Python, with the
kernel the pipeline reads and random programs as the front-end lays them out:
the reference of the pipeline's differential tests and of
bench/bench_pipeline.py. The rules' twins come from reference/rules.py, the
checkers' from reference/checkers.py."""
import copy
import math

import numpy as np

from tarvok.zelvo._ir import (FixIR, IRArbWaveform, IRDelay, IRDemodule, IREnvelope, IRFreqlist, IRLoadDDRImm,
                              IRJumpConditional, IRJumpImmNormal, IRJumpInside, IRLoop, IRNop, IRPlaceholder,
                              IRPlaycImm, IRPlayImm, IRWait, IRWaitTrig, IRWaveform, JumpImmIR, LoadDDRIR, OverlapIR,
                              PreIR, UnfixIR)

from . import checkers, rules

def exact_list(value, name="ir_list"):
    if type(value) is not list:
        raise TypeError(f"Argument '{name}' has incorrect type (expected list, got {type(value).__name__})")


# ---- optimizers ------------------------------------------------------------------

class TwinJumpImmOptimizer:
    def optimize_ir(self, ir_list):
        exact_list(ir_list)
        return copy.copy(ir_list)


class TwinPlyiAmpOptimizer:
    def optimize_ir(self, ir_list):
        exact_list(ir_list)
        plays = (IRPlayImm, IRPlaycImm)
        for ir in ir_list:
            if isinstance(ir, plays):
                ir.amp = round(ir.amp)
            elif isinstance(ir, UnfixIR):
                for sub in ir.ir_sub:
                    if isinstance(sub, plays):
                        sub.amp = round(sub.amp)
        return ir_list


class DDRState:
    """The waits since the last DDR play or trigger wait ((wait position,
    times) pairs, their seconds added in order), whether a trigger wait ran
    with no DDR play since, and the first run-time if whose branches left
    different states."""

    def __init__(self, terms=(), total=0.0, trig=False, conflict=None, why=0):
        self.terms, self.total, self.trig, self.conflict, self.why = tuple(terms), total, trig, conflict, why

    def copy(self):
        return DDRState(self.terms, self.total, self.trig, self.conflict, self.why)

    def same_time(self, o):
        return self.trig == o.trig and bool(self.terms) == bool(o.terms) and self.total == o.total

    def __eq__(self, o):
        return (self.terms, self.trig, self.conflict, self.why) == (o.terms, o.trig, o.conflict, o.why) \
            and self.same_time(o)


def ddr_seconds(width):
    try:
        return math.nan if isinstance(width, (str, bytes)) else float(width)
    except Exception:
        return math.nan


ENDLESS = math.inf   # the passes of a while True loop


def ddr_structure(seq, roles):
    """The run-time ifs {jump: (jump over the if branch, its landing, end
    landing)} and register and endless loops {landing: (back jump, passes)}
    of `seq`."""
    landings, at = {}, {}
    for i, ir in enumerate(seq):
        if roles[i] == "landing":
            landings.setdefault(ir.tag if isinstance(ir.tag, str) else "", []).append(i)
            at.setdefault(id(ir), i)

    def after(tag, i):
        if not isinstance(tag, str) or not tag:
            return None
        return next((p for p in landings.get(tag, []) if p > i), None)

    ifs, loops = {}, {}
    for i, ir in enumerate(seq):
        if roles[i] == "jump":
            land = after(ir.tag, i)
            over = None if land is None else next((j for j in range(land - 1, i, -1) if roles[j] == "over"), None)
            end = None if over is None else after(seq[over].tag, land)
            if end is not None:
                ifs[i] = (over, land, end)
        elif roles[i] in ("back", "endless"):
            p = at.get(id(ir.target))
            count = ENDLESS if roles[i] == "endless" else ir.count
            if p is not None and p < i and p not in loops and (count is ENDLESS or isinstance(count, int) and 0 < count < 2 ** 64):
                loops[p] = (i, count)
    return ifs, loops


class DDRTime:
    """Walks a DDR program as the sequencer runs it: both branches of each
    run-time if, the passes of each register loop. For each play: the state
    it first ran in, another pass's state when that needs another delay or
    mark, and an if whose branches left it different states."""

    def __init__(self, seq, bits, roles):
        self.seq, self.bits = seq, bits
        self.width = [ddr_seconds(ir.width) if b & 1 else 0.0 for ir, b in zip(seq, bits)]
        self.ifs, self.loops = ddr_structure(seq, roles)
        self.first, self.other, self.loop_of, self.conflict, self.joins = {}, {}, {}, {}, {}
        self.lost_mark, self.open_loops = None, []
        s = self.range(0, len(seq), DDRState())
        self.lose_mark(s)

    def total(self, terms):
        out = 0.0
        for n, (w, m) in enumerate(terms):
            t = self.width[w] * float(m)
            out = t if n == 0 else out + t
        return out

    def lose_mark(self, s):
        if s.conflict is not None and s.why & 2 and self.lost_mark is None:
            self.lost_mark = s.conflict

    def range(self, i, stop, s):
        while i < stop:
            if i in self.ifs and self.ifs[i][2] < stop:
                s = self.branch(i, s)
                i = self.ifs[i][2] + 1
            elif i in self.loops and self.loops[i][0] < stop:
                s = self.loop(i, s)
                i = self.loops[i][0] + 1
            else:
                s = self.step(i, s)
                i += 1
        return s

    def step(self, i, s):
        b = self.bits[i]
        if b & 1:
            s = DDRState(s.terms + ((i, 1),), self.width[i] if not s.terms else s.total + self.width[i], s.trig,
                         s.conflict, s.why)
        if b & 2:
            if s.conflict is not None:
                self.conflict.setdefault(i, s.conflict)
            if i not in self.first:
                self.first[i] = s
            elif i not in self.other and not self.first[i].same_time(s):
                self.other[i] = s
                self.loop_of[i] = self.open_loops[-1] if self.open_loops else None
            s = DDRState()
        if b & 4:
            self.lose_mark(s)
            s = DDRState(trig=True)
        return s

    def branch(self, i, s):
        over, land, end = self.ifs[i]
        left_else = self.range(i + 1, over, s.copy())
        left_if = self.range(land + 1, end, s.copy())
        out = left_else.copy()
        if not left_else.same_time(left_if):
            self.joins.setdefault(i, (left_else, left_if))
            if out.conflict is None:
                out.conflict = i
                out.why = (2 if left_else.trig != left_if.trig else 0) | \
                    (1 if bool(left_else.terms) != bool(left_if.terms) or left_else.total != left_if.total else 0)
        elif out.conflict is None and left_if.conflict is not None:
            out.conflict, out.why = left_if.conflict, left_if.why
        return out

    def stays(self, i, stop):
        """An endless loop at the top level of [i, stop): the pass never ends."""
        while i < stop:
            if i in self.ifs and self.ifs[i][2] < stop:
                i = self.ifs[i][2]
            elif i in self.loops and self.loops[i][0] < stop:
                if self.loops[i][1] is ENDLESS:
                    return True
                i = self.loops[i][0]
            i += 1
        return False

    def loop(self, i, s):
        end, count = self.loops[i]
        self.open_loops.append(i)
        plays = any(self.bits[j] & 6 for j in range(i + 1, end))
        if count is ENDLESS and (not plays or self.stays(i + 1, end)):
            s = self.range(i + 1, end, s)
        elif not plays:
            body = self.range(i + 1, end, DDRState(trig=s.trig))
            terms = s.terms + tuple((w, min(m * count, 2 ** 64 - 1)) for w, m in body.terms)
            s = DDRState(terms, self.total(terms), s.trig, s.conflict if s.conflict is not None else body.conflict,
                         s.why if s.conflict is not None else body.why)
        else:
            first = None
            for _ in range(min(count, 4)):
                entry = s
                s = self.range(i + 1, end, s)
                first = s if first is None else first
                if s == entry:
                    break
            if count is ENDLESS:   # what follows runs never: timed from the first pass
                s = first
        self.open_loops.pop()
        return s

    def delay(self, terms):
        out = None
        for w, m in terms:
            width = self.seq[w].width
            width = width if m == 1 else width * m
            out = width if out is None else out + width
        return out


class TwinPlayDDROptimizer:
    def __init__(self):
        self.enable = False

    def optimize_ir(self, ir_list, **kwargs):
        # the program as it runs: top-level trigger waits and conditional jumps
        # followed by their blocks; `home` is where a kept item goes
        seq, bits, roles, home, kept = [], [], [], [], []

        def add(ir, to, trig=False):
            seq.append(ir)
            home.append(to)
            if trig:
                bits.append(4), roles.append(None), kept.append(False)
                return
            bits.append((1 if isinstance(ir, IRWait) else 0) | (2 if isinstance(ir, LoadDDRIR) else 0))
            roles.append("over" if isinstance(ir, IRJumpInside) else "landing" if isinstance(ir, IRPlaceholder)
                         else "back" if isinstance(ir, IRLoop) else "endless" if isinstance(ir, IRJumpImmNormal)
                         else None)
            kept.append(not isinstance(ir, (IRWait, IRDelay)))

        jumps = []
        for ir in ir_list:
            if isinstance(ir, IRWaitTrig):
                add(ir, None, trig=True)
                for sub in ir.ir_sub:
                    add(sub, None)
            elif isinstance(ir, IRJumpConditional):
                at = len(seq)
                add(ir, None)
                roles[at] = "jump"
                jumps.append(at)
                for sub in ir.ir_sub:
                    add(sub, at)
            else:
                add(ir, None)
        time = DDRTime(seq, bits, roles) if any(b & 2 for b in bits) else None
        met = False
        for i, ir in enumerate(seq):
            if not bits[i] & 2:
                continue
            met = met or kept[i]
            at = time.first.get(i)
            if at is None:  # between a jump over an if branch and its landing: not run
                continue
            # the rule marks the first play of a trigger wait's block; one
            # first after a trigger on its path through an if is marked here
            mark = 1 if at.trig and home[i] is not None else 0
            if at.terms:
                ir.wave_delay = time.delay(at.terms)
            if at.terms or mark:
                ir.mode = ir.mode | (2 if at.terms else 0) | mark
        if met:
            self.enable = True
        if self.enable:
            for at in jumps:
                seq[at].ir_sub = [x for x, k, h in zip(seq, kept, home) if k and h == at]
            return [x for x, k, h in zip(seq, kept, home) if k and h is None]
        if not isinstance(ir_list, list):
            raise TypeError(f"Expected list, got {type(ir_list).__name__}")
        return ir_list


# ---- flattening ---------------------------------------------------------------------

def count_nops(start_index, ir_list):
    count = 1
    for i in range(100):
        pos = start_index + i + 1
        if pos >= len(ir_list):
            return count
        x = ir_list[pos]
        if isinstance(x, IRNop):
            count += 1
        if isinstance(x, IRDelay):
            return x.wait_time + 5 + count
    return count


def ir_calculate_time(index, ir_list):
    if index >= len(ir_list) - 1:
        raise IndexError("Index out of bounds")
    current = ir_list[index]
    if isinstance(current, FixIR) or (isinstance(current, UnfixIR) and not (isinstance(current, PreIR)
                                                                           and not isinstance(current, IRNop))):
        nxt = ir_list[index + 1]
        return nxt.wait_time if isinstance(nxt, IRDelay) else count_nops(index, ir_list)
    if (isinstance(current, PreIR) and not isinstance(current, IRNop)) or isinstance(current, OverlapIR):
        return count_nops(index, ir_list)
    return 0


def unfold(ir_list):
    """The flat program and the landing tags that map to a position without
    being borne there."""
    exact_list(ir_list)
    seq, i, n = [], 0, len(ir_list)
    while i < n:
        ir = ir_list[i]
        if isinstance(ir, UnfixIR):
            seq.append(ir)
            ir_calculate_time(i, ir_list)
            i += 1
            # the head's padding: its run of nops and delays
            while i < n and not isinstance(ir_list[i], (UnfixIR, JumpImmIR)) and isinstance(ir_list[i],
                                                                                            (IRNop, IRDelay)):
                seq.append(ir_list[i])
                i += 1
            seq.extend(x for x in ir.ir_sub if not isinstance(x, IRWait))
            continue
        if not isinstance(ir, IRWait):
            seq.append(ir)
        i += 1
    flat, moves, pending = [], [], []
    for x in seq:
        if isinstance(x, IRPlaceholder):
            pending.append(x)
            continue
        flat.append(x)
        keeps_own = isinstance(x, (IRJumpConditional, IRJumpInside))
        for k, p in enumerate(pending):
            moves.append((p, len(flat) - 1, not keeps_own and k == len(pending) - 1))
        pending = []
    moves += [(p, len(flat), False) for p in pending]
    aliases = []
    for p, pos, rename in moves:
        if rename:
            flat[pos].tag = p.tag
        else:
            aliases.append((p.tag, pos))
    return flat, aliases


def unfold_ir(ir_list):
    return unfold(ir_list)[0]


# ---- translators --------------------------------------------------------------------

class TwinNormalTranslator:
    @staticmethod
    def get_longest_len(ir_list):
        return max(len(ins) for ins in ir_list)

    def gen_program(self, ir_list, kernel):
        exact_list(ir_list)
        flat, aliases = unfold(copy.copy(ir_list))
        positions, a = {}, 0
        for pos, ir in enumerate(flat):
            while a < len(aliases) and aliases[a][1] == pos:
                positions[aliases[a][0]] = pos
                a += 1
            positions[ir.tag] = pos
        for tag, pos in aliases[a:]:
            positions[tag] = pos
        # a jump out of an else-branch landing on another lands where that one lands, unless
        # the three cycles after that one's line run more than nops
        def passable(at):
            return (0 <= at and at + 3 < len(flat) and isinstance(flat[at], IRJumpInside)
                    and all(isinstance(x, IRNop) for x in flat[at + 1:at + 4]))

        for pos, ir in enumerate(flat):
            if not isinstance(ir, IRJumpInside) and isinstance(ir, JumpImmIR):
                self.refuse_unplaced_target(ir, positions)
            if isinstance(ir, IRJumpInside) and ir.tag in positions:
                land = first = positions[ir.tag]
                for _ in range(len(flat)):
                    if not passable(land):
                        break
                    nxt = positions.get(flat[land].tag)
                    if nxt is None or not 0 <= nxt < len(flat) or nxt == land:
                        break
                    land = nxt
                if land != first:
                    positions[ir.tag] = land
        kernel.instr_target_map.update(positions)
        for ir in flat:
            ir.index_map = positions
        width = self.get_longest_len(flat) + 8
        return "\n".join(f"{ir: <{width}}# seq idx tag {pos}" for pos, ir in enumerate(flat))

    @staticmethod
    def refuse_unplaced_target(jump, positions):
        """A jump of a kernel whose target the program does not hold would print -1."""
        kernel = getattr(jump, "kernel", None)
        target = getattr(jump, "target", None)
        if kernel is None or not hasattr(target, "tag"):
            return
        try:
            if target.tag in positions:
                return
        except TypeError:
            return
        name = None
        for table in ("frame_symbol", "envelope_symbol", "var_symbol", "waveform_symbol", "freq_list_symbol",
                      "demodulation_symbol"):
            t = getattr(kernel, table, None)
            if type(t) is dict or isinstance(t, dict):
                name = name or next((k for k, v in t.items() if v is target and isinstance(k, str)), None)
        what = f"`{name}` ({type(target).__name__})" if name else f"{type(target).__name__} {target.tag!r}"
        raise ValueError(f"{rules.whose(jump)}the jump ({type(jump).__name__}) goes to {what}, which has no line in "
                         f"the program to land on (its line would print position -1): jump to an instruction the "
                         f"program holds")

    def get_envelope(self, ir_list):
        start, arrays, rest = 0, [], []
        for ir in ir_list:
            if isinstance(ir, IREnvelope):
                ir.envelop_slice = slice(start, start + len(ir), 1)
                arrays.append(rules.values(ir.envelope, ir))
                start += len(ir)
            else:
                rest.append(ir)
        return np.frombuffer(b"".join(bytes(a) for a in arrays)), rest

    @staticmethod
    def _take(ir_list, cls, field):
        value, rest = [], []
        for ir in ir_list:
            if isinstance(ir, cls):
                value = getattr(ir, field)
            else:
                rest.append(ir)
        return value, rest

    def get_waveform(self, ir_list):
        return self._take(ir_list, IRWaveform, "wave")

    def get_freqlist(self, ir_list):
        return self._take(ir_list, IRFreqlist, "freq_list")

    def get_demodulation(self, ir_list):
        return self._take(ir_list, IRDemodule, "wave")

    @staticmethod
    def refuse_ddr(ir_list):
        """DDR loads and plays need the DDR translator, which places their waveforms."""
        ddr = (LoadDDRIR, IRLoadDDRImm)
        for ir in ir_list:
            for x in [ir] + (list(ir.ir_sub) if isinstance(ir, UnfixIR) else []):
                if isinstance(x, ddr):
                    raise ValueError(f"{rules.whose(x)}NormalTranslator does not translate loads and plays from "
                                     f"DDR memory ({type(x).__name__}): a kernel that holds them needs "
                                     f"PlayDDRTranslator, kernel.pass_params[\"translate\"] = PlayDDRTranslator")

    def translate_ir(self, ir_list, **kwargs):
        exact_list(ir_list)
        kernel = kwargs.get("kernel")
        if kernel is None:
            raise RuntimeError("kernel is None")
        self.refuse_ddr(ir_list)
        envelopes, rest = self.get_envelope(ir_list)
        waveform, rest = self.get_waveform(rest)
        freqs, rest = self.get_freqlist(rest)
        demod, rest = self.get_demodulation(rest)
        return envelopes, waveform, freqs, demod, self.gen_program(rest, kernel)


class TwinPlayDDRTranslator(TwinNormalTranslator):
    @staticmethod
    def get_arb(ir_list, b_width):
        offset, names, rest = 0, [], []
        for ir in ir_list:
            if isinstance(ir, IRArbWaveform):
                ir.offset = offset
                offset += ir.waveform.size * b_width
                names.append(ir.name)
            else:
                rest.append(ir)
        return names, rest

    def translate_ir(self, ir_list, **kwargs):
        exact_list(ir_list)
        kernel = kwargs.get("kernel")
        if kernel is None:
            raise RuntimeError("kernel is None")
        names, rest = self.get_arb(ir_list, kwargs.get("ddr_play_bwidth", 2))
        return names, self.gen_program(rest, kernel)


# ---- the pipeline -----------------------------------------------------------------

DEFAULT_PARAMS = {"trig_align_time": 0, "ddr_play_bwidth": 2, "envelope_type": None, "da_srate": 8e9,
                  "ad_srate": 8e9, "base_clock": 4e-9, "target_chnl_type": "da", "intra_enable": False}


class PipelineKernel:
    """What the pipeline reads of a kernel: its instruction list, parameters,
    jump-target map and the raising of the first checker record (with the
    front-end's error text, without its source line)."""

    def __init__(self, pass_params, **params):
        self.instruction_list = []
        self.compile_params = dict(DEFAULT_PARAMS, **params)
        self.pass_params = pass_params
        self.instr_target_map = {}
        self.records = None  # what the checkers reported

    def with_error(self, error):
        if type(error) is not list:
            raise TypeError("with_error takes a list")
        self.records = error
        if error:
            e = error[0]
            raise e[4]("[error " + str(e[5]) + "]-" + e[4].__name__ + " " + str(e[0]))


def twin_conveyor(kernel):
    """The pass pipeline in pure Python."""
    return rules.Conveyor.with_kernel(kernel)


# ---- programs as the front-end lays them out -----------------------------------------

class ProgramBuilder:
    """Builds a kernel's flat instruction list statement by statement, as the
    front-end does: every instruction with its kernel and source line, landing
    placeholders bearing the tags of their jumps. Tags are numbered, so two
    builds from one seed give equal programs."""

    def __init__(self, kernel, rng, ddr=False):
        import tarvok.zelvo._ir as ir
        self.ir, self.k, self.rng, self.out = ir, kernel, rng, []
        self.count, self.line = 0, 1
        r = rng
        self.envelopes = [self.add(ir.IREnvelope,
                                   np.linspace(0.05, r.choice([0.5, 1.0]), r.choice([64, 100, 256, 320])))
                          for _ in range(r.randint(1, 3))]
        if r.random() < 0.3:   # an I/Q envelope, its halves of one length
            n = r.choice([50, 64, 100])
            self.envelopes.append(self.add(ir.IREnvelope, np.linspace(0.05, 0.5, n), np.linspace(-0.5, 0.5, n)))
        for i in range(r.randint(1, 3)):
            self.add(ir.IRFrame, r.choice([1e8, 2.5e8, 4e9]), 0.0, i)
        if r.random() < 0.5:
            self.add(ir.IRProt, [1e8], complex(r.choice([0.5, 1.0]), 0.25))
            self.add(ir.IRPth, [1e8], 0.25)
        if r.random() < 0.5:
            self.add(ir.IRWaveform, np.zeros((2, 16)), kernel=False)
            self.add(ir.IRFreqlist, [1e8, 2e8], kernel=False)
            self.add(ir.IRDemodule, np.ones(16), kernel=False)
        self.add(ir.IRMov, 1, 0, kernel=False)
        self.arb = [self.add(ir.IRArbWaveform, f"arb{i}", np.zeros(r.choice([32, 100]))) for i in range(2)] \
            if ddr else []
        self.ddr = ddr

    def add(self, cls, *args, kernel=True, tag=None):
        ins = cls(*args, kernel=self.k) if kernel else cls(*args)
        self.count += 1
        ins.tag = tag or f"{self.count:010x}"
        ins.line = self.line
        self.out.append(ins)
        return ins

    def play(self):
        """An immediate play, an I/Q one of an I/Q envelope as the library makes it."""
        env = self.rng.choice(self.envelopes)
        cls = self.ir.IRPlaycImm if env.envelope_type == "complex" else self.ir.IRPlayImm
        self.add(cls, 0, env, self.rng.choice([0.5, 0.25, 1.0]), 0, 1e8, 0.0)

    def statement(self, depth=0):
        ir, r = self.ir, self.rng
        self.line += 1
        kind = r.choices(["play", "wait", "capture", "frame", "if", "loop", "ddr", "reg"],
                         [6, 3, 2, 2, 2 if depth < 2 else 0, 1 if depth < 1 else 0, 3 if self.ddr else 0, 1])[0]
        if kind == "play":
            self.play()
        elif kind == "wait":
            self.add(ir.IRWait, r.choice([4e-9, 1e-7, 4e-7, 1e-6]))
        elif kind == "capture":
            self.add(ir.IRCapture, [1e8], r.choice([1.6e-8, 6.4e-8, 1e-6]), 0.0, 1.6e-8)
            self.add(ir.IRJmov, 2)
        elif kind == "frame":
            if r.random() < 0.5:
                self.add(ir.IRWait, 4e-7)  # a frame reset must follow a wait
                self.add(ir.IRFrameRst)
            else:
                self.add(ir.IRFrameAdd, [0], 1e6, 0.5)
        elif kind == "reg":
            self.add(r.choice([ir.IRNsw, ir.IRNlw]), 2)
        elif kind == "ddr":
            wave = r.choice(self.arb)
            if r.random() < 0.3:
                self.add(ir.IRLoadDDRImm, wave)
            self.add(ir.IRPlayDDRImm, wave)
        elif kind == "if":
            # if r == v: <if part> else: <else part>
            jump = self.add(ir.IRJumpConditional, 2, 1, 2)
            for _ in range(r.randint(0, 2)):
                self.statement(depth + 1)
            inside = self.add(ir.IRJumpInside, kernel=False)
            self.add(ir.IRPlaceholder, kernel=False, tag=jump.tag)
            for _ in range(r.randint(1, 2)):
                self.statement(depth + 1)
            self.add(ir.IRPlaceholder, kernel=False, tag=inside.tag)
        else:
            # while True: <body>
            top = self.add(ir.IRPlaceholder, kernel=False)
            for _ in range(r.randint(1, 3)):
                self.statement(depth + 1)
            self.add(ir.IRJumpImmNormal, top)

    def shot(self, statements):
        """One trigger wait and what follows it."""
        self.line += 1
        self.add(self.ir.IRWaitTrig)
        if self.ddr:
            self.line += 1
            self.add(self.ir.IRPlayDDRImm, self.rng.choice(self.arb))
        for _ in range(statements):
            self.statement()


def random_program(kernel, rng, shots=None, ddr=None):
    """A random kernel program: set-up, then trigger-wait shots."""
    ddr = rng.random() < 0.25 if ddr is None else ddr
    b = ProgramBuilder(kernel, rng, ddr)
    for _ in range(rng.randint(1, 4) if shots is None else shots):
        b.shot(rng.randint(0, 5))
    kernel.instruction_list = b.out
    return b.out


# ---- the default passes, by name ---------------------------------------------------

RULES = rules.RULE_NAMES
CHECKERS = checkers.DEFAULT
OPTIMIZERS = ["JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer"]


def default_passes(ours):
    if ours:
        from tarvok.zelvo import _checkers, _optimizations, _rules, _translate
        return {"rules": [getattr(_rules, n) for n in RULES],
                "checkers": [getattr(_checkers, n) for n in CHECKERS],
                "optimizers": [getattr(_optimizations, n) for n in OPTIMIZERS],
                "translate": _translate.NormalTranslator}
    return {"rules": rules.PURE, "checkers": [checkers.TWINS[n] for n in CHECKERS],
            "optimizers": [globals()["Twin" + n] for n in OPTIMIZERS], "translate": TwinNormalTranslator}
