// Small pieces shared by the lineage modules.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

namespace qm::lineage {

namespace py = pybind11;
using namespace pybind11::literals;

// One "Node not found" record per distinct requested id that is not a node
// of `graph`, in request order.  None asks for no particular nodes.
inline py::list missing_node_records(py::handle proj, py::handle node_ids, py::handle graph) {
    py::list records;
    if (node_ids.is_none()) return records;
    py::object QuillmereCliError = late("quillmere.cli.lib.errors", "QuillmereCliError");
    py::object FILE_NOT_FOUND = late("quillmere.cli.lib.errors", "QuillmereErrorType").attr("FILE_NOT_FOUND");
    py::set reported;
    for (auto id : node_ids) {
        int known = PySequence_Contains(graph.ptr(), id.ptr());
        if (known < 0) throw py::error_already_set();
        if (known == 1 || reported.contains(id)) continue;
        reported.add(id);
        records.append(QuillmereCliError("node_id"_a = id, "type"_a = FILE_NOT_FOUND,
                                         "msg"_a = py::str("Node not found: ") + py::str(id),
                                         "dialect"_a = proj.attr("dialect")));
    }
    return records;
}

// The induced subgraph view of `graph` on `nodes`.  Unlike networkx's
// `subgraph`, whose view lists a small selection in the order of a set (and
// so by hash), this view lists its nodes in the graph's own order.
inline py::object induced_subgraph(const char* module, py::handle graph, py::handle nodes) {
    py::set selected(py::reinterpret_borrow<py::object>(nodes));
    return late(module, "nx").attr("subgraph_view")(graph, "filter_node"_a = selected.attr("__contains__"));
}

}  // namespace qm::lineage
