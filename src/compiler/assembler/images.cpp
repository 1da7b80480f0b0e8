// The memory images of the Assembler: per probe channel, the envelope memory
// of its drive channels stacked, their drive rows encoded in place, and its
// probe words.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "assembler_core.hpp"
#include "assembler_parts.hpp"
#include "common/buffer.hpp"

namespace tvk::assembler {

// Calls fn(*args, dtype=dtype) and returns the result as a new reference; assemble uses it for
// np.zeros and np.frombuffer so the element type is set by keyword.
py::object with_dtype(py::handle fn, std::initializer_list<py::handle> args, py::handle dtype) {
    py::object kw = steal(PyDict_New());
    set_item(kw, TVK_NAME("dtype"), dtype);
    return steal(PyObject_Call(fn.ptr(), tuple_of(args).ptr(), kw.ptr()));
}

// Half of the envelope_cache setting by floor division (65536 and 65537 both give 32768); assemble
// uses it as the row length of an empty envelope image, so an image with no drive channels still
// has two dimensions.
py::object envelope_samples() {
    return steal(PyNumber_FloorDivide(config(TVK_NAME("envelope_cache")).ptr(), py_int(2).ptr()));
}

namespace {

// Encodes a drive queue straight into its row; the row's size is the bound.
void write_drive_row(unsigned char* row, py::handle queue, py::handle drive_ch) {
    py::object recs = as_tuple(queue);
    const Py_ssize_t n = PyTuple_GET_SIZE(recs.ptr());
    // The writer is bounded by the row's byte size, and append returns false instead of writing
    // past it. Bytes it does not fill stay zero because the image comes from np.zeros.
    RowWriter w(row, static_cast<size_t>(kDriveRowBytes));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* rec = PyTuple_GET_ITEM(recs.ptr(), i);
        std::uint8_t word[words::kDriveBytes];
        bool fits;
        try {
            // A record the direct encoder handles lands in the stack buffer with a nonzero size; a
            // size of 0 sends it to its own __bytes__ instead.
            if (DirectWord d = direct_word(rec, false, word); d.size) {
                fits = w.append(word, d.size);
            } else {
                py::object bytes = steal(PyObject_Bytes(rec));
                fits = w.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
            }
        } catch (py::error_already_set& e) {
            name_word_error(rec, false, e);
        }
        // The first record that does not fit refuses the whole queue. Earlier records stay written
        // in the row, but the exception ends assemble before any image is returned.
        if (!fits)
            raise_error(PyExc_ValueError, "The drive queue of OUT channel " + str_text(drive_ch) + " holds " +
                                              std::to_string(n) + " records, more than its drive row of " +
                                              std::to_string(kDriveRowWords) + " words (" +
                                              std::to_string(kDriveRowBytes / 32) + " drive words) holds");
    }
    // The image is read as uint32 words, so a queue whose encodings total, say, 34 bytes would
    // leave a half word; it is refused instead.
    if (w.used() % 4 != 0)
        raise_error(PyExc_ValueError, "The drive queue of OUT channel " + str_text(drive_ch) + " encodes to " +
                                          std::to_string(w.used()) + " bytes, not whole 32-bit words");
}

// The probe words of a queue joined, as a bytes object.
py::object join_probe_words(py::handle queue) {
    py::object recs = as_tuple(queue);
    const Py_ssize_t n = PyTuple_GET_SIZE(recs.ptr());
    std::string joined;
    // The reservation only sizes the buffer: records that encode to more or fewer than kProbeBytes
    // still append as they are.
    joined.reserve(static_cast<size_t>(n) * words::kProbeBytes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* rec = PyTuple_GET_ITEM(recs.ptr(), i);
        const std::size_t before = joined.size();
        try {
            // direct_probe_words appends a record's words itself and returns true; otherwise the
            // record's own bytes() is appended.
            if (direct_probe_words(rec, joined)) continue;
            py::object part = steal(PyObject_Bytes(rec));
            joined.append(PyBytes_AS_STRING(part.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(part.ptr())));
        } catch (py::error_already_set& e) {
            // Bytes that a failing record already appended are cut off before name_word_error, so
            // the joined words hold only whole records.
            joined.resize(before);
            name_word_error(rec, true, e);
        }
    }
    // np.frombuffer reads this as int32 in assemble, and it raises ValueError when the length is
    // not a multiple of 4.
    return steal(PyBytes_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(joined.size())));
}

