// The time a DDR program keeps, over plain values: each DDR play carries the
// waits written since the DDR play (or trigger wait) that ran before it, and
// the trigger mark when it is the first DDR play after a trigger wait. The
// program is walked as the sequencer runs it: both branches of a run-time if
// from the same state, every pass of a register loop or an endless loop
// (until the passes repeat). A play that would need another delay or mark on
// another pass or path is reported, for one play instruction carries one of
// each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tvk::ddr_time {

// Item bits. kIf: a conditional jump whose else branch, jump over the if
// branch and landings were found (Item::inside, land, end); kLoop: the landing
// of a register loop or an endless loop (Item::end the loop's back jump,
// Item::count its passes, Item::endless for an endless loop).
enum Bits : std::uint8_t { kWait = 1, kPlay = 2, kTrig = 4, kIf = 8, kLoop = 16 };

inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Item {
    std::uint8_t bits = 0;
    double width = 0;            // a wait's seconds
    std::uint64_t count = 0;     // a loop's passes
    bool endless = false;        // kLoop: a loop without end, its passes the most there are
    std::size_t inside = kNone;  // kIf: the jump over the if branch
    std::size_t land = kNone;    // kIf: where the taken jump lands
    std::size_t end = kNone;     // kIf: the landing after the if branch; kLoop: the back jump
};

// A wait written `mult` times (a register loop of waits repeats it).
struct Term {
    std::size_t wait;
    std::uint64_t mult;
    bool operator==(const Term& o) const { return wait == o.wait && mult == o.mult; }
};

// Why the branches of an if left different states.
enum Why : std::uint8_t { kDelayDiffers = 1, kMarkDiffers = 2 };

struct State {
    std::vector<Term> terms;  // the waits since the last DDR play or trigger wait
    double sum = 0;           // their seconds, added in order
    bool trig = false;        // a trigger wait ran and no DDR play since
    std::size_t conflict = kNone;  // the if whose branches left different states
    std::uint8_t why = 0;
    bool same_time(const State& o) const {
        return trig == o.trig && terms.empty() == o.terms.empty() && sum == o.sum;
    }
    bool operator==(const State& o) const {
        return terms == o.terms && trig == o.trig && conflict == o.conflict && why == o.why && same_time(o);
    }
};

// What one play carries (the first time it runs) and what went wrong.
struct Play {
    bool seen = false;
    State at;                     // the state it first ran in
    bool differs = false;         // another pass needs another delay or mark
    State other;                  // the state of that pass
    std::size_t loop = kNone;     // the innermost loop around it, when it differs
    std::size_t conflict = kNone; // an if whose branches left it different states
    std::uint8_t why = 0;
};

// The states the two branches of an if left, when they differ.
struct Join {
    std::size_t at;
    State left_else, left_if;
};

struct Result {
    std::vector<Play> plays;        // by item position
    std::vector<Join> joins;        // the first of each if, in the order met
    std::size_t lost_mark = kNone;  // an if after which one path reaches a trigger wait or the end
                                    // without a DDR play to carry the earlier trigger's mark
};

class Walk {
public:
    explicit Walk(const std::vector<Item>& items) : items_(items) { result_.plays.resize(items.size()); }

    Result run() {
        State s;
        range(0, items_.size(), s);
        lose_mark(s);
        return std::move(result_);
    }

    // sum of the terms, added in order: what the delay's seconds are
    static double total(const std::vector<Item>& items, const std::vector<Term>& terms) {
        double sum = 0;
        for (std::size_t i = 0; i < terms.size(); ++i) {
            double t = items[terms[i].wait].width * static_cast<double>(terms[i].mult);
            sum = i == 0 ? t : sum + t;
        }
        return sum;
    }

private:
    const std::vector<Item>& items_;
    Result result_;
    std::vector<std::size_t> loops_;  // the loops being walked, innermost last
    std::unordered_map<std::size_t, std::vector<std::pair<State, State>>> walked_;  // by loop: entry, exit

    void lose_mark(const State& s) {
        if (s.conflict != kNone && (s.why & kMarkDiffers) && result_.lost_mark == kNone) result_.lost_mark = s.conflict;
    }

    // a structure that ends inside [.., stop) is walked as one; else its
    // items are plain
    void range(std::size_t from, std::size_t stop, State& s) {
        for (std::size_t i = from; i < stop; ++i) {
            const Item& it = items_[i];
            if ((it.bits & kIf) && it.end < stop) {
                branch(i, s);
                i = it.end;
                continue;
            }
            if ((it.bits & kLoop) && it.end < stop) {
                loop(i, s);
                i = it.end;
                continue;
            }
            step(i, s);
        }
    }

