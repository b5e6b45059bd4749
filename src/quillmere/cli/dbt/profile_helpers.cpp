// Keys of a profile target that carry the schema (and BigQuery's byte cap),
// per dialect.  The schema patching decorator deep-copies these tables before
// filling in `value`.
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.cli.dbt.profile_helpers") {
    namespace py = pybind11;
    using namespace pybind11::literals;
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect"});
    py::object DBTDialect = m.attr("DBTDialect");
    py::object BIGQUERY = DBTDialect.attr("BIGQUERY");

    py::dict schema_helper;
    for (auto dialect : DBTDialect) {
        if (dialect.is(BIGQUERY)) continue;
        py::dict entry("value"_a = "", "add_if_missing"_a = false);
        schema_helper[dialect.attr("value")] = py::dict("schema"_a = entry);
    }
    py::list alternatives;
    alternatives.append("schema");
    py::dict bigquery_entry("value"_a = "", "alternative_keys"_a = alternatives, "add_if_missing"_a = false);
    schema_helper[BIGQUERY] = py::dict("dataset"_a = bigquery_entry);
    m.attr("SCHEMA_HELPER") = schema_helper;

    py::dict maximum_bytes_billed;
    maximum_bytes_billed[BIGQUERY] = py::dict(
        "maximum_bytes_billed"_a = py::dict("value"_a = 1, "alternative_keys"_a = py::list(), "add_if_missing"_a = true));
    m.attr("MAXIMUM_BYTES_BILLED") = maximum_bytes_billed;
}
