// The columns (names and types, in the warehouse's order) of the relation a
// node builds: table metadata on BigQuery, a describe statement in a query
// macro elsewhere.  `describe_parallel` can write them into catalog.json.
#include "quillmere/cli/preview/fanout.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using qm::eq;

constexpr const char* MODULE = "quillmere.cli.preview.describe";
constexpr qm::Namespace own{MODULE};

// Attribute of a project whose relation names were looked up, once, by the
// process that opened a pool: node id -> relation name (or None).  Worker
// copies use it instead of re-parsing the project each on its own.
const char* RESOLVED = "_resolved_relation_names";

// The quote of the dialect's quoted identifiers.
const char* identifier_quote(py::handle dialect) {
    return eq(dialect, "databricks") || eq(dialect, "bigquery") ? "`" : "\"";
}

// One part of a relation name: an identifier of the dialect, either quoted
// (any character, the quote doubled inside) or bare (a letter or underscore,
// then letters, digits, underscores and dollar signs).
py::object identifier_part_pattern(const char* quote) {
    py::object q = qm::late("re", "escape")(quote);
    py::object pattern = py::str("{0}((?:[^{0}]|{0}{0})+){0}|([^\\W\\d][\\w$]*)").format(q);
    return qm::late("re", "compile")(pattern);
}

struct IdentifierPart {
    py::object text;  // the identifier itself: quotes removed, doubled quotes made single
    bool quoted;
};

// The parts of a relation name read as one chain of one to three
// identifiers joined by dots, nothing before, between or after them; empty
// when the name is anything else.  Only such a name goes into a statement:
// it can name one relation and never end the statement or start another.
std::vector<IdentifierPart> identifier_chain(py::handle dialect, py::handle relation_name) {
    if (!py::isinstance<py::str>(relation_name)) return {};
    py::str text = py::reinterpret_borrow<py::str>(relation_name);
    size_t length = py::len(text);
    const char* quote = identifier_quote(dialect);
    py::object pattern = identifier_part_pattern(quote);
    std::vector<IdentifierPart> parts;
    size_t pos = 0;
    while (true) {
        py::object found = pattern.attr("match")(text, pos);
        if (found.is_none() || parts.size() == 3) return {};
        py::object quoted = found.attr("group")(1);
        if (quoted.is_none()) {
            parts.push_back({found.attr("group")(2), false});
        } else {
            parts.push_back({quoted.attr("replace")(py::str(quote) + py::str(quote), quote), true});
        }
        pos = found.attr("end")().cast<size_t>();
        if (pos == length) return parts;
        if (!eq(text[py::int_(pos)], ".")) return {};
        ++pos;
    }
}

