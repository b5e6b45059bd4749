// The lineage parse pipeline as the two lineage modules share it: the
// per-call preparation (selection, relation names, compiled SQL, schema) and
// the per-model processing with what it reuses across the models of one call.
#pragma once

#include "quillmere/cli/lineage/records.hpp"
#include "quillmere/cli/utils/digraph.hpp"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qm::lineage {

namespace py = pybind11;

// Calls `visit` with every node of the sqlglot tree `tree` in the order
// of its find_all (breadth first, the expressions among each node's
// arguments and in their lists), without a Python generator per walk.
// `Expr` is sqlglot's class of expressions.
template <typename VisitFn>
void walk(py::handle tree, py::handle Expr, VisitFn&& visit) {
    py::str args("args");
    std::deque<py::object> queue{py::reinterpret_borrow<py::object>(tree)};
    auto enqueue = [&](PyObject* value) {
        int is_expr = PyObject_IsInstance(value, Expr.ptr());
        if (is_expr < 0) throw py::error_already_set();
        if (is_expr) queue.push_back(py::reinterpret_borrow<py::object>(value));
    };
    while (!queue.empty()) {
        py::object node = std::move(queue.front());
        queue.pop_front();
        visit(node);
        py::dict arguments = node.attr(args);
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(arguments.ptr(), &position, &key, &value)) {
            if (PyList_Check(value)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) enqueue(PyList_GET_ITEM(value, i));
            } else {
                enqueue(value);
            }
        }
    }
}

// Imports sqlglot, once, for the lineage modules (each calls this before
// its own sqlglot imports).  sqlglot's dialect module takes entry_points
// from importlib.metadata when it loads, for dialect plugins that it looks
// up only when asked for a dialect it does not have; importlib.metadata
// brings email, zipfile, pathlib and more, a tenth of a small project's
// lineage run.  So sqlglot loads against a stand-in for that module that
// loads the real one on first use, and the stand-in is gone once sqlglot is.
void import_sqlglot();

// Whether a relation name is a file or a table function, as dbt-duckdb
// renders a source with an external location: a quoted path (a glob too),
// or a call such as read_csv('data/*.csv', header=true).
bool external_relation(py::handle relation);

// The nodes filter_model_graph selects on `graph` for the given ids (None:
// no request, so every node): the requested nodes with their ancestors and
// descendants up to the depths (sources and seeds left out), and those with
// one more level of ancestors (sources and seeds kept).
struct Selection {
    bool whole = false;  // no request: the whole graph
    py::list full_node_list, full_node_list_with_parents;
};
Selection select_nodes(const graphs::DiGraph& graph, py::handle node_ids, py::handle adj_predecessor_depth,
                       py::handle adj_successor_depth);

// What a lineage call knows before it touches any model's SQL.
struct Prepared {
    graphs::DiGraph model_graph, table_dag, table_dag_with_parents;
    Selection selection;
    py::list errors;
    py::dict compiled_sql, schema_replaced, find_replace_dict, node_lookup, node_lookup_inv,
        table_nodes_original_file_paths;
};

// `full_optimize`: the models are optimised (lineage), not only qualified.
Prepared prepare(py::handle proj, py::handle node_ids, py::handle adj_predecessor_depth,
                 py::handle adj_successor_depth, py::handle recompile_if_necessary, bool full_optimize = true);

// Finds which of many texts occur in a text, in one pass over it
// (Aho-Corasick over the UTF-8 bytes).
class Occurrences {
public:
    explicit Occurrences(const std::vector<std::string>& patterns);
    // Per pattern, whether it occurs in `text`.
    std::vector<bool> in(const std::string& text) const;

private:
    struct State {
        std::vector<std::pair<unsigned char, int>> next;  // sorted by byte
        int fail = 0;
        std::vector<int> outputs;  // pattern indices ending here
    };
    int step(int state, unsigned char byte) const;
    std::vector<State> states_;
    size_t patterns_;
};

