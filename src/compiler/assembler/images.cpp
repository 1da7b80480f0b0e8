// The memory images of the Assembler: per probe channel, the envelope memory
// of its drive channels stacked, their drive rows encoded in place, and its
// probe words.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assembler_core.hpp"
#include "assembler_parts.hpp"
#include "common/buffer.hpp"

namespace tvk::assembler {

py::object with_dtype(py::handle fn, std::initializer_list<py::handle> args, py::handle dtype) {
    py::object kw = steal(PyDict_New());
    set_item(kw, TVK_NAME("dtype"), dtype);
    return steal(PyObject_Call(fn.ptr(), tuple_of(args).ptr(), kw.ptr()));
}

py::object envelope_samples() {
    return steal(PyNumber_FloorDivide(config(TVK_NAME("envelope_cache")).ptr(), py_int(2).ptr()));
}

namespace {

// Encodes a drive queue straight into its row; the row's size is the bound.
void write_drive_row(unsigned char* row, py::handle queue, py::handle drive_ch) {
    py::object recs = as_tuple(queue);
    const Py_ssize_t n = PyTuple_GET_SIZE(recs.ptr());
    RowWriter w(row, static_cast<size_t>(kDriveRowBytes));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* rec = PyTuple_GET_ITEM(recs.ptr(), i);
        std::uint8_t word[words::kDriveBytes];
        bool fits;
        try {
            if (DirectWord d = direct_word(rec, false, word); d.size) {
                fits = w.append(word, d.size);
            } else {
                py::object bytes = steal(PyObject_Bytes(rec));
                fits = w.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
            }
        } catch (py::error_already_set& e) {
            name_word_error(rec, false, e);
        }
        if (!fits)
            raise_error(PyExc_ValueError, "The drive queue of OUT channel " + str_text(drive_ch) + " holds " +
                                              std::to_string(n) + " records, more than its drive row of " +
                                              std::to_string(kDriveRowWords) + " words (" +
                                              std::to_string(kDriveRowBytes / 32) + " drive words) holds");
    }
    if (w.used() % 4 != 0)
        raise_error(PyExc_ValueError, "The drive queue of OUT channel " + str_text(drive_ch) + " encodes to " +
                                          std::to_string(w.used()) + " bytes, not whole 32-bit words");
}

// The probe words of a queue joined, as a bytes object.
py::object join_probe_words(py::handle queue) {
    py::object recs = as_tuple(queue);
    const Py_ssize_t n = PyTuple_GET_SIZE(recs.ptr());
    std::string joined;
    joined.reserve(static_cast<size_t>(n) * words::kProbeBytes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* rec = PyTuple_GET_ITEM(recs.ptr(), i);
        const std::size_t before = joined.size();
        try {
            if (direct_probe_words(rec, joined)) continue;
            py::object part = steal(PyObject_Bytes(rec));
            joined.append(PyBytes_AS_STRING(part.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(part.ptr())));
        } catch (py::error_already_set& e) {
            joined.resize(before);
            name_word_error(rec, true, e);
        }
    }
    return steal(PyBytes_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(joined.size())));
}

// A load as set_chnl_cmdq noted it.
struct Load {
    py::object drive_ch;
    bool captures = false, triggers = false, drive_delay = false, probe_delay = false;
};

std::vector<Load> loads_of(py::handle self) {
    std::vector<Load> out;
    py::object loads = lookup_attr(self, TVK_NAME("_loads"));
    if (!loads || !PyDict_CheckExact(loads.ptr())) return out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(loads.ptr(), &pos, &key, &value)) {
        if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 4) continue;
        out.push_back({borrow(key), PyTuple_GET_ITEM(value, 0) == Py_True, PyTuple_GET_ITEM(value, 1) == Py_True,
                       PyTuple_GET_ITEM(value, 2) == Py_True, PyTuple_GET_ITEM(value, 3) == Py_True});
    }
    return out;
}

[[noreturn]] void refuse_late_delay(const char* which, const std::string& channel, py::handle holder,
                                    py::handle drive_ch) {
    raise_assembly_error("The " + std::string(which) + " delay of " + channel + " is " + str_text(holder) +
                         " s now but was 0 when OUT channel " + str_text(drive_ch) +
                         " was loaded, so its program has no delay words: set the delay before loading "
                         "the channel, or load it again");
}

