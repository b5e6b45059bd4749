// The schemas a CI build or a clone must never write into: where production
// lives.  One comparison serves the CI build's refusal of its schema, its
// choice of the nodes it may build, and the clone's refusal of its schema.
#pragma once

#include "quillmere/cli/project_profiles.hpp"
#include "quillmere/runtime/toolkit.hpp"

#include <string>
#include <vector>

namespace qm::schema_guard {

namespace py = pybind11;

// A schema name as the warehouse resolves it: PostgreSQL cuts a name at 63
// bytes (whole characters), and case is ignored on every dialect.
inline py::object server_name(py::handle dialect, py::handle schema) {
    py::object name = py::str(schema);
    if (qm::eq(dialect, "postgres")) {
        py::bytes encoded = name.attr("encode")("utf-8");
        name = encoded[py::slice(0, 63, 1)].attr("decode")("utf-8", "ignore");
    }
    return name.attr("casefold")();
}

// Whether a relation in `schema` lands in `own`, or, with `custom`, in one
// of its custom schemas ("<own>_<name>", dbt's default naming).
inline bool lands_in(py::handle dialect, py::handle schema, py::handle own, bool custom) {
    py::object landing = server_name(dialect, schema), target = server_name(dialect, own);
    if (landing.equal(target)) return true;
    return custom && qm::truthy(landing.attr("startswith")(target + py::str("_")));
}

// A schema that is taken, and whose it is ("the schema of model.shop.a in
// the project's manifest").
struct Taken {
    py::object schema;
    py::object whose;
};

// The schemas of a manifest's nodes and sources, each once.
inline void add_manifest_schemas(std::vector<Taken>& taken, py::handle manifest, const char* which) {
    if (!py::isinstance<py::dict>(manifest)) return;
    py::set seen;
    for (const char* section : {"nodes", "sources"}) {
        py::object entries = manifest.attr("get")(section);
        if (!py::isinstance<py::dict>(entries)) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(entries)) {
            if (!py::isinstance<py::dict>(item.second)) continue;
            py::object schema = item.second.attr("get")("schema");
            if (!py::isinstance<py::str>(schema) || seen.contains(schema)) continue;
            seen.add(schema);
            taken.push_back({schema, py::str("the schema of {} in {}").format(item.first, which)});
        }
    }
}

// The schemas of the outputs of the profile dbt uses for `project`, the
// output dbt uses first, each rendered as dbt renders it.  An output whose
// schema cannot be rendered (a secret the job lacks) is passed over.
inline void add_profile_schemas(std::vector<Taken>& taken, py::handle project) {
    py::tuple found = project.attr("get_profile_target")();
    py::object profiles = found[0], chosen = found[1];
    py::object profile_name = qm::profiles::chosen_output(project, profiles, py::none()).profile_name;
    if (profile_name.is_none()) profile_name = project.attr("dbt_project_yml")[py::str("profile")];
    py::object outputs = profiles[profile_name][py::str("outputs")];
    py::object dialect = project.attr("dialect");
    py::object keys = qm::late("quillmere.cli.dbt.profile_helpers", "SCHEMA_HELPER").attr("get")(dialect, py::dict());
    py::list names;
    for (auto item : keys.attr("items")()) {
        names.append(item[py::int_(0)]);
        for (auto alternative : item[py::int_(1)].attr("get")("alternative_keys", py::list())) names.append(alternative);
    }
    std::vector<Taken> others;
    for (auto item : outputs.attr("items")()) {
        py::object output = item[py::int_(1)];
        if (!py::isinstance<py::dict>(output)) continue;
        bool own = output.is(chosen);
        // dbt-duckdb builds into "main" when the output names no schema.
        py::object schema = qm::eq(dialect, "duckdb") ? py::object(py::str("main")) : py::object(py::none());
        for (auto key : names) {
            if (!qm::contains(output, key)) continue;
            schema = py::none();
            try {
                schema = qm::profiles::render_value(output[key]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            break;
        }
        if (!py::isinstance<py::str>(schema)) continue;
        py::object whose = own ? py::str("the profile target's own schema")
                               : py::str("the schema of the profile's output {!r}").format(item[py::int_(0)]);
        (own ? taken : others).push_back({schema, whose});
    }
    taken.insert(taken.end(), others.begin(), others.end());
}

// Why `schema` may not be written into, or a null object: it is one of the
// taken schemas, or, with `custom`, its custom schemas ("<schema>_<name>")
// would include one.  `subject` names it ("ci_schema pr_7").
inline py::object clash(py::handle dialect, const py::str& subject, py::handle schema, const std::vector<Taken>& taken,
                        bool custom) {
    for (const auto& t : taken) {
        if (lands_in(dialect, t.schema, schema, false)) return py::str("{} is {}").format(subject, t.whose);
    }
    if (!custom) return py::object();
    for (const auto& t : taken) {
        if (lands_in(dialect, t.schema, schema, true)) {
            return py::str("{}: its custom schemas ({}_<name>) would include {}, {}")
                .format(subject, schema, t.schema, t.whose);
        }
    }
    return py::object();
}

}  // namespace qm::schema_guard
