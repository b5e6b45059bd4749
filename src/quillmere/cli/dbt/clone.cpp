// A copy of production in a schema of its own: the production tables cloned
// into it and the project's views built there by dbt; the run SQL of the
// project as if it wrote into that schema; and the scan cost of its nodes.
#include "quillmere/cli/schema_guard.hpp"
#include "quillmere/cli/temporary_target.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.dbt.clone";
constexpr qm::Namespace own{MODULE};

// Materializations that hold no table of their own to clone: a view is built
// again by dbt, an ephemeral model is only a CTE.
bool builds_no_table(py::handle materialized) {
    return qm::eq(materialized, "view") || qm::eq(materialized, "ephemeral");
}

// Resource types that own a relation in the warehouse.  Tests, analyses and
// operations have none.
bool owns_relation(py::handle node) {
    py::object type = node.attr("get")("resource_type");
    return qm::eq(type, "model") || qm::eq(type, "seed") || qm::eq(type, "snapshot");
}

// The relation's name in the warehouse: the alias, else the node's name.
py::object table_name(py::handle node) {
    py::object alias = node.attr("get")("alias");
    return qm::truthy(alias) ? alias : py::object(node["name"]);
}

// database.schema.table; each part in backticks on BigQuery.
py::object qualified_name(py::handle dialect, py::handle database, py::handle schema, py::handle table) {
    py::list parts;
    for (py::handle part : {database, schema, table}) parts.append(py::str(part));
    if (qm::eq(dialect, "bigquery")) return py::str("`") + py::str("`.`").attr("join")(parts) + py::str("`");
    return py::str(".").attr("join")(parts);
}

// Names written into the macro as bare SQL text: ASCII letters, digits and
// the characters _ - $ only, so that nothing in them can end a name or a
// statement.
bool safe_name(py::handle value) {
    if (!py::isinstance<py::str>(value)) return false;
    return !qm::late("re", "fullmatch")(R"([A-Za-z0-9_$\-]+)", value).is_none();
}

py::object refusal(py::str message) { return py::make_tuple(py::str(""), message, py::bool_(false)); }

// The first given id that is not a node of the loaded manifest (a source, a
// disabled node, a typo), or a null object.
py::object unknown_node(py::handle proj, py::handle node_ids) {
    if (node_ids.is_none()) return py::object();
    py::object nodes = proj.attr("manifest")["nodes"];
    for (auto node_id : node_ids) {
        if (!qm::contains(nodes, node_id)) return py::reinterpret_borrow<py::object>(node_id);
    }
    return py::object();
}

// One clone entry per selected node, in selection order, plus whether the
// node gets a table statement and whether dbt builds it as a view (models
// only: an analysis is configured as a view too, but dbt never runs it).
struct CloneEntry {
    py::dict entry;
    py::object database, table;
    bool table_statement;
    bool view_run;
};

std::vector<CloneEntry> clone_entries(py::handle proj, py::handle node_list, py::handle prod_db,
                                      py::handle prod_schema, py::handle clone_schema) {
    py::object dialect = proj.attr("dialect");
    py::object nodes = proj.attr("manifest")["nodes"];
    std::vector<CloneEntry> entries;
    for (auto node_id : node_list) {
        py::object node = nodes[node_id];
        py::object config = node["config"];
        py::object materialized = config["materialized"];
        py::object enabled = config["enabled"];
        py::object database = node.attr("get")("database");
        py::object table = table_name(node);
        py::dict entry;
        entry["node_id"] = node_id;
        entry["fqtn_original"] = qualified_name(dialect, prod_db, prod_schema, table);
        entry["fqtn_clone"] = qualified_name(dialect, database, clone_schema, table);
        entry["type"] = materialized;
        entry["enabled"] = enabled;
        bool on = qm::truthy(enabled);
        entries.push_back({entry, database, table,
                           on && !builds_no_table(materialized) && owns_relation(node),
                           on && qm::eq(materialized, "view") && qm::eq(node.attr("get")("resource_type"), "model")});
    }
    return entries;
}

