// Data frames as HTML tables for pull-request comments.
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.utils.dataframes";

constexpr qm::Namespace own{MODULE};

py::object escape(py::handle text) { return py::module_::import("html").attr("escape")(text); }

// A cell's text made safe for HTML: numbers and missing values stay as they
// are, for pandas to format; anything else is escaped as its text.
py::object escape_cell(py::object cell) {
    py::object types = own("pd").attr("api").attr("types");
    if (qm::truthy(types.attr("is_scalar")(cell)) && qm::truthy(own("pd").attr("isna")(cell))) return cell;
    if (py::isinstance(cell, py::module_::import("numbers").attr("Number"))) return cell;
    return escape(py::str(cell));
}

py::object escape_label(py::object label) { return py::isinstance<py::str>(label) ? escape(label) : label; }

py::object escape_names(py::object axis) {
    py::list names;
    for (auto name : axis.attr("names")) names.append(escape_label(py::reinterpret_borrow<py::object>(name)));
    return axis.attr("set_names")(names);
}

// A copy of `df` whose text cells, labels and axis names are escaped.
py::object escaped_copy(py::handle df) {
    py::object types = own("pd").attr("api").attr("types");
    py::object shown = df.attr("copy")();
    py::cpp_function cell(&escape_cell);
    Py_ssize_t columns = py::len(shown.attr("columns"));
    for (Py_ssize_t i = 0; i < columns; ++i) {
        py::object series = shown.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), i)];
        if (qm::truthy(types.attr("is_object_dtype")(series)) || qm::truthy(types.attr("is_string_dtype")(series))) {
            shown.attr("isetitem")(i, series.attr("map")(cell));
        }
    }
    py::cpp_function label(&escape_label);
    shown = shown.attr("rename")("columns"_a = label, "index"_a = label);
    shown.attr("columns") = escape_names(shown.attr("columns"));
    shown.attr("index") = escape_names(shown.attr("index"));
    return shown;
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.utils.dataframes") {
    qm::import(m, "pandas", "pd");

    // Every newline inside a text cell becomes a line-break tag, in place.
    qm::def(m, "fix_multiline_df_cells(df: pd.DataFrame, html=False)", [](qm::Args& a) -> py::object {
        const char* replace_str = qm::truthy(a["html"]) ? "<br>" : "<br />";
        a["df"].attr("replace")("\\n", replace_str, "regex"_a = true, "inplace"_a = true);
        return py::none();
    });

    // The frame as a one-line borderless HTML table.  Cell texts are escaped
    // before their newlines become <br>, so only those tags reach the HTML
    // as markup.  The caller's frame gets its newlines replaced as well.
    qm::def(m, "generate_html_table(df, index=False)", [](qm::Args& a) -> py::object {
        py::object df = a["df"];
        py::object fix = own("fix_multiline_df_cells");
        py::object shown = escaped_copy(df);
        fix("df"_a = df, "html"_a = true);
        fix("df"_a = shown, "html"_a = true);
        py::str tbl = shown.attr("to_html")("na_rep"_a = " ", "border"_a = 0, "index"_a = a["index"], "escape"_a = false);
        py::list lines;
        for (auto line : tbl.attr("splitlines")()) lines.append(line.attr("strip")());
        return py::str("").attr("join")(lines);
    });
}