// The models of one lineage call share their dialect, relation names and
// catalog: the relation-name matcher and the sqlglot schema are built once
// per call, not once per model.
class ModelContext {
public:
    ModelContext(py::object dialect, py::object find_replace_dict, py::object schema_replaced,
                 py::object node_lookup_inv, bool full_optimize);

    py::object dialect, find_replace_dict, schema_replaced, node_lookup_inv, func_rules;
    // The dialect as sqlglot's own instance, made once for the call.
    py::object sqlglot_dialect;
    bool full_optimize;

    // `sql` with every relation name replaced by its internal table name, in
    // the order of the relation names (and, with `unquoted_too`, a quoted
    // relation name also in its unquoted form).
    py::object substitute(py::object sql, bool unquoted_too);
    // Names each file or table-function relation of the project in `tree`
    // (a quoted path, a call such as read_csv(...)) by its internal table
    // name, in place.
    void name_external_tables(py::handle tree);
    // The schema to qualify and optimise a tree with: the catalog of the
    // tables it reads, or an empty map when the catalog knows none of them.
    py::object schema_for(py::handle tree);
    // The rules applied to the tree in place.
    py::object optimize(py::object tree, py::handle schema);
    // Builds now what the models share and would otherwise build on first
    // use: the relation names and the schema of the catalog's tables.
    void prepare_shared();
    // Where the model's own columns (the catalog's, under `key`) tell what a
    // * that qualification left in `tree` gives, the * opening the UNION of
    // its body, replaces that * by those columns, in place (see parse.cpp).
    void expand_body_star(py::handle key, py::handle tree, py::handle schema);

private:
    struct Relation {
        py::object name, internal, unquoted;
        int pattern = -1, unquoted_pattern = -1;
    };
    std::vector<Relation> relations_;
    py::dict externals_;  // external_key -> internal table name
    py::object external_key(py::handle table);
    std::unique_ptr<Occurrences> matcher_[2];
    bool relations_read_ = false;
    py::dict known_;        // internal table names with columns, in schema order
    py::object shared_schema_;
    std::vector<std::pair<py::object, py::list>> rules_;  // rule, its keyword names
    bool rules_read_ = false;
    void read_relations();
    py::object shared_schema();
};

// Column qualification of every scope of `expression` with sqlglot's steps,
// as sqlglot's qualify_columns runs them, and two rules of the lineage work:
// without a schema, references to output aliases are expanded before the
// columns are qualified; and with `infer_schema`, a column that no source
// of known columns offers belongs to the one source of its scope whose
// columns are unknown, when there is exactly one.  `step` gives each step
// by its sqlglot name, and "_expand_using" may return the USING column map
// alone.  `schema` is a sqlglot Schema.
using StepLookup = py::object (*)(const char* name);
py::object qualify_columns(py::object expression, py::handle schema, bool expand_alias_refs, bool infer_schema,
                           StepLookup step);

// The whole qualification, as sqlglot's qualify ran it up to 24 (whose
// arguments `a` holds, infer_schema included): identifiers normalised,
// tables qualified, then, each as asked, table selects isolated, columns
// qualified by `columns`, identifiers quoted and the columns validated.
using ColumnQualification = py::object (*)(py::object expression, py::object schema, py::object expand_alias_refs,
                                           py::object infer_schema);
py::object qualify(qm::Args& a, StepLookup step, ColumnQualification columns);

// One model's compiled SQL to (trees, texts, errors), as process_sql_item;
// `unplaced`, unless None, takes a pair (record, column) for each record of
// a column that qualification could not place.
py::tuple process_model(ModelContext& ctx, py::object k, py::object v, py::object errors,
                        py::handle unplaced = py::none());

// While it lives, process_sql_item called with this context's own dialect,
// maps and rule choice works with it instead of building its own.
class ActiveContext {
public:
    explicit ActiveContext(ModelContext& ctx);
    ~ActiveContext();
    ActiveContext(const ActiveContext&) = delete;
    ActiveContext& operator=(const ActiveContext&) = delete;

private:
    ModelContext* previous_;
};

}  // namespace qm::lineage
