// Writes model and column descriptions into a dbt schema file, keeping its
// comments, key order and layout (round-trip load and dump).
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.modify_yaml";

constexpr qm::Namespace own{MODULE};

// The change set travels as base64 of its UTF-8 JSON text.
py::object decode_change_set_text(py::handle modifications_data) {
    py::object raw = own("base64").attr("b64decode")(modifications_data);
    return raw.attr("decode")("utf-8");
}

py::object read_document(py::handle yaml, py::handle yaml_file_path) {
    py::object text = own("Path")(yaml_file_path).attr("read_text")("encoding"_a = "utf-8");
    return yaml.attr("load")(text);
}

// The first entry of `entries` whose "name" equals `name`.
py::object first_named(py::handle entries, py::handle name) {
    for (py::handle entry : entries) {
        if (py::object(entry["name"]).equal(py::reinterpret_borrow<py::object>(name))) return py::reinterpret_borrow<py::object>(entry);
    }
    return py::object();
}

// Puts the model entry in place: an entry with only "name" when the file
// has none for the model yet.
void ensure_model_entry(py::handle models, py::handle model_name) {
    py::list names;
    for (py::handle entry : models) names.append(entry["name"]);
    if (!names.contains(model_name)) {
        py::dict entry;
        entry["name"] = model_name;
        models.attr("append")(entry);
    }
}

// The first column entry of each name, so that every change finds its entry
// in one lookup however many columns the model has.  Entries without a name,
// or whose name cannot be a key, never match.
py::dict first_column_by_name(py::handle columns) {
    py::dict index;
    for (py::handle column : columns) {
        if (!py::hasattr(column, "get")) continue;
        py::object name = column.attr("get")("name");
        if (name.is_none() || PyObject_Hash(name.ptr()) == -1) {
            PyErr_Clear();
            continue;
        }
        index.attr("setdefault")(name, column);
    }
    return index;
}

void apply_column_changes(py::handle model, py::handle changes) {
    py::object columns;
    py::dict index;
    for (py::handle item : changes.attr("items")()) {
        py::object column_name = item[py::int_(0)];
        py::object description = item[py::int_(1)];
        if (!columns) {
            if (!model.contains("columns")) model["columns"] = py::list();
            columns = model["columns"];
            index = first_column_by_name(columns);
        }
        if (index.contains(column_name)) {
            index[column_name]["description"] = description;
        } else {
            py::dict column;
            column["name"] = column_name;
            column["description"] = description;
            columns.attr("append")(column);
            index[column_name] = columns[py::int_(-1)];
        }
    }
}

// Dumps the whole document, then writes it as UTF-8 through a temporary file
// beside the schema file, so a failed dump or write leaves the file as it was.
void write_document(py::handle yaml, py::handle document, py::handle yaml_file_path) {
    py::object stream = own("io").attr("StringIO")();
    yaml.attr("dump")(document, stream);
    py::object text = stream.attr("getvalue")();
    own("write_file_atomically")(yaml_file_path, text.attr("encode")("utf-8"));
}

py::object modify_yaml(qm::Args& a) {
    py::object modifications_data = a["modifications_data"];
    if (!qm::truthy(modifications_data)) return py::none();
    py::object text = decode_change_set_text(modifications_data);

    py::object yaml = own("YAML")();
    py::object data = own("json").attr("loads")(text);
    py::object document = read_document(yaml, a["yaml_file_path"]);

    py::object model_name = data["modelName"];
    py::object models = document["models"];
    ensure_model_entry(models, model_name);
    if (data.contains("description")) {
        first_named(models, model_name)["description"] = data["description"];
    }
    py::object model = first_named(models, model_name);
    apply_column_changes(model, data["changes"]);

    yaml.attr("indent")("mapping"_a = 2, "sequence"_a = 4, "offset"_a = 2);
    write_document(yaml, document, a["yaml_file_path"]);
    return py::none();
}
}  // namespace

QUILLMERE_MODULE("quillmere.cli.modify_yaml") {
    qm::import(m, "base64");
    qm::import(m, "json");
    qm::import(m, "io");
    qm::from_import(m, "pathlib", {"Path"});
    qm::from_import(m, "typing", {"Optional"});
    qm::from_import(m, "ruamel.yaml", {"YAML"});
    qm::from_import(m, "quillmere.cli.utils.files_and_directories", {"write_file_atomically"});

    qm::def(m, "modify_yaml(yaml_file_path: str, modifications_data: Optional[str] = None) -> None", modify_yaml);
}