[[noreturn]] void refuse_late_delay(const char* which, const std::string& channel, py::handle holder,
                                    py::handle drive_ch) {
    raise_assembly_error("The " + std::string(which) + " delay of " + channel + " is " + str_text(holder) +
                         " s now but was 0 when OUT channel " + str_text(drive_ch) +
                         " was loaded, so its program has no delay words: set the delay before loading "
                         "the channel, or load it again");
}

// Whether a delay's value is the one a load linked with: the same object,
// or the same number as the encoders take it.
bool same_delay(py::handle then, py::handle now) {
    // The same object counts as unchanged without converting it, so a holder that float() cannot
    // read still passes when it is the one the load saw.
    if (then.ptr() == now.ptr()) return true;
    PyObject* a = PyNumber_Float(then.ptr());
    PyObject* b = a ? PyNumber_Float(now.ptr()) : nullptr;
    // Either value failing float() clears the error and counts as a change, so probe_queue_now
    // goes on to remerge.
    if (!b) {
        PyErr_Clear();
        Py_XDECREF(a);
        return false;
    }
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    Py_DECREF(a);
    Py_DECREF(b);
    // NaN is taken as equal to NaN, so a delay that was and still is NaN needs no remerge; 1 and
    // 1.0 also compare equal here.
    return x == y || (std::isnan(x) && std::isnan(y));
}

// The load that made the probe program of each probe channel: the last of
// it whose probe queue still stands there.
struct ProbeLoad {
    // Matched with ==, not identity, when probe_loads and assemble look entries up.
    py::object probe_ch;
    // Points into the vector given to probe_loads, which must outlive this list; null when no load
    // is known to have made the current probe queue.
    const LoadNote* load = nullptr;
};

// Walks the loads in the order of _loads, keeping one entry per probe channel. Each later load of
// a channel overwrites the earlier verdict, so the entry ends on the last load, or on null if that
// load's probe queue is no longer the object in probe_cmdq.
std::vector<ProbeLoad> probe_loads(py::handle self, const std::vector<LoadNote>& loads) {
    py::object d2p = read_attr(self, TVK_NAME("drive2probe"));
    py::object probe_cmdq = read_attr(self, TVK_NAME("probe_cmdq"));
    std::vector<ProbeLoad> out;
    for (const LoadNote& l : loads) {
        py::object p = get_item(d2p, l.drive_ch);
        auto at = std::find_if(out.begin(), out.end(), [&](const auto& e) { return compare(e.probe_ch, p, Py_EQ); });
        if (at == out.end()) {
            out.push_back({p, nullptr});
            at = out.end() - 1;
        }
        // A probe channel missing from probe_cmdq is skipped, which leaves its entry as the
        // earlier loads of that channel set it.
        PyObject* q = PyObject_GetItem(probe_cmdq.ptr(), p.ptr());
        if (!q) {
            PyErr_Clear();
            continue;
        }
        // Identity, not equality: a probe queue replaced after loading by an equal list still
        // clears the load.
        at->load = steal(q).ptr() == l.probe_queue.ptr() ? &l : nullptr;
    }
    return out;
}