    void step(std::size_t i, State& s) {
        const Item& it = items_[i];
        if (it.bits & kWait) {
            s.sum = s.terms.empty() ? it.width : s.sum + it.width;
            s.terms.push_back({i, 1});
        }
        if (it.bits & kPlay) {
            meet(i, s);
            State fresh;
            s = fresh;
        }
        if (it.bits & kTrig) {
            lose_mark(s);
            State fresh;
            fresh.trig = true;
            s = fresh;
        }
    }

    void meet(std::size_t i, const State& s) {
        Play& p = result_.plays[i];
        if (s.conflict != kNone && p.conflict == kNone) {
            p.conflict = s.conflict;
            p.why = s.why;
        }
        if (!p.seen) {
            p.seen = true;
            p.at = s;
        } else if (!p.differs && !p.at.same_time(s)) {
            p.differs = true;
            p.other = s;
            p.loop = loops_.empty() ? kNone : loops_.back();
        }
    }

    // else branch (after the jump, up to the jump over the if branch) and if
    // branch (after its landing, up to the end landing), both from `s`
    void branch(std::size_t i, State& s) {
        const Item& it = items_[i];
        State taken = s;
        range(i + 1, it.inside, s);
        range(it.land + 1, it.end, taken);
        if (!s.same_time(taken)) {
            bool known = false;
            for (const Join& j : result_.joins) known = known || j.at == i;
            if (!known) result_.joins.push_back({i, s, taken});
            if (s.conflict == kNone) {
                s.conflict = i;
                s.why = static_cast<std::uint8_t>((s.trig != taken.trig ? kMarkDiffers : 0) |
                                                  (s.terms.empty() != taken.terms.empty() || s.sum != taken.sum
                                                       ? kDelayDiffers
                                                       : 0));
            }
        } else if (s.conflict == kNone && taken.conflict != kNone) {
            s.conflict = taken.conflict;
            s.why = taken.why;
        }
    }

    static bool resets(const std::vector<Item>& items, std::size_t from, std::size_t stop) {
        for (std::size_t i = from; i < stop; ++i)
            if (items[i].bits & (kPlay | kTrig)) return true;
        return false;
    }

    static std::uint64_t times(std::uint64_t a, std::uint64_t b) {
        std::uint64_t r;
        return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
    }

    // An endless loop at the top level of [from, stop): a pass of an endless
    // loop around it never ends.
    bool stays(std::size_t from, std::size_t stop) const {
        for (std::size_t i = from; i < stop; ++i) {
            const Item& it = items_[i];
            if ((it.bits & kIf) && it.end < stop) {
                i = it.end;
            } else if ((it.bits & kLoop) && it.end < stop) {
                if (it.endless) return true;
                i = it.end;
            }
        }
        return false;
    }

    void loop(std::size_t i, State& s) {
        const Item& it = items_[i];
        loops_.push_back(i);
        if (it.endless && (!resets(items_, i + 1, it.end) || stays(i + 1, it.end))) {
            // An endless body with nothing to time from pass to pass, or one
            // that never ends its first pass: walked once.
            range(i + 1, it.end, s);
        } else if (!resets(items_, i + 1, it.end)) {
            // Only waits: the body adds its waits `count` times.
            State body;
            body.trig = s.trig;
            range(i + 1, it.end, body);
            for (const Term& t : body.terms) s.terms.push_back({t.wait, times(t.mult, it.count)});
            s.sum = Walk::total(items_, s.terms);
            if (s.conflict == kNone) {
                s.conflict = body.conflict;
                s.why = body.why;
            }
        } else {
            // A loop met again in the state it was walked from ends as it did
            // then (each play met again in the same state adds nothing), so
            // loops in loops are not walked over and over.
            for (const auto& [from, to] : walked_[i])
                if (from == s) {
                    s = to;
                    loops_.pop_back();
                    return;
                }
            const State from = s;
            // Passes from the state the previous one left, until one ends as
            // it began: the rest repeat it.
            constexpr std::uint64_t kPassesWalked = 4;
            State first;
            for (std::uint64_t pass = 1; pass <= it.count && pass <= kPassesWalked; ++pass) {
                State entry = s;
                range(i + 1, it.end, s);
                if (pass == 1) first = s;
                if (s == entry) break;
            }
            // Nothing after an endless loop runs: it is timed from the
            // loop's first pass.
            if (it.endless) s = first;
            walked_[i].emplace_back(from, s);
        }
        loops_.pop_back();
    }
};

inline Result walk(const std::vector<Item>& items) { return Walk(items).run(); }

}  // namespace tvk::ddr_time
