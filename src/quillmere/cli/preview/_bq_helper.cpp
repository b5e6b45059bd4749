// BigQuery through the client of the project's dbt connection: dry runs of a
// node's SQL (validation, with bytes and cost) and table metadata (column
// description).  The client library is loaded on first use, so projects on
// other warehouses never load it.
#include "quillmere/cli/preview/fanout.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.preview._bq_helper";
constexpr qm::Namespace own{MODULE};

// The client the adapter connection opened for this project.
py::object client(py::handle proj) { return proj.attr("connection").attr("handle"); }

// Runs `body`; an ordinary exception gives (its parsed message, *rest).
template <typename Body>
py::object or_error_text(Body body, size_t rest) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::list out;
        out.append(own("bq_error_parse")(e.value()));
        for (size_t i = 0; i < rest; ++i) out.append(py::none());
        return py::tuple(out);
    }
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.preview._bq_helper") {
    qm::from_import(m, "typing", {"Dict", "List", "Optional", "Tuple"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});

    // The client's texts put the failed request before "prettyPrint=false: "
    // and further paragraphs after an empty line: only the message stays.
    qm::def(m, "bq_error_parse(error: Exception) -> str", [](qm::Args& a) -> py::object {
        py::object text = py::str(a["error"]);
        text = text.attr("split")("\n\n", 1)[py::int_(0)];
        return text.attr("rpartition")("prettyPrint=false: ")[py::int_(2)];
    });

    // (error text or None, bytes or None, cost or None).
    qm::def(m,
            "bq_dry_run(proj: DBTProject, query: Optional[str]) "
            "-> Tuple[Optional[str], Optional[int], Optional[float]]",
            [](qm::Args& a) -> py::object {
                py::object proj = a["proj"];
                proj.attr("get_dbt_connection")();
                if (!qm::truthy(a["query"])) return py::make_tuple("No compiled sql found.", py::none(), py::none());
                py::object config = qm::late("google.cloud.bigquery", "QueryJobConfig")(
                    "dry_run"_a = true, "use_query_cache"_a = false);
                return or_error_text(
                    [&]() -> py::object {
                        py::object job = client(proj).attr("query")(a["query"], "job_config"_a = config);
                        py::object bytes = job.attr("total_bytes_processed");
                        // A dry run that reports no bytes was still accepted.
                        if (bytes.is_none()) return py::make_tuple(py::none(), py::none(), py::none());
                        return py::make_tuple(py::none(), bytes, qm::preview::scan_cost(bytes));
                    },
                    2);
            });

    // ("", [{"name", "type"} per top-level field]) or (error text, None).
    qm::def(m, "bq_describe(proj: DBTProject, relation_name: str) -> Tuple[str, Optional[List[Dict[str, str]]]]",
            [](qm::Args& a) -> py::object {
                py::object proj = a["proj"];
                proj.attr("get_dbt_connection")();
                return or_error_text(
                    [&]() -> py::object {
                        py::object table_id = a["relation_name"].attr("replace")("`", "");
                        py::object table = client(proj).attr("get_table")(table_id);
                        py::list columns;
                        for (auto field : table.attr("schema")) {
                            py::dict column;
                            column["name"] = field.attr("name");
                            column["type"] = field.attr("field_type");
                            columns.append(column);
                        }
                        return py::make_tuple(py::str(""), columns);
                    },
                    1);
            });
}