// What the loads cannot encode: a delay set only after the load it applies
// to, a negative delay, a probe program without captures that replaced one
// with captures, and a step or rate of the configuration changed since a
// load timed its program with it (its drive words would be encoded with the
// new one, its probe words keep the old).
void check_loads(py::handle self, const std::vector<LoadNote>& loads) {
    if (loads.empty()) return;
    py::object d2p = read_attr(self, TVK_NAME("drive2probe"));
    py::object da = read_attr(self, TVK_NAME("da_delay")), ad = read_attr(self, TVK_NAME("ad_delay"));
    py::object gc = global_config_obj();
    for (const LoadNote& l : loads) {
        py::object timing = as_tuple(l.timing);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(timing.ptr()); ++i) {
            PyObject* pair = PyTuple_GET_ITEM(timing.ptr(), i);
            // Only exact (key, value) pairs are checked; anything else in the timing note is
            // passed over.
            if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) continue;  // not a note of ours
            py::handle key = PyTuple_GET_ITEM(pair, 0);
            py::handle then = PyTuple_GET_ITEM(pair, 1);
            PyObject* now = PyObject_GetItem(gc.ptr(), key.ptr());
            if (!now) {
                PyErr_Clear();  // its own KeyError comes when it is read
                continue;
            }
            py::object value = steal(now);
            // An identical object passes even where == would fail, because
            // PyObject_RichCompareBool checks identity first. A comparison that raises is cleared
            // and counts as a change, so the load is refused.
            const int same = PyObject_RichCompareBool(then.ptr(), now, Py_EQ);
            if (same < 0) PyErr_Clear();
            if (same == 1) continue;
            raise_assembly_error(str_text(key) + " is " + repr_text(value) + " now but was " + repr_text(then) +
                                 " when OUT channel " + str_text(l.drive_ch) +
                                 " was loaded: its drive words would take the new value and its probe words "
                                 "keep the old, out of step; load OUT channel " + str_text(l.drive_ch) + " again");
        }
        if (!l.triggers) continue;
        py::object holder = get_item(da, l.drive_ch);
        const std::string channel = "OUT channel " + str_text(l.drive_ch);
        // A load without a drive delay whose holder is truthy now is refused. With one, the
        // holder's current value goes through check_delay_value.
        if (!l.drive_delay && truth(holder)) refuse_late_delay("drive", channel, holder, l.drive_ch);
        if (l.drive_delay) check_delay_value("drive", channel, read_attr(holder, TVK_NAME("value")), true);
    }
    // Per probe channel, its loads in order: the last made its probe program.
    std::vector<std::pair<py::object, std::vector<const LoadNote*>>> per_probe;
    // Grouping keeps each channel's loads in the order of _loads, so list.back() below is the load
    // that made the current probe program.
    for (const LoadNote& l : loads) {
        py::object p = get_item(d2p, l.drive_ch);
        auto at = std::find_if(per_probe.begin(), per_probe.end(),
                               [&](const auto& e) { return compare(e.first, p, Py_EQ); });
        if (at == per_probe.end()) {
            per_probe.push_back({p, {}});
            at = per_probe.end() - 1;
        }
        at->second.push_back(&l);
    }
    for (const auto& [p, list] : per_probe) {
        const LoadNote& last = *list.back();
        // A last load without captures is refused when any earlier load on the same probe channel
        // had captures, for example OUT 0 with captures and then OUT 1 without, both on IN 0.
        if (!last.captures)
            for (const LoadNote* earlier : list)
                if (earlier->captures)
                    raise_assembly_error("OUT channel " + str_text(last.drive_ch) + ", without captures, was loaded "
                                         "after OUT channel " + str_text(earlier->drive_ch) +
                                         ", with captures, on IN channel " + str_text(p) +
                                         ": its probe program replaced the one that captures; load the capturing "
                                         "channel last");
        // The probe delay is judged by the last load only, since only its probe program stands.
        if (!last.triggers) continue;
        py::object holder = get_item(ad, p);
        if (!last.probe_delay && truth(holder))
            refuse_late_delay("probe", "IN channel " + str_text(p), holder, last.drive_ch);
        if (last.probe_delay)
            check_delay_value("probe", "IN channel " + str_text(p), read_attr(holder, TVK_NAME("value")), true);
    }
}

// The probe queue to encode for probe channel p: the one its load made, or,
// when the probe delay changed since, the one loading would make with its
// value now (a refusal naming the channel where that cannot be).
py::object probe_queue_now(py::handle self, const ProbeLoad& pl, py::handle queue) {
    const LoadNote* l = pl.load;
    // Without a load, a probe delay or a trigger flag, the queue holds no probe delay word to
    // re-time, so it is used as it stands.
    if (!l || !l->probe_delay || !l->triggers) return borrow(queue);  // no delay word of it
    py::object holder = get_item(read_attr(self, TVK_NAME("ad_delay")), pl.probe_ch);
    py::object now = read_attr(holder, TVK_NAME("value"));
    if (same_delay(l->probe_delay_value, now)) return borrow(queue);
    const std::string what = "The probe delay of IN channel " + str_text(pl.probe_ch) + " is " + repr_text(now) +
                             " s now but was " + repr_text(l->probe_delay_value) + " s when OUT channel " +
                             str_text(l->drive_ch) + " was loaded";
    const std::string again = "load OUT channel " + str_text(l->drive_ch) + " again with the delay set";
    // A None unmerged means no copy from before merging was kept when the channel was loaded, so
    // there is nothing to re-time.
    if (l->unmerged.is_none())
        raise_assembly_error(what + ", and it was linked by a divide_cmd of its own, so its probe words cannot "
                                    "be timed anew: " + again);
    // remerge_probe rebuilds the merged queue from the unmerged copy, using the holder's current
    // value.
    try {
        return remerge_probe(self, l->unmerged, holder, l->capture_tags);
    } catch (py::error_already_set& e) {
        // Only AssemblyError is rewrapped. It is taken from the pybind11 holder and raised again
        // as the cause of a message that names the channel and the load.
        if (!e.matches(reg().AssemblyError)) throw;
        e.restore();
        py::object cause = take_exception();
        raise_from(reg().AssemblyError, what + ", and its probe program cannot take it (" + str_text(cause) + "): " +
                                           again,
                   cause);
    }
}