// An identifier as PostgreSQL stores it: a bare one with its ASCII letters
// in lower case (other letters keep theirs, as in a UTF-8 database), and any
// one cut to 63 bytes without splitting a character.
py::object postgres_identifier(const IdentifierPart& part) {
    std::string text = part.text.cast<std::string>();
    if (!part.quoted) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const size_t max_bytes = 63;
    if (text.size() > max_bytes) {
        size_t cut = max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return py::str(text);
}

// A PostgreSQL string literal that reads the same whatever
// standard_conforming_strings says: E'...' with backslashes and quotes
// doubled.
py::object postgres_literal(py::handle text) {
    py::object escaped = text.attr("replace")("\\", "\\\\").attr("replace")("'", "''");
    return py::str("E'") + escaped + py::str("'");
}

// The PostgreSQL describe statement: information_schema's columns where it
// lists the relation (its type texts), else the relation's live columns
// from the system catalog in attribute order (materialized views are not in
// information_schema), types as format_type writes them.
py::object postgres_statement(py::handle schema, py::handle table) {
    py::object s = postgres_literal(schema), t = postgres_literal(table);
    return py::str(
               "WITH listed AS (\n"
               "    SELECT column_name::text AS column_name, data_type::text AS data_type, "
               "ordinal_position::int AS position\n"
               "    FROM information_schema.columns WHERE table_schema = {0} AND table_name = {1}\n"
               ")\n"
               "SELECT column_name, data_type FROM (\n"
               "    SELECT column_name, data_type, position FROM listed\n"
               "    UNION ALL\n"
               "    SELECT a.attname::text, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnum::int\n"
               "    FROM pg_catalog.pg_attribute AS a\n"
               "    JOIN pg_catalog.pg_class AS c ON c.oid = a.attrelid\n"
               "    JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace\n"
               "    WHERE n.nspname = {0} AND c.relname = {1} AND a.attnum > 0 AND NOT a.attisdropped\n"
               "    AND NOT EXISTS (SELECT 1 FROM listed)\n"
               ") AS described ORDER BY position\n")
        .format(s, t);
}

// The describe statement and the result keys read into "name" and "type",
// for a relation name that is an identifier chain.
std::tuple<py::object, const char*, const char*> describe_statement(py::handle dialect, py::handle relation_name,
                                                                    const std::vector<IdentifierPart>& parts) {
    py::str relation(relation_name);
    if (eq(dialect, "snowflake")) return {py::str("DESCRIBE TABLE ") + relation + py::str("\n"), "name", "type"};
    if (eq(dialect, "databricks")) {
        return {py::str("DESCRIBE TABLE ") + relation + py::str("\n"), "col_name", "data_type"};
    }
    if (eq(dialect, "duckdb")) {
        return {py::str("DESCRIBE TABLE ") + relation + py::str("\n"), "column_name", "column_type"};
    }
    if (eq(dialect, "redshift")) {
        return {py::str("SHOW COLUMNS FROM TABLE ") + relation + py::str("\n"), "column_name", "data_type"};
    }
    if (eq(dialect, "postgres")) {
        if (parts.size() != 3) {
            qm::raise(PyExc_ValueError,
                      py::str("Relation name {!r} is not database.schema.table").format(relation_name));
        }
        return {postgres_statement(postgres_identifier(parts[1]), postgres_identifier(parts[2])), "column_name",
                "data_type"};
    }
    qm::raise(PyExc_ValueError, py::str("Unsupported dialect {!r}").format(dialect));
}

// A databricks DESCRIBE lists partition and detail sections after the
// columns, from an empty row or one starting with "#".
bool ends_column_list(py::handle dialect, py::handle name) {
    if (!eq(dialect, "databricks")) return false;
    if (name.is_none()) return true;
    py::str text(name);
    return !qm::truthy(text) || qm::truthy(text.attr("startswith")("#"));
}

// The relation name of a node from the manifest; when it has none and
// `may_reparse` is still set, the project is re-parsed (clearing the flag)
// and asked again.  The parse writes into a temporary target: the project's
// manifest.json stays as other tools read it.
py::object looked_up_relation(py::handle proj, py::handle node_id, bool& may_reparse) {
    py::object relation = proj.attr("get_relation_name")(node_id);
    if (relation.is_none() && may_reparse) {
        qm::target::reparse_apart(proj);
        may_reparse = false;
        relation = proj.attr("get_relation_name")(node_id);
    }
    return relation;
}

py::object relation_name_of(py::handle proj, py::handle node_id) {
    if (py::hasattr(proj, RESOLVED)) {
        py::dict resolved = proj.attr(RESOLVED);
        if (resolved.contains(node_id)) return resolved[node_id];
    }
    bool may_reparse = true;
    return looked_up_relation(proj, node_id, may_reparse);
}

// Whether the manifest has the node as an ephemeral model: a CTE inlined
// into the models that select from it, with no relation of its own.
bool is_ephemeral(py::handle proj, py::handle node_id) {
    py::object manifest = py::getattr(proj, "manifest", py::none());
    if (!py::isinstance<py::dict>(manifest) || !manifest.contains("nodes")) return false;
    py::object node = manifest["nodes"].attr("get")(node_id);
    if (!py::isinstance<py::dict>(node)) return false;
    py::object config = node.attr("get")("config");
    return py::isinstance<py::dict>(config) && eq(config.attr("get")("materialized"), "ephemeral");
}

py::object get_columns_dialect(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"];
    proj.attr("mount_manifest")();
    if (is_ephemeral(proj, node_id)) {
        return py::make_tuple(py::str(node_id) + py::str(" is an ephemeral model: it has no relation in the "
                                                         "database to describe."),
                              py::none());
    }
    py::object relation_name = relation_name_of(proj, node_id);
    if (relation_name.is_none()) {
        return py::make_tuple(py::str("Can't find relation ") + py::str(node_id) +
                                  py::str(" in manifest after compiling."),
                              py::none());
    }
    py::object dialect = proj.attr("dialect");
    if (eq(dialect, "bigquery")) return own("bq_describe")(proj, relation_name);
    std::vector<IdentifierPart> parts = identifier_chain(dialect, relation_name);
    if (parts.empty()) {
        return py::make_tuple(py::str("The relation name of {} is not one identifier of one to three parts, so "
                                      "nothing was sent: {!r}")
                                  .format(node_id, relation_name),
                              py::none());
    }
    auto [statement, name_key, type_key] = describe_statement(dialect, relation_name, parts);
    py::tuple run = qm::preview::run_query_macro(MODULE, proj, "describe", statement, proj.attr("target_path"), "test");
    py::object out = run[0], saved = run[1];
    if (saved.is_none() || !qm::truthy(saved)) return py::make_tuple(out, py::none());
    py::list columns;
    for (auto row : own("json").attr("loads")(saved)) {
        py::object name = row[name_key];
        if (ends_column_list(dialect, name)) break;
        py::dict column;
        column["name"] = name;
        column["type"] = row[type_key];
        columns.append(column);
    }
    return py::make_tuple(out, columns);
}

py::object process_describe_output(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"];
    py::tuple output = a["output"];
    py::object text = output[0], columns = output[1];
    if (!columns.is_none() && qm::truthy(columns)) return own("DescribeOutput")(py::none(), columns);
    py::object types = own("QuillmereErrorType");
    py::object kind, message;
    if (qm::truthy(text) && qm::contains(text, py::str("Database Error"))) {
        kind = types.attr("DATABASE_ERROR");
        message = own("get_text_after")(text, "Database Error").attr("strip")();
    } else if (!columns.is_none()) {
        kind = types.attr("DATABASE_ERROR");
        message = py::str("No columns found for ") + py::str(node_id) + py::str(" in database.");
    } else {
        kind = types.attr("FILE_NOT_FOUND");
        message = qm::truthy(text) ? text : py::str("");
    }
    py::list errors;
    errors.append(own("QuillmereCliError")(node_id, kind, message, proj.attr("dialect")));
    return own("DescribeOutput")(errors, py::none());
}

py::object describe(qm::Args& a) {
    py::object proj = a["proj"], node_id = a["node_id"];
    return own("process_describe_output")(proj, node_id, own("get_columns_dialect")(proj, node_id));
}

// The catalog section of a node id: sources have their own.
const char* catalog_section(py::handle node_id) {
    return qm::truthy(node_id.attr("startswith")("source.")) ? "sources" : "nodes";
}

// A catalog entry for a relation the catalog does not list yet, from the
// node's manifest entry.
py::dict new_catalog_entry(py::handle proj, py::handle node_id, const char* section) {
    py::object node = proj.attr("manifest")[py::str(section)][node_id];
    py::object config = node.attr("get")("config");
    py::dict metadata;
    metadata["type"] = qm::truthy(config) ? config.attr("get")("materialized") : py::none();
    metadata["schema"] = node.attr("get")("schema");
    py::object name = node.attr("get")("alias");
    if (!qm::truthy(name)) name = node.attr("get")("identifier");
    if (!qm::truthy(name)) name = node.attr("get")("name");
    metadata["name"] = name;
    metadata["database"] = node.attr("get")("database");
    metadata["comment"] = py::none();
    metadata["owner"] = py::none();
    py::dict entry;
    entry["metadata"] = metadata;
    entry["columns"] = py::dict();
    entry["stats"] = py::dict();
    entry["unique_id"] = node_id;
    return entry;
}

void update_catalog(py::handle proj, py::handle node_ids, py::handle results) {
    py::dict to_save;
    py::list ids(py::reinterpret_borrow<py::object>(node_ids));
    size_t i = 0;
    for (auto result : results) {
        py::object node_id = ids[i++];
        if (result.is_none() || !py::hasattr(result, "column_dict")) continue;
        py::object column_dict = result.attr("column_dict");
        if (column_dict.is_none() || !qm::truthy(column_dict)) continue;
        py::dict columns;
        to_save[node_id] = columns;
        size_t j = 0;
        for (auto column : column_dict) {
            py::dict entry;
            entry["type"] = column["type"];
            entry["index"] = py::int_(j++);
            entry["name"] = column["name"];
            entry["comment"] = py::none();
            columns[column["name"]] = entry;
        }
    }
    bool any = false;
    for (auto item : to_save) any = any || qm::truthy(item.second);
    if (!any) return;
    // A missing catalog is generated in a temporary target (dbt writes a
    // manifest and run results beside it); only catalog.json is written here.
    if (py::hasattr(proj, "catalog") || qm::target::exists(proj.attr("catalog_path"))) {
        proj.attr("mount_catalog")();
    } else {
        qm::target::apart(proj, [&] { return proj.attr("mount_catalog")(); });
    }
    py::object catalog = proj.attr("catalog");
    for (auto item : to_save) {
        const char* section = catalog_section(item.first);
        if (!catalog.contains(section)) catalog[py::str(section)] = py::dict();
        py::object entries = catalog[py::str(section)];
        if (!entries.contains(item.first)) {
            proj.attr("mount_manifest")();
            entries[item.first] = new_catalog_entry(proj, item.first, section);
        }
        entries[item.first]["columns"] = item.second;
    }
    proj.attr("save_catalog")();
}

py::object describe_parallel(qm::Args& a) {
    py::object proj = a["proj"], node_ids = a["node_ids"];
    if (!qm::truthy(node_ids)) return qm::preview::empty_success();
    if (a.truthy("defer")) {
        proj.attr("mount_manifest")();
        py::object node_to_compile;
        for (auto key : proj.attr("manifest")["nodes"]) {
            if (!qm::contains(node_ids, key)) {
                node_to_compile = py::reinterpret_borrow<py::object>(key);
                break;
            }
        }
        if (!node_to_compile) qm::raise(qm::builtin("Exception"), "All nodes selected, use dbt docs generate instead");
        py::list one;
        one.append(node_to_compile);
        // Into a temporary target; the project holds the manifest it wrote.
        py::object failed = qm::preview::compile_failure(qm::target::compile_apart(proj, one, py::bool_(true)));
        if (failed) return failed;
    }
    py::list items(node_ids);
    // The pool's workers take their relation names from this process: one
    // re-parse at most, and none of them rewrites manifest.json meanwhile.
    auto resolve = [&] {
        py::dict resolved;
        bool may_reparse = true;
        for (auto node_id : items) resolved[node_id] = looked_up_relation(proj, node_id, may_reparse);
        proj.attr(RESOLVED) = resolved;
    };
    auto forget = [&] {
        if (py::hasattr(proj, RESOLVED)) py::delattr(proj, RESOLVED);
    };
    py::list results = qm::preview::run_per_node(proj, py::len(node_ids), own("describe"), items, resolve, forget);
    if (a.truthy("update") && py::len(results)) update_catalog(proj, node_ids, results);
    return qm::preview::results_envelope(results);
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.preview.describe") {
    qm::import(m, "json");
    qm::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    qm::from_import(m, "quillmere.cli.dbt.macros", {"_run_generated_macro"});
    qm::from_import(m, "quillmere.cli.dbt.templates", {"QUERY_PREVIEW_TEMPLATE"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});
    qm::from_import(m, "quillmere.cli.preview._bq_helper", {"bq_describe"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cli.utils.strings", {"get_text_after"});

    qm::preview::record_class(m, "DescribeOutput",
                              {{"errors", "Optional[List[QuillmereCliError]]"},
                               {"column_dict", "Optional[List[Dict[str, str]]]"}});

    qm::def(m, "get_columns_dialect(proj: DBTProject, node_id: str) -> Tuple[str, Optional[List[Dict[str, str]]]]",
            get_columns_dialect);
    qm::def(m,
            "process_describe_output(proj: DBTProject, node_id: str, "
            "output: Tuple[Optional[str], Optional[List[Dict[str, str]]]]) -> DescribeOutput",
            process_describe_output);
    qm::def(m, "describe(proj: DBTProject, node_id: str) -> DescribeOutput", describe);
    qm::def(m,
            "describe_parallel(proj: DBTProject, node_ids: List[str], update: bool = False, defer: bool = False) "
            "-> Dict[str, Any]",
            describe_parallel);
}