// The refusal of a name that may not go into the macro, or of a clone over
// production itself; a null object when all is well.
py::object check_names(py::handle proj, py::handle prod_db, py::handle prod_schema, py::handle clone_schema,
                       bool per_table, const std::vector<CloneEntry>& entries) {
    std::vector<std::pair<std::string, py::object>> names = {
        {"profile database", proj.attr("db")},
        {"clone schema", py::reinterpret_borrow<py::object>(clone_schema)},
        {"production database", py::reinterpret_borrow<py::object>(prod_db)},
        {"production schema", py::reinterpret_borrow<py::object>(prod_schema)},
    };
    if (per_table) {
        for (const auto& e : entries) {
            if (!e.table_statement) continue;
            names.push_back({"database of " + qm::str(e.entry["node_id"]), e.database});
            names.push_back({"table name of " + qm::str(e.entry["node_id"]), e.table});
        }
    }
    for (const auto& [label, value] : names) {
        if (!safe_name(value)) {
            return refusal(py::str("Refused to clone: the {} {!r} may hold only ASCII letters, digits, "
                                   "underscores, hyphens and dollar signs")
                               .format(label, value));
        }
    }
    // Warehouses fold unquoted names: "Prod" and "PROD" are one schema.  A
    // clone table differs from its original at least in the schema, so this
    // also keeps every clone statement off its own original.
    if (clone_schema.attr("lower")().equal(prod_schema.attr("lower")())) {
        return refusal(py::str("Refused to clone: the clone schema {!r} is the production schema {!r}")
                           .format(clone_schema, prod_schema));
    }
    return py::object();
}

// The statement blocks of the production-clone macro.
py::str macro_contents(py::handle proj, py::handle prod_db, py::handle prod_schema, py::handle clone_schema,
                       bool per_table, const std::vector<CloneEntry>& entries, bool dry_run) {
    std::string text = "USE DATABASE " + qm::str(proj.attr("db")) + "\n";
    text += "{% set schemas_stmt %}\n";
    text += "CREATE SCHEMA IF NOT EXISTS " + qm::str(clone_schema) + "\n";
    text += "{% endset %}\n";
    text += "{% set clone_stmt %}\n";
    bool any_statement = !per_table;
    if (!per_table) {
        text += "CREATE OR REPLACE SCHEMA " + qm::str(clone_schema) + " CLONE " + qm::str(prod_db) + "." +
                qm::str(prod_schema) + ";\n";
    } else {
        for (const auto& e : entries) {
            if (!e.table_statement) continue;
            text += "CREATE OR REPLACE TABLE " + qm::str(e.entry["fqtn_clone"]) + " CLONE " +
                    qm::str(e.entry["fqtn_original"]) + ";\n";
            any_statement = true;
        }
    }
    text += "{% endset %}\n";
    if (dry_run) {
        text += "{% do log(schemas_stmt, info=true) %}\n";
        text += "{% do log(clone_stmt, info=true) %}\n";
    } else {
        text += "{% do run_query(schemas_stmt) %}\n";
        // An empty statement is an error on some warehouses (PostgreSQL):
        // a selection without tables runs no clone block.
        if (any_statement) text += "{% do run_query(clone_stmt) %}\n";
    }
    return py::str(text);
}