// A capture of the probe queue `queue` named as its list gave it: with the
// tag it had there, and the drive channel it came from.
std::string capture_text(py::handle rec, const ProbeLoad* pl, Py_ssize_t nth, py::handle probe_ch) {
    py::object shown = borrow(rec);
    const LoadNote* l = pl ? pl->load : nullptr;
    // nth counts captures only, so it indexes the tags the list gave its captures in order;
    // captures beyond the known tags are shown as they are.
    if (l && !l->capture_tags.is_none() && nth < PyObject_Length(l->capture_tags.ptr())) {
        // The tag is set on a shallow copy, so the record in the queue keeps its fresh tag.
        shown = shallow_copy(rec);
        setattr(shown, TVK_NAME("tag"), get_item(l->capture_tags, py_int(nth)));
    }
    return "The capture " + repr_text(shown) +
           (l ? " of OUT channel " + str_text(l->drive_ch) : " of the probe program of IN channel " + str_text(probe_ch));
}

// A capture wider than the maximum is refused, naming it, before its drive
// side (a zero-play of its width) is encoded.
void check_capture_widths(py::handle self, const std::vector<ProbeLoad>& pls) {
    // Every probe queue is checked, including those that no load note covers.
    py::object probe_cmdq = read_attr(self, TVK_NAME("probe_cmdq"));
    py::object items = as_tuple(call_method(probe_cmdq, TVK_NAME("items")));
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.ptr()); ++k) {
        auto pq = unpack<2>(PyTuple_GET_ITEM(items.ptr(), k));
        const ProbeLoad* pl = nullptr;
        for (const ProbeLoad& e : pls)
            if (compare(e.probe_ch, pq[0], Py_EQ)) pl = &e;
        py::object recs = as_tuple(pq[1]);
        Py_ssize_t nth = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(recs.ptr()); ++i) {
            py::handle rec = PyTuple_GET_ITEM(recs.ptr(), i);
            if (!is_instance(rec, reg().QInsCapture)) continue;
            py::object width = read_attr(rec, TVK_NAME("width"));
            py::object limit = config(TVK_NAME("max_capture_width"));
            // The test is strictly greater, so a width equal to max_capture_width passes; the
            // limit is read again for each capture.
            if (compare(width, limit, Py_GT))
                raise_assembly_error(capture_text(rec, pl, nth, pq[0]) + ", " + field_text(width) +
                                     " s wide, exceeds the maximum capture: max_capture_width is " +
                                     field_text(limit) + " s");
            ++nth;
        }
    }
}

}  // namespace

// Reads the notes that loading left in self._loads, keyed by drive channel. A missing attribute,
// or one that is not an exact dict, gives no notes.
std::vector<LoadNote> load_notes(py::handle self) {
    std::vector<LoadNote> out;
    py::object loads = lookup_attr(self, TVK_NAME("_loads"));
    if (!loads || !PyDict_CheckExact(loads.ptr())) return out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(loads.ptr(), &pos, &key, &value)) {
        // Entries that are not exact 9-tuples are skipped rather than refused.
        if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 9) continue;
        auto item = [&](Py_ssize_t i) { return borrow(PyTuple_GET_ITEM(value, i)); };
        LoadNote n;
        n.drive_ch = borrow(key);
        // Each of the four flags is set only by the object True itself; 1 or a numpy bool gives
        // false.
        n.captures = item(0).ptr() == Py_True;
        n.triggers = item(1).ptr() == Py_True;
        n.drive_delay = item(2).ptr() == Py_True;
        n.probe_delay = item(3).ptr() == Py_True;
        n.timing = item(4);
        n.probe_delay_value = item(5);
        n.probe_queue = item(6);
        n.unmerged = item(7);
        n.capture_tags = item(8);
        out.push_back(std::move(n));
    }
    return out;
}

