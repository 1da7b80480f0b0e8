// The Assembler: its tables per channel, the delays, the capture
// statistics, and loading a drive channel's commands (envelopes into the
// channel's envelope memory, frames numbered) before linking (linking.cpp)
// and the memory images (images.cpp).
#include "assembler.hpp"
#include "docs.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "assembler_core.hpp"
#include "assembler_parts.hpp"
#include "common/buffer.hpp"

namespace tvk::assembler {

namespace {

// ---------------------------------------------------------------- construction

std::string missing_channel(const char* side, const char* kind, py::handle ch) {
    // A channel that is not an integer-like index gets its repr and its type's name in the
    // message. For example, the string "3" as a drive channel reads "OUT channel '3' does not
    // exist: a drive channel is an int, as in ch_map, not str".
    if (!PyIndex_Check(ch.ptr()))
        return std::string(side) + " channel " + repr_text(ch) + " does not exist: a " + kind +
               " channel is an int, as in ch_map, not " + Py_TYPE(ch.ptr())->tp_name;
    // An index is shown by its str, as in "IN channel 7 does not exist".
    return std::string(side) + " channel " + str_text(ch) + " does not exist";
}

// "1", "1 and 2", "1, 2 and 3".
std::string listing(const std::vector<py::object>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Each item but the first is preceded by a separator: " and " before the last item, ", "
        // before the others. With three items, i=1 takes ", " and i=2 takes " and ".
        if (i) out += i + 1 == items.size() ? " and " : ", ";
        out += str_text(items[i]);
    }
    return out;
}

// A drive channel listed more than once has a row in the images of each
// listing, while drive2probe, and so its captures, keep only the last.
void warn_listed_twice(const std::vector<std::pair<py::object, std::vector<py::object>>>& chans) {
    // The listings are grouped per drive channel, found by a linear search with Python ==, so
    // equal keys such as 3 and 3.0 are one channel. Channels keep the order in which they first
    // appear.
    std::vector<std::pair<py::object, std::vector<py::object>>> drives;  // drive channel, its listings
    for (const auto& [p, ds] : chans)
        for (const auto& d : ds) {
            auto at = std::find_if(drives.begin(), drives.end(),
                                   [&](const auto& e) { return compare(e.first, d, Py_EQ); });
            if (at == drives.end()) {
                drives.push_back({d, {}});
                // push_back may invalidate iterators, so `at` is taken again from the new end
                // rather than kept from the search.
                at = drives.end() - 1;
            }
            // Every listing is recorded, so a drive channel listed twice under the same probe
            // channel also counts twice.
            at->second.push_back(p);
        }
    for (const auto& [d, under] : drives) {
        if (under.size() < 2) continue;
        // under.back() is the last probe channel listing this drive, which is the one per_drive
        // wrote last into drive2probe.
        const std::string message = "OUT channel " + str_text(d) + " is listed " + std::to_string(under.size()) +
                                    " times in ch_map, under IN channels " + listing(under) +
                                    ": its drive words fill a row of the images for each, but its captures go "
                                    "only to IN channel " + str_text(under.back()) + ", listed last";
        // A warning filter set to "error" makes this raise. The tables are already set on self by
        // then.
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
    }
}

// Binds self and ch_map, where ch_map defaults to None. It stores ch_map, then gives self one dict
// per table, keyed by probe channel or by drive channel, and ends by warning about drive channels
// that are listed twice.
py::object asm_init(const Call& c) {
    static const tvk::Signature sig("__init__", {"self", "ch_map"}, 1, tvk::Signature::None,
                                    {py::handle(Py_None)});
    auto b = tvk::bind<2>(sig, c);
    py::handle self = b[0];
    py::object ch_map = borrow(b[1]);
    // The default map: IN 1 drives OUT 3..8 and IN 2 drives OUT 11..16, that is 3+d or 11+d for d
    // from 0 to 5.
    if (ch_map.is_none()) {
        ch_map = steal(PyDict_New());
        for (int p = 1; p <= 2; ++p) {
            py::object l = steal(PyList_New(0));
            for (int d = 0; d < 6; ++d) append(l, py_int((p == 1 ? 3 : 11) + d));
            set_item(ch_map, py_int(p), l);
        }
    }
    // The map is stored as given. The tables below are built from a snapshot of it, so later
    // changes to ch_map do not reach them.
    tvk::setattr(self, TVK_NAME("ch_map"), ch_map);

    // Probe channels in map order, each with its drive channels in list order.
    std::vector<std::pair<py::object, std::vector<py::object>>> chans;
    {
        // PySequence_List of a mapping lists its keys. Each value is turned into a list too, so
        // any iterable of drive channels is accepted.
        py::object keys = steal(PySequence_List(ch_map.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
            py::object p = borrow(PyList_GET_ITEM(keys.ptr(), i));
            py::object drives = steal(PySequence_List(get_item(ch_map, p).ptr()));
            std::vector<py::object> ds;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(drives.ptr()); ++j)
                ds.push_back(borrow(PyList_GET_ITEM(drives.ptr(), j)));
            chans.emplace_back(std::move(p), std::move(ds));
        }
    }
    Records r = Records::load();
    // Keys each probe channel to make(probe) and sets the dict on self under `name`.
    auto per_probe = [&](PyObject* name, auto make) {
        py::object d = steal(PyDict_New());
        for (auto& ch : chans) set_item(d, ch.first, make(ch.first));
        tvk::setattr(self, name, d);
    };
    // Keys each drive channel to make(its probe). A drive listed under two probe channels keeps
    // the value made for the later one.
    auto per_drive = [&](PyObject* name, auto make) {
        py::object d = steal(PyDict_New());
        for (auto& ch : chans)
            for (auto& drive : ch.second) set_item(d, drive, make(ch.first));
        tvk::setattr(self, name, d);
    };
    // Each call makes a new object, so no two channels share a list, dict or holder.
    auto new_list = [](py::handle) { return steal(PyList_New(0)); };
    auto new_dict = [](py::handle) { return steal(PyDict_New()); };
    auto new_holder = [&](py::handle) { return call(r.qnumber, {}); };

    // Every channel gets its own delay holder, a fresh object from r.qnumber. set_delay later
    // writes that holder's value.
    per_probe(TVK_NAME("ad_delay"), new_holder);
    per_drive(TVK_NAME("da_delay"), new_holder);
    per_probe(TVK_NAME("capture_count"), new_list);
    per_probe(TVK_NAME("capture_points"), new_list);
    // Each drive channel maps to the probe channel it is listed under.
    per_drive(TVK_NAME("drive2probe"), [](py::handle p) { return borrow(p); });
    per_drive(TVK_NAME("raw_cmdq"), new_list);
    per_probe(TVK_NAME("probe_cmdq"), new_list);
    per_drive(TVK_NAME("drive_cmdq"), new_list);
    {
        py::object np = py::module_::import("numpy");
        py::object int16 = read_attr(np, TVK_NAME("int16"));
        py::object zeros = read_attr(np, TVK_NAME("zeros"));
        // Each drive channel gets its own envelope memory: numpy zeros of envelope_samples() int16
        // samples.
        per_drive(TVK_NAME("envelop_cache"),
                  [&](py::handle) { return with_dtype(zeros, {envelope_samples()}, int16); });
    }
    per_drive(TVK_NAME("frame_symbol"), new_dict);
    per_drive(TVK_NAME("envelop_symbol"), new_dict);
    per_drive(TVK_NAME("drive_symbol"), new_dict);
    per_probe(TVK_NAME("probe_symbol"), new_dict);
    // Runs after every table is set, so a warning raised as an error still leaves a complete
    // assembler.
    warn_listed_twice(chans);
    return py::none();
}

// ---------------------------------------------------------------- delays and statistics

py::object set_delay(const tvk::Signature& sig, const Call& c, PyObject* table, bool drive) {
    // Binds self, ch_id and delay. `table` names da_delay or ad_delay.
    auto b = tvk::bind<3>(sig, c);
    py::object holders = read_attr(b[0], table);
    // On a dict this tests the keys, so only channels present in the table are accepted.
    const int known = PySequence_Contains(holders.ptr(), b[1].ptr());
    if (known < 0) throw py::error_already_set();
    // Still the KeyError of a missing key, in words.
    if (!known) raise_error(PyExc_KeyError, missing_channel(drive ? "OUT" : "IN", drive ? "drive" : "probe", b[1]));
    // With finite false, only a negative number is refused here. A value that cannot be made a
    // float passes unchecked.
    check_delay_value(drive ? "drive" : "probe", std::string(drive ? "OUT" : "IN") + " channel " + str_text(b[1]),
                      b[2], false);
    py::object holder = get_item(holders, b[1]);
    // The holder's value attribute is written, and the holder object stays in the table.
    tvk::setattr(holder, TVK_NAME("value"), b[2]);
    return py::none();
}
py::object set_drive_delay(const Call& c) {
    static const tvk::Signature sig("set_drive_delay", {"self", "ch_id", "delay"}, 3);
    return set_delay(sig, c, TVK_NAME("da_delay"), true);
}
py::object set_probe_delay(const Call& c) {
    static const tvk::Signature sig("set_probe_delay", {"self", "ch_id", "delay"}, 3);
    return set_delay(sig, c, TVK_NAME("ad_delay"), false);
}

// Calls fn(width) for every width of capture_points[probe_ch], segment by
// segment.
template <class F>
void each_width(py::handle self, py::handle probe_ch, F fn) {
    // capture_points[probe_ch] is iterated as segments, and each segment as widths.
    py::object segs = get_item(read_attr(self, TVK_NAME("capture_points")), probe_ch);
    py::object it_segs = steal(PyObject_GetIter(segs.ptr()));
    // PyIter_Next returns null both at the end and on error, so PyErr_Occurred tells the two apart
    // after each loop.
    while (PyObject* s = PyIter_Next(it_segs.ptr())) {
        py::object seg = steal(s);
        py::object it = steal(PyObject_GetIter(seg.ptr()));
        while (PyObject* w = PyIter_Next(it.ptr())) fn(steal(w));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Binds self and probe_ch for the statistics below, which all read tables keyed by probe channel.
#define TVK_PROBE_STAT(fname)                                                  \
    static const tvk::Signature sig(fname, {"self", "probe_ch"}, 2);          \
    auto b = tvk::bind<2>(sig, c);                                             \
    py::handle self = b[0], probe_ch = b[1];

// Sums every width with Python addition, starting from int 0. Segments [[4, 0], [6]] give 10, and
// no segments give 0.
py::object probe_points(const Call& c) {
    TVK_PROBE_STAT("probe_points")
    py::object acc = py_int(0);
    each_width(self, probe_ch, [&](py::object w) { acc = steal(PyNumber_Add(acc.ptr(), w.ptr())); });
    return acc;
}

// The first width is kept, and a later one replaces it only when strictly greater, so ties keep
// the earliest. With no widths the result is 0.
py::object longest_points(const Call& c) {
    TVK_PROBE_STAT("longest_points")
    py::object best;
    each_width(self, probe_ch, [&](py::object w) {
        if (!best) {
            best = std::move(w);
            return;
        }
        if (compare(w, best, Py_GT)) best = std::move(w);
    });
    return best ? best : py_int(0);
}

// Sums the entries of capture_count[probe_ch] from 0.
py::object probe_count(const Call& c) {
    TVK_PROBE_STAT("probe_count")
    py::object counts = get_item(read_attr(self, TVK_NAME("capture_count")), probe_ch);
    py::object it = steal(PyObject_GetIter(counts.ptr()));
    py::object acc = py_int(0);
    while (PyObject* x = PyIter_Next(it.ptr())) acc = steal(PyNumber_Add(acc.ptr(), steal(x).ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    return acc;
}

// Flattens the widths in order, dropping those equal to 0. Segments [[4, 0], [6]] give [4, 6].
py::object probe_list(const Call& c) {
    TVK_PROBE_STAT("probe_list")
    py::object out = steal(PyList_New(0));
    py::object zero = py_int(0);
    each_width(self, probe_ch, [&](py::object w) {
        if (compare(w, zero, Py_NE)) append(out, w);
    });
    return out;
}

// The length of capture_count[probe_ch] minus one. An empty list gives -1.
py::object trigger_count(const Call& c) {
    TVK_PROBE_STAT("trigger_count")
    py::object counts = get_item(read_attr(self, TVK_NAME("capture_count")), probe_ch);
    Py_ssize_t n = PyObject_Length(counts.ptr());
    if (n < 0) throw py::error_already_set();
    return py_int(n - 1);
}
#undef TVK_PROBE_STAT

// ---------------------------------------------------------------- loading

py::object clear_drive_cache(const Call& c) {
    // Resets both capture tables of the drive's probe channel to new empty lists. An unknown drive
    // channel raises KeyError from drive2probe.
    static const tvk::Signature sig("_clear_drive_cache", {"self", "drive_ch"}, 2);
    auto b = tvk::bind<2>(sig, c);
    py::handle self = b[0];
    py::object p = get_item(read_attr(self, TVK_NAME("drive2probe")), b[1]);
    set_item(read_attr(self, TVK_NAME("capture_count")), p, steal(PyList_New(0)));
    set_item(read_attr(self, TVK_NAME("capture_points")), p, steal(PyList_New(0)));
    return py::none();
}

// Turns a placement status into a ValueError that names the envelope by its tag and names the
// channel.
[[noreturn]] void raise_placement(EnvelopeLayout::Status st, const EnvelopeLayout& layout,
                                  const EnvelopePlace& at, py::handle env, py::handle ch_id) {
    const std::string who = "The envelope " + str_text(tag_of(env)) + " of OUT channel " + str_text(ch_id);
    switch (st) {
        case EnvelopeLayout::Status::Overflow:
        case EnvelopeLayout::Status::PaddingOverflow: {
            // Overflow reports the end of the bytes themselves, and PaddingOverflow reports the
            // padded end. For start 1000 and length 300, an Overflow reads "bytes 1000 to 1300".
            const std::int64_t end = st == EnvelopeLayout::Status::Overflow ? at.start + at.length : at.end;
            raise_error(PyExc_ValueError, who + " needs bytes " + std::to_string(at.start) + " to " +
                                              std::to_string(end) + " of the envelope area, which holds " +
                                              std::to_string(layout.area_bytes()) + " bytes");
        }
        case EnvelopeLayout::Status::OddLength:
            raise_error(PyExc_ValueError, who + " has a byte form of " + std::to_string(at.length) +
                                              " bytes, not whole 16-bit samples");
        // Any other status is a placement whose step does not give an even byte offset.
        default:
            raise_error(PyExc_ValueError, who + " of " + std::to_string(at.length) +
                                              " bytes cannot be placed at byte " + std::to_string(at.start) +
                                              " (envelope_step must give a whole, even number of bytes)");
    }
}

// Splits cmdq into envelope records and shallow copies of everything else, then rewrites the
// channel's envelope memory. The head comes first, then zeros, then each envelope's bytes at the
// place EnvelopeLayout gives it. Returns (envelope table by tag, rest of the queue).
py::object extract_envelop(const Call& c) {
    static const tvk::Signature sig("extract_envelop", {"self", "ch_id", "cmdq"}, 3);
    auto b = tvk::bind<3>(sig, c);
    py::handle self = b[0], ch_id = b[1], cmdq = b[2];
    tvk::check_list(cmdq, "cmdq");
    Records r = Records::load();

    std::vector<py::object> envelopes;
    py::object result = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cmdq.ptr()); ++i) {
        py::object item = borrow(PyList_GET_ITEM(cmdq.ptr(), i));
        // Non-envelopes are copied, so extract_frame's frame_idx is written to the copies and not
        // to the caller's records.
        if (is_instance(item, r.envelop))
            envelopes.push_back(std::move(item));
        else
            append(result, tvk::shallow_copy(item));
    }

    py::object cache = get_item(read_attr(self, TVK_NAME("envelop_cache")), ch_id);
    // The first kEnvelopeHeadSamples samples are set to the configured envelope_head.
    py::object head_slice = steal(PySlice_New(py_int(0).ptr(), py_int(kEnvelopeHeadSamples).ptr(), nullptr));
    set_item(cache, head_slice, config(TVK_NAME("envelope_head")));

    py::object np = py::module_::import("numpy");
    py::object dtype = config(TVK_NAME("envelope_dtype"));
    BufferView buf;
    // Native 16-bit memory and samples: write in place; anything else goes
    // through the array library, which converts or refuses.
    const bool direct = dtype.ptr() == read_attr(np, TVK_NAME("int16")).ptr() && buf.acquire_writable(cache) &&
                        buf.is_vector_of("h", 2);
    Py_ssize_t mem_samples = 0;
    auto* mem = static_cast<std::int16_t*>(direct ? buf.view().buf : nullptr);
    if (direct) {
        mem_samples = buf.view().shape[0];
        // Only what follows the head is zeroed. A memory no longer than the head keeps the head
        // alone.
        if (mem_samples > kEnvelopeHeadSamples)
            std::memset(mem + kEnvelopeHeadSamples, 0,
                        static_cast<size_t>(mem_samples - kEnvelopeHeadSamples) * sizeof(std::int16_t));
    } else {
        // The slow path takes the memory's length with len and sets every sample after the head to
        // 0 through slice assignment.
        mem_samples = PyObject_Length(cache.ptr());
        if (mem_samples < 0) throw py::error_already_set();
        py::object rest = steal(PySlice_New(py_int(kEnvelopeHeadSamples).ptr(), nullptr, nullptr));
        set_item(cache, rest, py_int(0));
    }

    py::object align = module_global(reg().module_dict, TVK_NAME("_align_envelope_step"));
    // frombuffer is looked up only for the slow path.
    py::object frombuffer = direct ? py::object() : read_attr(np, TVK_NAME("frombuffer"));
    // The layout is sized in samples, and the places it gives are in bytes and samples.
    EnvelopeLayout layout(mem_samples);
    py::object table = steal(PyDict_New());
    for (auto& env : envelopes) {
        // The envelope's byte form comes from bytes(env), which can run the record's own Python
        // code.
        py::object bytes = steal(PyObject_Bytes(env.ptr()));
        const Py_ssize_t len = PyBytes_GET_SIZE(bytes.ptr());
        // _align_envelope_step turns the byte length into the padded length the layout reserves. A
        // result too large for long long raises.
        py::object padded_obj = call(align, {py_int(len)});
        long long padded = PyLong_AsLongLong(padded_obj.ptr());
        if (padded == -1 && PyErr_Occurred()) throw py::error_already_set();
        EnvelopePlace at;
        // On success `at` holds the byte start, length and end, plus the first sample and the
        // sample count. Any other status raises before anything is written.
        auto st = layout.place(len, padded, at);
        if (st != EnvelopeLayout::Status::Ok) raise_placement(st, layout, at, env, ch_id);
        if (direct) {
            // The view stays valid: it keeps the array alive whatever the
            // byte form's code did to the assembler's tables.
            if (at.sample_count)
                std::memcpy(mem + at.first_sample, PyBytes_AS_STRING(bytes.ptr()),
                            static_cast<size_t>(at.sample_count) * sizeof(std::int16_t));
        } else {
            // The library converts the bytes to the configured dtype, and the samples are assigned
            // to first_sample up to first_sample + sample_count.
            py::object samples = with_dtype(frombuffer, {bytes}, dtype);
            py::object dst = steal(PySlice_New(py_int(at.first_sample).ptr(),
                                             py_int(at.first_sample + at.sample_count).ptr(), nullptr));
            set_item(cache, dst, samples);
        }
        // The place is stored as slice(start, end, length) in bytes, with the step slot carrying
        // the unpadded length. For example, slice(64, 128, 50).
        py::object place = steal(PySlice_New(py_int(at.start).ptr(), py_int(at.end).ptr(), py_int(at.length).ptr()));
        tvk::setattr(env, TVK_NAME("envelop_slice"), place);
        // An envelope whose tag repeats replaces the earlier one in the table, although both took
        // room in the memory.
        set_item(table, tag_of(env), env);
    }
    return tuple_of({table, result});
}

// Static: numbers the frame records of cmdq 0, 1, 2, … in list order on their frame_idx, and
// returns them keyed by tag. For [wave, frame, frame] the two frames get 0 and 1.
py::object extract_frame(const Call& c) {
    static const tvk::Signature sig("extract_frame", {"cmdq"}, 1);
    auto b = tvk::bind<1>(sig, c);
    py::handle cmdq = b[0];
    tvk::check_list(cmdq, "cmdq");
    py::handle frame_cls = reg().QInsFrame;
    py::object table = steal(PyDict_New());
    long long n = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cmdq.ptr()); ++i) {
        py::object item = borrow(PyList_GET_ITEM(cmdq.ptr(), i));
        if (!is_instance(item, frame_cls)) continue;
        tvk::setattr(item, TVK_NAME("frame_idx"), py_int(n++));
        set_item(table, tag_of(item), item);
    }
    return table;
}

// True when some record of `queue` is an instance of `cls`.
bool holds(py::handle queue, py::handle cls) {
    // Stops at the first instance found. An error while iterating is raised rather than read as
    // "not found".
    bool found = false;
    py::object it = steal(PyObject_GetIter(queue.ptr()));
    while (!found) {
        PyObject* raw = PyIter_Next(it.ptr());
        if (!raw) break;
        found = is_instance(steal(raw), cls);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return found;
}

// The configuration a load timed its program with: capture_step where it
// captures, play_zero_step where its drive queue plays zeros, OUTSrate where
// it plays zeros or waves. A key missing then is left out.
py::object timing_read(py::handle drive_q, bool captures) {
    const Registry& g = reg();
    // A queue that plays zeros also reads OUTSrate, whether or not it plays waves.
    const bool zeros = holds(drive_q, g.QInsPlayZero);
    const bool rate = zeros || holds(drive_q, g.QInsPlayWave);
    py::object out = steal(PyList_New(0));
    py::object gc = global_config_obj();
    // Pairs always come in this order: play_zero_step, OUTSrate, capture_step. A queue with waves
    // only that captures gives (("OUTSrate", v), ("capture_step", w)).
    for (auto [key, read] : {std::pair<PyObject*, bool>{TVK_NAME("play_zero_step"), zeros},
                             {TVK_NAME("OUTSrate"), rate},
                             {TVK_NAME("capture_step"), captures}}) {
        if (!read) continue;
        // Any error from the lookup is cleared, not only a missing key, and that key is skipped.
        PyObject* v = PyObject_GetItem(gc.ptr(), key);
        if (!v) {
            PyErr_Clear();
            continue;
        }
        append(out, tuple_of({py::handle(key), steal(v)}));
    }
    return as_tuple(out);
}

// The note of a load, kept in load order, a reload moving its channel to
// the end.
void note_load(py::handle self, py::handle ch_id, py::handle p, py::handle drive_q, py::handle probe_q,
               const Linked& linked) {
    Records r = Records::load();
    py::object loads = lookup_attr(self, TVK_NAME("_loads"));
    // A _loads that is missing, or is not exactly a dict, is replaced by a new dict.
    if (!loads || !PyDict_CheckExact(loads.ptr())) {
        loads = steal(PyDict_New());
        tvk::setattr(self, TVK_NAME("_loads"), loads);
    }
    // Deleting before setting moves the channel to the end of the dict's insertion order.
    if (PyDict_Contains(loads.ptr(), ch_id.ptr()) == 1 && PyDict_DelItem(loads.ptr(), ch_id.ptr()) < 0)
        throw py::error_already_set();
    py::object ad = get_item(read_attr(self, TVK_NAME("ad_delay")), p);
    const bool captures = holds(probe_q, r.capture);
    py::object none = py::none();
    // The fields, in order: whether the probe queue captures, whether the drive queue waits for a
    // trigger, whether each delay holder is true, the timing read, the probe delay's value, the
    // probe queue, and the link's unmerged words and capture tags, each of these last two None
    // when absent.
    py::object note = tuple_of(
        {py::bool_(captures), py::bool_(holds(drive_q, r.wait_trig)),
         py::bool_(truth(get_item(read_attr(self, TVK_NAME("da_delay")), ch_id))), py::bool_(truth(ad)),
         timing_read(drive_q, captures), read_attr(ad, TVK_NAME("value")), probe_q,
         linked.unmerged ? linked.unmerged : none, linked.capture_tags ? linked.capture_tags : none});
    set_item(loads, ch_id, note);
}

// One entry of a table, to be put back as it was.
struct Entry {
    // Holds its table and key so the entry can be written back after the load has changed them.
    py::object table, key, value;  // value null: the key was absent

    // Only a KeyError means the key was absent. Any other lookup error raises.
    Entry(py::handle t, py::handle k) : table(borrow(t)), key(borrow(k)) {
        PyObject* v = PyObject_GetItem(table.ptr(), key.ptr());
        if (v)
            value = steal(v);
        else if (PyErr_ExceptionMatches(PyExc_KeyError))
            PyErr_Clear();
        else
            throw py::error_already_set();
    }
    void restore() const {
        // Restoring writes the old value back, or deletes a key that was absent before. A key
        // already gone is ignored.
        if (value) return set_item(table, key, value);
        if (PyObject_DelItem(table.ptr(), key.ptr()) < 0) PyErr_Clear();
    }
};

// What a load changes, taken before it starts and put back when it fails,
// so that a refused load leaves the assembler as the loads before it left
// it: the tables of the channel and of its probe channel, its envelope
// memory, the place written into the caller's envelope records, and the
// note of the channel's earlier load.
class LoadUndo {
public:
    // Drive tables are saved under ch_id and probe tables under p, matching the keys set_chnl_cmdq
    // writes.
    LoadUndo(py::handle self, py::handle ch_id, py::handle p, py::handle cmdq) {
        for (PyObject* name : {TVK_NAME("raw_cmdq"), TVK_NAME("envelop_symbol"), TVK_NAME("frame_symbol"),
                               TVK_NAME("drive_cmdq"), TVK_NAME("drive_symbol")})
            entries_.emplace_back(read_attr(self, name), ch_id);
        for (PyObject* name : {TVK_NAME("capture_count"), TVK_NAME("capture_points"), TVK_NAME("probe_cmdq"),
                               TVK_NAME("probe_symbol")})
            entries_.emplace_back(read_attr(self, name), p);
        cache_ = get_item(read_attr(self, TVK_NAME("envelop_cache")), ch_id);
        try {
            // A copy of the memory is taken with .copy(). When copying fails, memory_ stays null
            // and the memory is not put back.
            memory_ = call_method(cache_, TVK_NAME("copy"));
        } catch (py::error_already_set&) {
            // no copy to put back: extraction fails on such a memory anyway
        }
        // Each envelope record's current envelop_slice is saved, or null when it has none.
        // extract_envelop writes this attribute on the caller's own records.
        if (PyList_CheckExact(cmdq.ptr()))
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cmdq.ptr()); ++i) {
                py::object item = borrow(PyList_GET_ITEM(cmdq.ptr(), i));
                if (is_instance(item, reg().QInsEnvelop))
                    places_.push_back({item, lookup_attr(item, TVK_NAME("envelop_slice"))});
            }
        py::object loads = lookup_attr(self, TVK_NAME("_loads"));
        // The earlier note is saved only when _loads is an exact dict, the only kind note_load
        // writes into.
        if (loads && PyDict_CheckExact(loads.ptr())) note_.emplace(loads, ch_id);
    }

