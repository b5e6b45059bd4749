// Text patches of installed modules' source files, and their undoing.
//
// Sources are read as the file's own bytes and decoded with the encoding the
// file declares (PEP 263), without newline translation, so the text handed
// back for the restore writes the very same bytes again.  Files are replaced
// atomically.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.utils.packages";

constexpr qm::Namespace own{MODULE};

// The encoding a Python source file declares.  A UTF-8 byte order mark is
// kept in the text (as U+FEFF), so that encoding the text gives it back.
py::str source_encoding(py::handle data) {
    py::object readline = own("io").attr("BytesIO")(data).attr("readline");
    py::str encoding = py::tuple(own("tokenize").attr("detect_encoding")(readline))[0];
    if (encoding.equal(py::str("utf-8-sig"))) return py::str("utf-8");
    return encoding;
}

void write_source(py::handle path, py::handle text, py::handle encoding) {
    qm::late("quillmere.cli.utils.files_and_directories", "write_file_atomically")(path, text.attr("encode")(encoding));
}

// An unpatched text goes back in the encoding it declares itself.
void write_original(py::handle path, py::handle text) {
    write_source(path, text, source_encoding(text.attr("encode")("utf-8")));
}

// The path of the module's source file, or None when its spec names no file
// (such a module is left alone).  A module whose file is not Python source
// (built-in, frozen, compiled) cannot be patched.
py::object source_path(py::handle name, py::handle module) {
    py::object spec = py::getattr(module, "__spec__", py::none());
    if (spec.is_none()) return py::none();
    py::object origin = spec.attr("origin");
    if (!qm::truthy(origin)) return py::none();
    py::tuple suffixes = py::tuple(qm::late("importlib.machinery", "SOURCE_SUFFIXES"));
    if (!qm::truthy(spec.attr("has_location")) || !qm::truthy(origin.attr("endswith")(suffixes))) {
        qm::raise(qm::builtin("OSError"), py::str("could not get source code of module {}").format(name));
    }
    return origin;
}

// Patches one module's file; returns its restore entry, or None.
py::object patch(py::handle name, py::handle module, py::handle pairs) {
    py::object path = source_path(name, module);
    if (path.is_none()) return py::none();
    py::object file = qm::builtin("open")(path, "rb");
    py::object data = qm::finally([&] { return file.attr("read")(); }, [&] { file.attr("close")(); });
    py::str encoding = source_encoding(data);
    py::object original = data.attr("decode")(encoding);
    py::object patched = original;
    for (auto pair : pairs) {
        py::tuple find_replace = py::tuple(py::reinterpret_borrow<py::object>(pair));
        patched = patched.attr("replace")(find_replace[0], find_replace[1]);
    }
    write_source(path, patched, encoding);
    return py::make_tuple(path, original);
}

// Writes back what has been patched so far; the error that stopped the
// patching is the one the caller sees.
void undo(const py::dict& restore) {
    for (auto item : restore) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item.second);
        try {
            write_original(entry[0], entry[1]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.utils.packages") {
    qm::import(m, "importlib");
    qm::import(m, "io");
    qm::import(m, "os");
    qm::import(m, "tokenize");
    qm::from_import(m, "typing", {"Dict", "List", "Tuple"});

    // The lines with which dbt skips the children of a failed node, and the
    // same lines commented out.
    m.attr("prevent_skipping_on_error_from") = py::str(
        "\n"
        "            if runner.node.unique_id in self._skipped_children:\n"
        "                cause = self._skipped_children.pop(runner.node.unique_id)\n"
        "                runner.do_skip(cause=cause)\n");
    m.attr("prevent_skpping_on_error_to") = py::str(
        "\n"
        "            # if runner.node.unique_id in self._skipped_children:\n"
        "            #     cause = self._skipped_children.pop(runner.node.unique_id)\n"
        "            #     runner.do_skip(cause=cause)\n");
    py::list pairs;
    pairs.append(py::make_tuple(m.attr("prevent_skipping_on_error_from"), m.attr("prevent_skpping_on_error_to")));
    py::dict table;
    table["dbt.task.runnable"] = pairs;
    m.attr("PREVENT_SKIPPING_ON_ERROR") = table;
    py::dict annotations;
    annotations["PREVENT_SKIPPING_ON_ERROR"] = qm::eval(m, "Dict[str, List[Tuple[str, str]]]");
    m.attr("__annotations__") = annotations;

    // Imports every module of the fix table, then rewrites each one's source
    // file with the table's replacements applied in order.  Returns module
    // name -> (source file path, unpatched source text).  If a file cannot be
    // patched, the files patched before it are written back first.
    qm::def(m, "fix_imports(module_dict: Dict[str, List[Tuple[str, str]]]) -> Dict[str, Tuple[str, str]]",
            [](qm::Args& a) -> py::object {
                py::object fixes = a["module_dict"];
                py::object import_module = own("importlib").attr("import_module");
                py::list modules;
                for (auto name : fixes) modules.append(import_module(name));
                py::dict restore;
                Py_ssize_t i = 0;
                try {
                    for (auto name : fixes) {
                        py::object entry = patch(name, modules[i++], fixes[name]);
                        if (!entry.is_none()) restore[name] = entry;
                    }
                } catch (py::error_already_set&) {
                    undo(restore);
                    throw;
                }
                return restore;
            });

    // Writes each unpatched text back to its file; files that no longer
    // exist are passed over.
    qm::def(m, "reverse_fix_imports(reverse_helper: Dict[str, Tuple[str, str]]) -> None", [](qm::Args& a) -> py::object {
        py::object restore = a["reverse_helper"];
        py::object exists = own("os").attr("path").attr("exists");
        for (auto name : restore) {
            py::tuple entry = py::tuple(restore[name]);
            if (qm::truthy(exists(entry[0]))) write_original(entry[0], entry[1]);
        }
        return py::none();
    });
}