// What the loads cannot encode: a delay set only after the load it applies
// to, and a probe program without captures that replaced one with captures.
void check_loads(py::handle self) {
    const std::vector<Load> loads = loads_of(self);
    if (loads.empty()) return;
    py::object d2p = read_attr(self, TVK_NAME("drive2probe"));
    py::object da = read_attr(self, TVK_NAME("da_delay")), ad = read_attr(self, TVK_NAME("ad_delay"));
    for (const Load& l : loads) {
        if (!l.triggers || l.drive_delay) continue;
        py::object holder = get_item(da, l.drive_ch);
        if (truth(holder)) refuse_late_delay("drive", "OUT channel " + str_text(l.drive_ch), holder, l.drive_ch);
    }
    // Per probe channel, its loads in order: the last made its probe program.
    std::vector<std::pair<py::object, std::vector<const Load*>>> per_probe;
    for (const Load& l : loads) {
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
        const Load& last = *list.back();
        if (!last.captures)
            for (const Load* earlier : list)
                if (earlier->captures)
                    raise_assembly_error("OUT channel " + str_text(last.drive_ch) + ", without captures, was loaded "
                                         "after OUT channel " + str_text(earlier->drive_ch) +
                                         ", with captures, on IN channel " + str_text(p) +
                                         ": its probe program replaced the one that captures; load the capturing "
                                         "channel last");
        if (last.triggers && !last.probe_delay) {
            py::object holder = get_item(ad, p);
            if (truth(holder)) refuse_late_delay("probe", "IN channel " + str_text(p), holder, last.drive_ch);
        }
    }
}

// A capture wider than the maximum is refused as its probe words refuse it,
// before its drive side (a zero-play of its width) is encoded.
void check_capture_widths(py::handle self) {
    py::object probe_cmdq = read_attr(self, TVK_NAME("probe_cmdq"));
    py::object queues = as_tuple(call_method(probe_cmdq, TVK_NAME("values")));
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(queues.ptr()); ++k) {
        py::object recs = as_tuple(PyTuple_GET_ITEM(queues.ptr(), k));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(recs.ptr()); ++i) {
            py::handle rec = PyTuple_GET_ITEM(recs.ptr(), i);
            if (is_instance(rec, reg().QInsCapture)) check_capture_width(read_attr(rec, TVK_NAME("width")));
        }
    }
}

}  // namespace

py::object assemble(const Call& c) {
    static const Signature sig("assemble", {"self"}, 1);
    auto b = bind<1>(sig, c);
    py::handle self = b[0];
    check_loads(self);
    check_capture_widths(self);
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
        py::object shape = tuple_of({py_int(n), py_int(kDriveRowWords)});
        py::object image = with_dtype(read_attr(np, TVK_NAME("zeros")), {shape}, u32);
        BufferView buf;
        if (!buf.acquire_writable(image) || buf.view().len != n * kDriveRowBytes)
            raise_error(PyExc_RuntimeError, "drive image is not a writable contiguous array");
        auto* base = static_cast<unsigned char*>(buf.view().buf);
        py::object rows = steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle d = PyTuple_GET_ITEM(drives.ptr(), i);
            write_drive_row(base + i * kDriveRowBytes, get_item(drive_cmdq, d), d);
            append(rows, get_item(caches, d));
        }
        set_item(drive_images, pl[0], image);
        py::object envs;
        if (n > 0)
            envs = call(read_attr(np, TVK_NAME("stack")), {rows});
        else
            envs = with_dtype(read_attr(np, TVK_NAME("zeros")), {tuple_of({py_int(0), envelope_samples()})},
                           read_attr(np, TVK_NAME("int16")));
        set_item(env_images, pl[0], envs);
    }

    py::object probe_images = steal(PyDict_New());
    py::object probe_cmdq = read_attr(self, TVK_NAME("probe_cmdq"));
    py::object i32 = read_attr(np, TVK_NAME("int32"));
    py::object keys = as_tuple(probe_cmdq);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(keys.ptr()); ++k) {
        py::handle p = PyTuple_GET_ITEM(keys.ptr(), k);
        py::object joined = join_probe_words(get_item(probe_cmdq, p));
        set_item(probe_images, p, with_dtype(read_attr(np, TVK_NAME("frombuffer")), {joined}, i32));
    }
    return tuple_of({env_images, drive_images, probe_images});
}

}  // namespace tvk::assembler