    // Puts everything back; what cannot be put back is left as it is.
    void restore() noexcept {
        // Each step swallows its own exception, so one failure does not stop the rest from being
        // put back.
        auto attempt = [](auto&& fn) {
            try {
                fn();
            } catch (...) {
            }
        };
        for (const Entry& e : entries_) attempt([&] { e.restore(); });
        // cache[...] = copy writes the saved samples back into the same array object the tables
        // hold.
        if (memory_) attempt([&] { set_item(cache_, py::handle(Py_Ellipsis), memory_); });
        // In reverse: an envelope listed twice gets its first value back.
        for (auto it = places_.rbegin(); it != places_.rend(); ++it)
            attempt([&] {
                // The old place is set back, or removed when the record had none before.
                if (it->second) return tvk::setattr(it->first, TVK_NAME("envelop_slice"), it->second);
                if (PyObject_DelAttr(it->first.ptr(), TVK_NAME("envelop_slice")) < 0) PyErr_Clear();
            });
        if (note_) attempt([&] { note_->restore(); });
    }

private:
    std::vector<Entry> entries_;
    py::object cache_, memory_;
    std::vector<std::pair<py::object, py::object>> places_;  // envelope record, its place before
    std::optional<Entry> note_;
};

// Loads one drive channel's queue. It checks the channel and its envelopes, saves the undo state,
// and then in order clears the probe's captures, stores the raw queue, extracts envelopes and
// frames, links, stores the four linked queues and writes the load's note.
py::object set_chnl_cmdq(const Call& c) {
    static const tvk::Signature sig("set_chnl_cmdq", {"self", "ch_id", "cmdq"}, 3);
    auto b = tvk::bind<3>(sig, c);
    py::handle self = b[0], ch_id = b[1], cmdq = b[2];
    py::object d2p = read_attr(self, TVK_NAME("drive2probe"));
    int known = PySequence_Contains(d2p.ptr(), ch_id.ptr());
    if (known < 0) throw py::error_already_set();
    // An unknown drive channel is refused before any table changes.
    if (!known) raise_assembly_error(missing_channel("OUT", "drive", ch_id));
    // Envelopes the memory cannot take are refused before anything changes.
    if (PyList_CheckExact(cmdq.ptr()))
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cmdq.ptr()); ++i) {
            py::object item = borrow(PyList_GET_ITEM(cmdq.ptr(), i));
            if (is_instance(item, reg().QInsEnvelop)) check_envelope_record(item);
        }
    py::object p = get_item(d2p, ch_id);
    // Taken before the first change, so every change below can be undone.
    LoadUndo undo(self, ch_id, p, cmdq);
    try {
        // Called through self, so whatever method of that name self's class provides is the one
        // run.
        tvk::call_method(self, TVK_NAME("_clear_drive_cache"), {ch_id});
        set_item(read_attr(self, TVK_NAME("raw_cmdq")), ch_id, cmdq);
        // The first item is the envelope table by tag. The second is the rest of the queue, which
        // is what frames and linking read.
        auto env = unpack<2>(tvk::call_method(self, TVK_NAME("extract_envelop"), {ch_id, cmdq}));
        set_item(read_attr(self, TVK_NAME("envelop_symbol")), ch_id, env[0]);
        py::object frames = tvk::call_method(self, TVK_NAME("extract_frame"), {env[1]});
        set_item(read_attr(self, TVK_NAME("frame_symbol")), ch_id, frames);
        // The probe words before merging are kept where the probe delay is in
        // them, so that a later value of it is encoded as if set before.
        const bool probe_delay = truth(get_item(read_attr(self, TVK_NAME("ad_delay")), p));
        Linked linked = link_for_load(self, ch_id, env[1], probe_delay);
        auto queues = unpack<4>(linked.result);
        // drive2probe is read again after linking, so the probe queues go under the probe channel
        // it names now.
        p = get_item(read_attr(self, TVK_NAME("drive2probe")), ch_id);
        set_item(read_attr(self, TVK_NAME("drive_cmdq")), ch_id, queues[0]);
        set_item(read_attr(self, TVK_NAME("probe_cmdq")), p, queues[1]);
        set_item(read_attr(self, TVK_NAME("drive_symbol")), ch_id, queues[2]);
        set_item(read_attr(self, TVK_NAME("probe_symbol")), p, queues[3]);
        note_load(self, ch_id, p, queues[0], queues[1], linked);
    } catch (...) {
        undo.restore();
        throw;
    }
    return py::none();
}

}  // namespace

