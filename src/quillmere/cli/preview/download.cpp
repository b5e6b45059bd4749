// Rows of a project's sources from BigQuery as data frames: whole tables, or
// about `limit` rows each, sampled when the wanted share of a table is small.
#include "quillmere/runtime/toolkit.hpp"

#include <map>
#include <tuple>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.preview.download";
constexpr qm::Namespace own{MODULE};

const char* REGIONS[] = {"region-us", "region-eu"};

// A name in backticks, a backtick or backslash inside preceded by a
// backslash.
std::string quoted(py::handle name) {
    std::string text = qm::str(name), out = "`";
    for (char ch : text) {
        if (ch == '`' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "`";
}

std::string qualified(py::handle project, py::handle dataset, py::handle table) {
    return quoted(project) + "." + quoted(dataset) + "." + quoted(table);
}

// (project id, dataset id, table id) of a relation name.  A name in
// backticks splits between its quoted parts, so a domain-scoped project id
// ("example.com:shop") stays whole; a bare one splits at every ".".
py::tuple relation_parts(py::handle relation_name) {
    py::object name = py::reinterpret_borrow<py::object>(relation_name);
    py::list parts;
    if (qm::truthy(name.attr("startswith")("`")) && qm::truthy(name.attr("endswith")("`")) && py::len(name) > 1) {
        parts = name[py::slice(1, -1, 1)].attr("split")("`.`");
    } else {
        parts = name.attr("split")(".");
    }
    py::list cleaned;
    for (auto part : parts) cleaned.append(part.attr("replace")("`", ""));
    return py::tuple(qm::unpack(cleaned, 3));
}

using Key = std::tuple<std::string, std::string, std::string>;

// Row counts from the table-storage view of each region of each project:
// (project, dataset, table) -> every count listed for it.
std::map<Key, std::vector<py::object>> storage_counts(py::handle client, const std::vector<py::object>& projects) {
    py::object isna = qm::late("pandas", "isna");
    std::map<Key, std::vector<py::object>> counts;
    for (const auto& project : projects) {
        for (const char* region : REGIONS) {
            std::string sql = "SELECT table_schema AS dataset_id, table_name AS table_id, total_rows FROM " +
                              quoted(project) + "." + quoted(py::str(region)) + ".INFORMATION_SCHEMA.TABLE_STORAGE";
            py::object frame = client.attr("query")(sql).attr("to_dataframe")();
            py::object rows = qm::builtin("zip")(frame["dataset_id"], frame["table_id"], frame["total_rows"]);
            for (auto row : rows) {
                py::tuple values = py::reinterpret_borrow<py::tuple>(row);
                bool missing = false;
                for (auto value : values) missing = missing || qm::truthy(isna(value));
                if (missing) continue;
                counts[{qm::str(project), qm::str(values[0]), qm::str(values[1])}].push_back(values[2]);
            }
        }
    }
    return counts;
}

py::object download(qm::Args& a) {
    py::object proj = a["proj"];
    py::object source_ids = a["source_ids"];
    py::object limit = a["limit"];
    py::object max_sampling_percent = a["max_sampling_percent"];
    bool limited = qm::truthy(limit);
    if (limited && qm::less(limit, py::int_(0))) {
        qm::raise(qm::builtin("ValueError"), py::str("limit must not be negative, got {!r}").format(limit));
    }
    if (!qm::truthy(source_ids)) {
        proj.attr("mount_manifest")();
        source_ids = py::list(proj.attr("manifest")["sources"]);
    }
    py::list dfs, relations;
    if (!qm::eq(proj.attr("dialect"), "bigquery")) return py::make_tuple(dfs, relations);

    py::object bigquery = py::module_::import("google.cloud.bigquery");
    proj.attr("get_dbt_connection")();
    py::object client = proj.attr("connection").attr("handle");

    // Every relation is named before anything is read.
    std::vector<py::tuple> names;
    std::vector<py::object> projects;
    for (auto source_id : source_ids) {
        py::object relation_name = proj.attr("get_relation_name")(source_id);
        if (!qm::truthy(relation_name)) {
            qm::raise(qm::builtin("ValueError"), py::str("Could not get relation name for node ") + py::str(source_id));
        }
        py::tuple parts = relation_parts(relation_name);
        names.push_back(parts);
        bool seen = false;
        for (const auto& p : projects) seen = seen || qm::eq(p, parts[0]);
        if (!seen) projects.push_back(parts[0]);
    }

    std::map<Key, std::vector<py::object>> counts;
    if (limited) counts = storage_counts(client, projects);

    for (const auto& parts : names) {
        py::object project = parts[0], dataset = parts[1], table_id = parts[2];
        py::object table = client.attr("get_table")(bigquery.attr("DatasetReference")(project, dataset).attr("table")(table_id));
        // Only a plain table can be listed or sampled; views and other
        // kinds are read through a query.
        bool plain_table = qm::eq(table.attr("table_type"), "TABLE");

        std::string clause;
        if (limited) {
            // The share of the table wanted, when its row count is settled:
            // exactly one count listed for this project, dataset and table.
            auto found = counts.find({qm::str(project), qm::str(dataset), qm::str(table_id)});
            py::object fraction;
            if (found != counts.end() && found->second.size() == 1) {
                py::int_ count(found->second[0]);
                if (qm::less(py::int_(0), count)) fraction = limit / count;
            }
            // A share of the whole table or more is never sampled, whatever
            // the maximum.
            if (fraction && plain_table && qm::less(fraction, py::int_(1)) && qm::truthy(max_sampling_percent) &&
                qm::less(fraction, max_sampling_percent)) {
                py::object percent = qm::builtin("round")(fraction * py::int_(100), 9);
                // A share too small to write reads the first rows instead.
                if (qm::truthy(percent)) clause = "TABLESAMPLE SYSTEM (" + qm::str(qm::builtin("repr")(percent)) + " PERCENT)";
            }
            if (clause.empty() && !plain_table) clause = "limit " + qm::str(limit);
        }

        py::object frame;
        if (plain_table && clause.empty()) {
            // Listing rows is free; a query with a limit bills a full scan.
            py::object rows = limited ? client.attr("list_rows")(table, "max_results"_a = limit)
                                      : client.attr("list_rows")(table);
            frame = rows.attr("to_dataframe")();
        } else {
            std::string sql = "SELECT * FROM " + qualified(project, dataset, table_id) + " " + clause;
            frame = client.attr("query")(sql).attr("to_dataframe")();
        }
        dfs.append(frame);
        relations.append(py::make_tuple(py::str(project), py::str(dataset), py::str(table_id)));
    }
    return py::make_tuple(dfs, relations);
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.preview.download") {
    qm::from_import(m, "typing", {"List", "Optional", "Tuple"});
    qm::import(m, "pandas", "pd");
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});

    qm::def(m,
            "download(proj: DBTProject, source_ids: Optional[List[str]] = None, limit: Optional[int] = None, "
            "max_sampling_percent: float = 0.2) -> Tuple[List[pd.DataFrame], List[Tuple[str, str, str]]]",
            download,
            "\n    Download the specified nodes from the specified project to the specified target path. "
            "For now, only works for bigquery.\n    ");
}