py::object create_clone(qm::Args& a) {
    py::object proj = a["proj"];
    py::object prod_db = a["prod_db"], prod_schema = a["prod_schema"], clone_schema = a["clone_schema"];
    bool dry_run = a.truthy("dry_run");
    proj.attr("mount_manifest")();
    proj.attr("get_db")();
    py::object unknown = unknown_node(proj, a["node_ids"]);
    if (unknown) return refusal(py::str("Refused to clone: {!r} is not a node of the manifest").format(unknown));
    py::object node_list = proj.attr("get_node_list")(a["node_ids"], a["predecessor_depth"], a["successor_depth"]);
    std::vector<CloneEntry> entries = clone_entries(proj, node_list, prod_db, prod_schema, clone_schema);

    // Snowflake clones the whole schema in one statement; every other
    // warehouse clones table by table.
    bool per_table = !qm::eq(proj.attr("dialect"), "snowflake");
    py::object refused = check_names(proj, prod_db, prod_schema, clone_schema, per_table, entries);
    if (refused) return refused;

    py::str contents = macro_contents(proj, prod_db, prod_schema, clone_schema, per_table, entries, dry_run);
    py::tuple run = qm::late("quillmere.cli.dbt.macros", "_run_generated_macro")(
        proj, "production_clone", "production_clone", own("BASIC_MACRO_TEMPLATE"), contents);
    py::object out = run[0];
    // dbt's error heading, or a run that dbt itself reports as failed.
    bool reported = qm::truthy(own("DBTError").attr("has_dbt_error")(out));
    if (reported || !qm::truthy(run[2])) {
        return py::make_tuple(out, reported ? py::str("") : py::str(run[1]), py::bool_(false));
    }
    if (dry_run) return py::make_tuple(out, py::str(""), py::bool_(true));

    // dbt selects by name (and version), not by unique id.
    py::object selector = qm::late("quillmere.cli.project", "_node_selector");
    py::list command;
    command.append("run");
    command.append("-s");
    bool any_view = false;
    for (const auto& e : entries) {
        if (!e.view_run) continue;
        command.append(selector(proj, e.entry["node_id"]));
        any_view = true;
    }
    if (!any_view) return py::make_tuple(out, py::str(""), py::bool_(true));
    // dbt writes this run's compiled and run SQL, manifest and run results
    // for the clone schema: into a temporary target, so that the project's
    // own keep pointing at its own schema.
    py::tuple views = qm::target::apart(proj, [&] { return proj.attr("run_dbt_command")(command); });
    return py::make_tuple(py::object(views[0]) + py::str("\n\n") + out, views[1], views[2]);
}