// A value that cannot be made a float passes unchecked. A negative delay raises an assembly error,
// and with `finite`, infinity or NaN raises WordNumberError. -1e-9 fails the first test, and NaN
// passes it but fails the second.
void check_delay_value(const char* which, const std::string& channel, py::handle delay, bool finite) {
    PyObject* f = PyNumber_Float(delay.ptr());
    if (!f) {
        PyErr_Clear();
        return;
    }
    const double seconds = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    const std::string said = "The " + std::string(which) + " delay of " + channel + " cannot be " + repr_text(delay) +
                             " s: a delay after the trigger is ";
    if (seconds < 0.0) raise_assembly_error(said + "0 or more seconds");
    if (finite && !std::isfinite(seconds)) raise_error(reg().WordNumberError, said + "a finite number of seconds");
}

void register_assembler(py::module_& m) {
    
    // _DelaySum, a QNumber subclass whose value is a property. The published class is kept in
    // g_delay_sum.
    py::object delay_sum = tvk::ClassBuilder("_DelaySum", kModule)
                               .base(reg().QNumber)
                               .method("__init__", tvk::method<delay_sum_init>())
                               .property("value", tvk::getter<delay_sum_value>())
                               .build();
    g_delay_sum = publish(m, "_DelaySum", std::move(delay_sum));

    // Assembler is built on GenTagMixin. extract_frame is static, so self.extract_frame(rest)
    // passes the queue alone.
    tvk::ClassBuilder b("Assembler", kModule);
    b.base(reg().GenTagMixin)
        .docs(kAssemblerDocs)
        .attr("__doc__", py::str("Links the command lists of drive channels and encodes "
                                 "them into the memory images of their probe channels."))
        .method("__init__", tvk::method<asm_init>())
        .method("set_drive_delay", tvk::method<set_drive_delay>())
        .method("set_probe_delay", tvk::method<set_probe_delay>())
        .method("probe_points", tvk::method<probe_points>())
        .method("longest_points", tvk::method<longest_points>())
        .method("probe_count", tvk::method<probe_count>())
        .method("probe_list", tvk::method<probe_list>())
        .method("trigger_count", tvk::method<trigger_count>())
        .method("set_chnl_cmdq", tvk::method<set_chnl_cmdq>())
        .method("_clear_drive_cache", tvk::method<clear_drive_cache>())
        .method("extract_envelop", tvk::method<extract_envelop>())
        .staticmethod("extract_frame", tvk::method<extract_frame>());
    add_linking_methods(b);  // divide_cmd and the four steps of linking
    // assemble is added last, after the linking methods, and then the class is built and
    // published.
    py::object cls = b.method("assemble", tvk::method<assemble>()).build();
    publish(m, "Assembler", std::move(cls));
}

}  // namespace tvk::assembler
