// Pieces shared by describe, preview and validate: the result envelope, the
// macro run of one node's statement, and the per-node fan-out (in this
// process, or in a pool of spawned workers that each hold a copy of the
// project).
#pragma once

#include "quillmere/cli/temporary_target.hpp"
#include "quillmere/runtime/pool_parent.hpp"
#include "quillmere/runtime/toolkit.hpp"

#include <functional>
#include <string>
#include <vector>

namespace qm::preview {

namespace py = pybind11;
using namespace pybind11::literals;

// {"success": ..., "stdout": ..., "stderr": ...}, in this order.
inline py::dict envelope(py::handle success, py::handle out, py::handle err) {
    py::dict result;
    result["success"] = success;
    result["stdout"] = out;
    result["stderr"] = err;
    return result;
}

inline py::dict empty_success() { return envelope(py::bool_(true), py::list(), py::str("")); }

// The envelope of a compile whose run triple reports failure, or a null
// object when it succeeded.
inline py::object compile_failure(py::handle triple) {
    py::object run = py::reinterpret_borrow<py::object>(triple);
    if (truthy(run[py::int_(2)])) return py::object();
    return envelope(py::bool_(false), run[py::int_(0)], run[py::int_(1)]);
}

// A record's "errors" as maps: [] for None.
inline py::list error_dicts(py::handle errors) {
    py::list out;
    if (errors.is_none()) return out;
    for (auto error : errors) out.append(error.attr("to_dict")());
    return out;
}

// One field of a result record: its name and its annotation.
struct Field {
    const char* name;
    const char* annotation;
};

// A result record class: a plain class whose constructor takes `fields`, in
// order, all required, and stores them unchanged, and whose `to_dict` gives
// "errors" as maps ([] for None), then the other fields as stored.
inline void record_class(py::module_& m, const char* name, std::vector<Field> fields) {
    Class cls(m, name);
    std::string parameters = "self";
    for (const Field& field : fields) {
        cls.ann(field.name, field.annotation);
        parameters += std::string(", ") + field.name + ": " + field.annotation;
    }
    cls.def("__init__(" + parameters + ")", [fields](Args& a) -> py::object {
        for (const Field& field : fields) a["self"].attr(field.name) = a[field.name];
        return py::none();
    });
    cls.def("to_dict(self) -> Dict[str, Any]", [fields](Args& a) -> py::object {
        py::object self = a["self"];
        py::dict out;
        out["errors"] = error_dicts(self.attr("errors"));
        for (size_t i = 1; i < fields.size(); ++i) out[fields[i].name] = self.attr(fields[i].name);
        return out;
    });
    cls.build();
}

// What a failed macro run has to say: its output, else its error text, else
// a fixed text, so a failure never reads as an empty message.
inline py::object failed_run_text(py::handle out, py::handle err) {
    if (!out.is_none() && truthy(out.attr("strip")())) return py::reinterpret_borrow<py::object>(out);
    if (!err.is_none() && truthy(err.attr("strip")())) return err.attr("strip")();
    return py::str("dbt run-operation failed without output");
}

// Runs `statement` in a query macro whose result table is written to
// `<save_prefix>_<stamp>.json` in `save_path`, through the macro runner of
// `module` (looked up now).  Returns (text, saved): a run passes only when
// dbt's own flag says so and the results file was written; otherwise saved
// is None and text says why.
inline py::tuple run_query_macro(const char* module, py::handle proj, const char* prefix, py::handle statement,
                                 py::handle save_path, const char* save_prefix) {
    py::tuple run = late(module, "_run_generated_macro")(
        proj, "macro_name_prefix"_a = prefix, "macro_file_prefix"_a = prefix,
        "macro_template"_a = late(module, "QUERY_PREVIEW_TEMPLATE"), "macro_contents"_a = statement,
        "save_path"_a = save_path, "save_file_prefix"_a = save_prefix, "save_file_suffix"_a = "json");
    py::object out = run[0], err = run[1], saved = run[3];
    if (truthy(run[2]) && !saved.is_none()) return py::make_tuple(out, saved);
    return py::make_tuple(failed_run_text(out, err), py::none());
}

// The message for a node whose compiled SQL is refused by `one_statement`.
inline py::str several_statements(py::handle node_id) {
    return py::str(py::str("Compiled SQL of ") + py::str(node_id) +
                   py::str(" holds more than one statement; nothing was sent"));
}

// Whether `sql` is one statement as the warehouse of `dialect` reads it,
// going by sqlglot's tokenizer of that dialect (a string, a dollar-quoted
// string or a quoted name is one token, a comment none): no ";" has another
// token after it.  A ";" with only blanks and comments after it ends the one
// statement.  A text the tokenizer cannot read is not taken for one
// statement.  Preview and validate wrap the SQL in a statement of their own,
// so a second statement in it would otherwise run as well.
inline bool one_statement(py::handle dialect, py::handle sql) {
    py::object tokenizer = late("sqlglot.dialects.dialect", "Dialect").attr("get_or_raise")(dialect);
    py::object tokens;
    try {
        tokens = tokenizer.attr("tokenize")(sql);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    py::object semicolon = late("sqlglot.tokens", "TokenType").attr("SEMICOLON");
    size_t count = py::len(tokens);
    for (size_t i = 0; i + 1 < count; ++i) {
        if (eq(py::reinterpret_borrow<py::object>(tokens)[py::int_(i)].attr("token_type"), semicolon)) return false;
    }
    return true;
}

// The cost of scanning `bytes`: 5 per 10^12 bytes, the integer product
// first, then one multiplication by 1e-12.
inline py::object scan_cost(py::handle bytes) {
    return (py::reinterpret_borrow<py::object>(bytes) * py::int_(5)) * py::float_(1e-12);
}

// A non-empty SQL list must hold one entry per node id.
inline void check_sql_list(py::handle compiled_sql_list, py::handle node_ids) {
    if (compiled_sql_list.is_none() || !truthy(compiled_sql_list)) return;
    size_t entries = py::len(compiled_sql_list), ids = py::len(node_ids);
    if (entries != ids) {
        raise(PyExc_ValueError, "compiled_sql_list has " + std::to_string(entries) + " entries for " +
                                    std::to_string(ids) + " node ids");
    }
}

// (node id, SQL[, extra]) items: the i-th id with the i-th SQL entry, None
// entries when no list is given.  A node without an entry takes its SQL from
// `compiled` (node id -> SQL of a fresh compile) when that has it.
inline py::list sql_items(py::handle node_ids, py::handle compiled_sql_list, py::handle extra, const py::dict& compiled) {
    py::list sqls;
    if (compiled_sql_list.is_none() || !truthy(compiled_sql_list)) {
        for (size_t i = 0; i < py::len(node_ids); ++i) sqls.append(py::none());
    } else {
        sqls = py::list(py::reinterpret_borrow<py::object>(compiled_sql_list));
    }
    py::list ids(py::reinterpret_borrow<py::object>(node_ids));
    py::list items;
    size_t n = std::min(py::len(ids), py::len(sqls));
    for (size_t i = 0; i < n; ++i) {
        py::object sql = sqls[i];
        if (!truthy(sql) && compiled.contains(ids[i])) sql = compiled[ids[i]];
        if (extra) {
            items.append(py::make_tuple(ids[i], sql, extra));
        } else {
            items.append(py::make_tuple(ids[i], sql));
        }
    }
    return items;
}

// Sets (or removes, for a null value) one environment variable of this
// process; child processes started meanwhile inherit it.
inline void set_env(py::handle environ, const char* name, py::handle value) {
    if (value.is_none()) {
        environ.attr("pop")(name, py::none());
    } else {
        environ[py::str(name)] = value;
    }
}

// Calls `fn(proj, *item)` for every item (an item that is not a tuple is one
// argument) and returns the results in item order.  One node, or a duckdb
// project, runs here with `proj` itself; otherwise a pool of
// min(nodes, max_threads) spawned workers runs them, each with its own copy
// of `proj`.  Before the pool opens, `prepare` settles in this process what
// the copies would otherwise each work out (and race over); `done` undoes
// its marks on `proj` when the pool has closed.  Workers parse with partial
// parsing off, so none of them reads another's half-written parse state.
// They end with this process, also when it is killed while they start.
inline py::list run_per_node(py::handle proj, size_t n_nodes, py::handle fn, py::list items,
                             const std::function<void()>& prepare = {},
                             const std::function<void()>& done = {}) {
    py::list results;
    if (n_nodes == 1 || eq(proj.attr("dialect"), "duckdb")) {
        for (auto item : items) {
            if (py::isinstance<py::tuple>(item)) {
                py::tuple args = py::reinterpret_borrow<py::tuple>(item);
                py::list call;
                call.append(proj);
                for (auto arg : args) call.append(arg);
                results.append(fn(*py::tuple(call)));
            } else {
                results.append(fn(proj, item));
            }
        }
        return results;
    }
    py::object WorkerPool = late("mpire", "WorkerPool");
    py::object processes = builtin("min")(py::int_(n_nodes), proj.attr("max_threads"));
    py::object environ = late("os", "environ");
    py::object partial_parse = environ.attr("get")("DBT_PARTIAL_PARSE");
    py::object pool_parent = environ.attr("get")(POOL_PARENT_VARIABLE);
    return py::list(finally(
        [&]() -> py::object {
            proj.attr("mount_manifest")();
            if (prepare) prepare();
            environ[py::str("DBT_PARTIAL_PARSE")] = "false";
            environ[py::str(POOL_PARENT_VARIABLE)] = py::str(late("os", "getpid")());
            py::object pool =
                WorkerPool("n_jobs"_a = processes, "shared_objects"_a = proj, "start_method"_a = "spawn");
            // Off Linux nothing ties a worker to this process as it starts:
            // its initialiser does, once it runs.
            py::object end_with_parent = late("quillmere.cli.utils.functions", "_end_with_parent");
            return with_context(
                pool, [&] { return py::list(pool.attr("map")(fn, items, "worker_init"_a = end_with_parent)); });
        },
        [&] {
            set_env(environ, "DBT_PARTIAL_PARSE", partial_parse);
            set_env(environ, POOL_PARENT_VARIABLE, pool_parent);
            if (done) done();
        }));
}

// The success envelope: each result's to_dict map, in order.
inline py::dict results_envelope(py::handle results) {
    py::list maps;
    for (auto result : results) maps.append(result.attr("to_dict")());
    return envelope(py::bool_(true), maps, py::str(""));
}

// The record of a command for a node without SQL: `(proj, node id)`.
using NoSqlRecord = std::function<py::object(py::handle, py::handle)>;

// The driver of preview and validate: `fn(proj, node id, SQL[, extra])` per
// node id, after a compile of the node ids when `recompile` or `defer` asks
// for one.  That compile writes into a temporary target, so the project's
// artifacts stay as they were; the nodes take their SQL from it, and their
// compiled files in the project's target are refreshed.  When the node ids
// select nothing that dbt compiles (sources and seeds only), dbt is not run:
// a node without SQL from the caller gets `no_sql`'s record, as it would
// after a compile.
inline py::object per_node_with_sql(Args& a, py::handle fn, const NoSqlRecord& no_sql,
                                    py::handle extra = py::handle()) {
    py::object proj = a["proj"], node_ids = a["node_ids"];
    check_sql_list(a["compiled_sql_list"], node_ids);
    if (!truthy(node_ids)) return empty_success();
    py::dict compiled;
    bool nothing_to_compile = false;
    if (a.truthy("recompile") || a.truthy("defer")) {
        // The nodes dbt's compile would select (dbt_compile's own expansion).
        nothing_to_compile = !truthy(proj.attr("get_node_list")(node_ids, 0, 0));
        if (!nothing_to_compile) {
            py::object failed = compile_failure(qm::target::compile_apart(proj, node_ids, a["defer"], &compiled));
            if (failed) return failed;
        }
    }
    py::list items = sql_items(node_ids, a["compiled_sql_list"], extra, compiled);
    if (!nothing_to_compile) return results_envelope(run_per_node(proj, py::len(node_ids), fn, items));
    py::list with_sql;
    for (auto item : items) {
        if (truthy(item[py::int_(1)])) with_sql.append(item);
    }
    py::list ran = py::len(with_sql) ? run_per_node(proj, py::len(with_sql), fn, with_sql) : py::list();
    py::list results;
    size_t next = 0;
    for (auto item : items) {
        if (truthy(item[py::int_(1)])) {
            results.append(ran[py::int_(next++)]);
        } else {
            results.append(no_sql(proj, item[py::int_(0)]));
        }
    }
    return results_envelope(results);
}

}  // namespace qm::preview