// create_clone's refusal of a clone schema where the project's own relations
// live, made before the clone schema is patched in: the manifest is then the
// project's own (one parsed with the clone schema in place would name that
// schema for every node).
py::object refuse_the_project_s_schemas(py::object func, qm::Args& w) {
    py::object args = w["args"], kwargs = w["kwargs"];
    py::object bound;
    try {
        bound = qm::late("inspect", "signature")(func).attr("bind")(*args, **kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return func(*args, **kwargs);  // which raises the binding error itself
    }
    bound.attr("apply_defaults")();
    py::object proj = bound.attr("arguments")["proj"], clone_schema = bound.attr("arguments")["clone_schema"];
    if (!clone_schema.is_none()) {
        proj.attr("mount_manifest")();
        std::vector<qm::schema_guard::Taken> taken;
        qm::schema_guard::add_manifest_schemas(taken, proj.attr("manifest"), "the project's manifest");
        py::object refused = qm::schema_guard::clash(
            proj.attr("dialect"), py::str("Refused to clone: the clone schema {!r}").format(clone_schema), clone_schema,
            taken, false);
        if (refused) return refusal(refused);
    }
    return func(*args, **kwargs);
}

// Puts in the project's own run SQL directory `run_sql_path` the run SQL
// that the run in the temporary target made for each node of `outcomes`
// (node id -> whether its file appeared), replacing the node's file; a node
// that got none is left without one, as a run in the project's own target
// would leave it.  Called while the project points at the temporary target.
void put_back_run_sql(py::handle proj, py::handle outcomes, py::handle run_sql_path) {
    py::object path = qm::late("os", "path");
    py::object isfile = path.attr("isfile");
    for (auto item : outcomes.attr("items")()) {
        py::object node_id = item[py::int_(0)];
        py::object made = proj.attr("get_compiled_sql_path")(node_id, "errors"_a = py::list(), "get_run_sql"_a = true);
        if (made.is_none()) continue;
        py::object destination = path.attr("join")(run_sql_path, path.attr("relpath")(made, proj.attr("run_sql_path")));
        // A test's path names its schema file, under which dbt keeps a
        // directory of run SQL: only files are replaced or removed.
        if (qm::truthy(item[py::int_(1)]) && qm::truthy(isfile(made))) {
            qm::target::replace_with_copy(made, destination);
        } else if (qm::truthy(isfile(destination))) {
            qm::late("os", "remove")(destination);
        }
    }
}

// The run SQL as if the project wrote into the clone schema.  dbt's parse
// and runs for it write a manifest, run results and compiled SQL that point
// at the clone schema: they go into a temporary target, and only the
// selected nodes' run SQL files are put in the project's target.  The
// project holds the manifest it held before.
py::object generate_cloned_run_sql_files(qm::Args& a) {
    static const char* const IN_MEMORY[] = {"manifest", "manifest_obj"};
    py::object proj = a["proj"];
    py::dict attrs = proj.attr("__dict__");
    py::dict held;
    for (const char* name : IN_MEMORY) {
        if (attrs.contains(name)) held[name] = attrs[name];
    }
    py::object run_sql_path = proj.attr("run_sql_path");
    return qm::finally(
        [&] {
            return qm::target::apart(proj, [&]() -> py::object {
                py::tuple triple = proj.attr("generate_run_sql_files")(a["node_ids"]);
                put_back_run_sql(proj, qm::late("json", "loads")(triple[0]), run_sql_path);
                return triple;
            });
        },
        [&] {
            for (const char* name : IN_MEMORY) {
                if (held.contains(name)) {
                    attrs[name] = held[name];
                } else {
                    attrs.attr("pop")(name, py::none());
                }
            }
        });
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.dbt.clone") {
    qm::import(m, "re");
    qm::from_import(m, "typing", {"List", "Optional", "Tuple"});
    qm::from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::from_import(m, "quillmere.cli.dbt.macros", {"generate_and_execute_macro"});
    qm::from_import(m, "quillmere.cli.dbt.templates", {"BASIC_MACRO_TEMPLATE"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});

    // Both functions run inside the clone schema: every dbt run they make
    // renders and builds into it.
    py::object in_clone_schema = m.attr("DBTProject").attr("set_schema_temporarily")("clone_schema");

    py::object outside_own_schemas = qm::decorator(m, "", refuse_the_project_s_schemas);
    m.attr("create_clone") = outside_own_schemas(in_clone_schema(qm::make_function(
        m,
        "create_clone(proj: DBTProject, prod_db: str, prod_schema: str, clone_schema: str, "
        "node_ids: Optional[List[str]] = None, successor_depth=0, predecessor_depth=0, dry_run=False) "
        "-> Tuple[str, str, bool]",
        create_clone)));

    m.attr("generate_cloned_run_sql_files") = in_clone_schema(qm::make_function(
        m,
        "generate_cloned_run_sql_files(proj: DBTProject, clone_schema: str, node_ids: Optional[List[str]] = None) "
        "-> Tuple[str, str, bool]",
        generate_cloned_run_sql_files));

    // The bytes each node's SELECT would scan and their cost, per node.  The
    // run SQL (DDL around the SELECT) is not what the warehouse should
    // estimate, and generating it runs dbt's `run`: the compiled SELECT is
    // validated instead.  `clone_schema` is accepted and not used.
    qm::def(m,
            "get_run_costs(proj, node_ids=None, successor_depth=0, predecessor_depth=0, clone_schema=None)",
            [](qm::Args& a) -> py::object {
                py::object proj = a["proj"];
                proj.attr("mount_manifest")();
                py::list node_list(proj.attr("get_node_list")(a["node_ids"], a["predecessor_depth"],
                                                              a["successor_depth"]));
                py::object validate = qm::late("quillmere.cli.preview.validate", "get_validation_parallel");
                py::object envelope = validate(proj, node_list);
                return envelope["stdout"];
            });
}