// Returns three dicts keyed by probe channel: the envelope images, the drive images and the probe
// images.
py::object assemble(const Call& c) {
    static const Signature sig("assemble", {"self"}, 1);
    auto b = bind<1>(sig, c);
    py::handle self = b[0];
    const std::vector<LoadNote> loads = load_notes(self);
    // All the checks run before any image is built, so a refusal leaves nothing half encoded. pls
    // points into loads, which lives to the end of this call.
    check_loads(self, loads);
    const std::vector<ProbeLoad> pls = probe_loads(self, loads);
    check_capture_widths(self, pls);
    // Every probe queue is settled before anything is encoded.
    py::object probe_cmdq = read_attr(self, TVK_NAME("probe_cmdq"));
    py::object probe_keys = as_tuple(probe_cmdq);
    std::vector<py::object> probe_queues;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(probe_keys.ptr()); ++k) {
        py::handle p = PyTuple_GET_ITEM(probe_keys.ptr(), k);
        py::object queue = get_item(probe_cmdq, p);
        // A queue is replaced by what probe_queue_now gives for its load; a remerge that raises
        // does so before any encoding.
        for (const ProbeLoad& pl : pls)
            if (compare(pl.probe_ch, p, Py_EQ)) queue = probe_queue_now(self, pl, queue);
        probe_queues.push_back(std::move(queue));
    }
    py::object np = py::module_::import("numpy");
    py::object u32 = read_attr(np, TVK_NAME("uint32"));
    py::object ch_map = read_attr(self, TVK_NAME("ch_map"));
    py::object drive_cmdq = read_attr(self, TVK_NAME("drive_cmdq"));
    py::object caches = read_attr(self, TVK_NAME("envelop_cache"));
    py::object env_images = steal(PyDict_New()), drive_images = steal(PyDict_New());

    py::object items = as_tuple(call_method(ch_map, TVK_NAME("items")));
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.ptr()); ++k) {
        auto pl = unpack<2>(PyTuple_GET_ITEM(items.ptr(), k));
        py::object drives = as_tuple(pl[1]);
        const Py_ssize_t n = PyTuple_GET_SIZE(drives.ptr());
        // One zero-filled row of kDriveRowWords uint32 words for each drive channel of this probe
        // channel.
        py::object shape = tuple_of({py_int(n), py_int(kDriveRowWords)});
        py::object image = with_dtype(read_attr(np, TVK_NAME("zeros")), {shape}, u32);
        BufferView buf;
        // This guards the raw writes below, which put row i at base + i*kDriveRowBytes: the array
        // must be writable, contiguous and exactly n rows long.
        if (!buf.acquire_writable(image) || buf.view().len != n * kDriveRowBytes)
            raise_error(PyExc_RuntimeError, "drive image is not a writable contiguous array");
        auto* base = static_cast<unsigned char*>(buf.view().buf);
        py::object rows = steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle d = PyTuple_GET_ITEM(drives.ptr(), i);
            write_drive_row(base + i * kDriveRowBytes, get_item(drive_cmdq, d), d);
            // Envelope caches are collected in the same order as the drive rows, so row i of both
            // images belongs to the same drive channel.
            append(rows, get_item(caches, d));
        }
        set_item(drive_images, pl[0], image);
        py::object envs;
        // np.stack refuses an empty list, so a probe channel with no drive channels gets an int16
        // array of shape (0, envelope_samples()).
        if (n > 0)
            envs = call(read_attr(np, TVK_NAME("stack")), {rows});
        else
            envs = with_dtype(read_attr(np, TVK_NAME("zeros")), {tuple_of({py_int(0), envelope_samples()})},
                           read_attr(np, TVK_NAME("int16")));
        set_item(env_images, pl[0], envs);
    }

    py::object probe_images = steal(PyDict_New());
    py::object i32 = read_attr(np, TVK_NAME("int32"));
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(probe_keys.ptr()); ++k) {
        py::handle p = PyTuple_GET_ITEM(probe_keys.ptr(), k);
        // probe_queues holds the settled queues in the order of probe_keys, so index k matches p.
        py::object joined = join_probe_words(probe_queues[static_cast<std::size_t>(k)]);
        // np.frombuffer gives a read-only int32 view of the joined bytes rather than a copy.
        set_item(probe_images, p, with_dtype(read_attr(np, TVK_NAME("frombuffer")), {joined}, i32));
    }
    return tuple_of({env_images, drive_images, probe_images});
}

}  // namespace tvk::assembler
