// The package's entry point and import hook.
//
// The interpreter loads this binary as `quillmere/__init__<suffix>`.  Its init
// installs one finder/loader at the front of sys.meta_path that serves every
// `quillmere.*` name from the table below: packages by kind, modules by the
// body each source file registers (QUILLMERE_MODULE).  A module's body runs on
// its first import, as a hand-written module's top level would.
#include "quillmere/runtime/pool_parent.hpp"
#include "quillmere/runtime/toolkit.hpp"

#include <dlfcn.h>

#include <map>

namespace qm {

void bind_function_type(py::module_& root);

namespace {

enum class Kind { Package, Namespace, Module };

// The package's subpackages.  `quillmere` itself is the binary.
const std::vector<std::pair<const char*, Kind>>& packages() {
    static const std::vector<std::pair<const char*, Kind>> table = {
        {"quillmere.cli", Kind::Package},
        {"quillmere.cli.utils", Kind::Package},
        {"quillmere.cli.lib", Kind::Package},
        {"quillmere.cli.dbt", Kind::Namespace},
        {"quillmere.cli.lineage", Kind::Package},
        {"quillmere.cli.preview", Kind::Package},
        {"quillmere.cli.ci", Kind::Package},
        {"quillmere.cli.ci.steps", Kind::Package},
        {"quillmere.cli.ci.checks", Kind::Namespace},
        {"quillmere.cloud", Kind::Namespace},
    };
    return table;
}

// Runs as the main module for `python -m quillmere` and
// `python -m quillmere.cli.main`: the command application, or a plain
// lineage call straight away (quillmere.cli.main's _run_command_line).
const char* MAIN_SOURCE =
    "from quillmere.cli.main import _run_command_line\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    _run_command_line()\n";

std::string package_dir() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&package_dir), &info) && info.dli_fname) {
        std::string path(info.dli_fname);
        auto slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    }
    return ".";
}

struct Entry {
    Kind kind;
    ModuleBody body;
};

class Importer {
public:
    explicit Importer(std::string root_dir) : root_dir_(std::move(root_dir)) {
        for (auto& [name, kind] : packages()) table_[name] = {kind, nullptr};
        for (auto& reg : registered_modules()) table_[reg.name] = {Kind::Module, reg.body};
    }

    // Path of a dotted name below the package directory, without suffix.
    std::string location(const std::string& fullname) const {
        std::string rel = fullname.substr(std::string("quillmere").size());
        for (auto& c : rel)
            if (c == '.') c = '/';
        return root_dir_ + rel;
    }

    py::object find_spec(const std::string& fullname, py::object, py::object) {
        auto it = table_.find(fullname);
        if (it == table_.end()) return py::none();
        py::object ModuleSpec = late("importlib.machinery", "ModuleSpec");
        py::object self = py::cast(this, py::return_value_policy::reference);
        const Entry& e = it->second;
        if (e.kind == Kind::Namespace) {
            py::object spec = ModuleSpec(fullname, self, "origin"_a = py::none(), "is_package"_a = true);
            py::list paths;
            paths.append(location(fullname));
            spec.attr("submodule_search_locations") = paths;
            return spec;
        }
        bool is_package = e.kind == Kind::Package;
        std::string origin = is_package ? location(fullname) + "/__init__" : location(fullname);
        py::object spec = ModuleSpec(fullname, self, "origin"_a = origin, "is_package"_a = is_package);
        spec.attr("has_location") = true;
        if (is_package) {
            py::list paths;
            paths.append(location(fullname));
            spec.attr("submodule_search_locations") = paths;
        }
        return spec;
    }

    void exec_module(py::module_ module) {
        std::string name = py::cast<std::string>(module.attr("__name__"));
        auto it = table_.find(name);
        if (it == table_.end()) raise(builtin("ImportError"), "No module named '" + name + "'");
        if (it->second.body) it->second.body(module);
    }

    py::object get_code(const std::string& fullname) {
        if (fullname == "quillmere.__main__" || fullname == "quillmere.cli.main") {
            return builtin("compile")(MAIN_SOURCE, location(fullname), "exec");
        }
        return py::none();
    }

    bool is_package(const std::string& fullname) {
        auto it = table_.find(fullname);
        if (it == table_.end()) raise(builtin("ImportError"), "No module named '" + fullname + "'");
        return it->second.kind != Kind::Module;
    }

    // Dotted name -> "package", "namespace" or "module", for every name served.
    py::dict table() const {
        py::dict out;
        for (auto& [name, e] : table_) {
            out[py::str(name)] = e.kind == Kind::Package ? "package" : e.kind == Kind::Namespace ? "namespace" : "module";
        }
        return out;
    }

private:
    std::string root_dir_;
    std::map<std::string, Entry> table_;
};

}  // namespace
}  // namespace qm

PYBIND11_MODULE(quillmere, m) {
    namespace py = pybind11;
    using qm::Importer;
    // First of all: a pool worker whose parent has gone must not go on.
    qm::end_with_pool_parent();
    qm::bind_function_type(m);

    py::class_<Importer>(m, "_Importer")
        .def("find_spec", &Importer::find_spec, py::arg("fullname"), py::arg("path") = py::none(),
             py::arg("target") = py::none())
        .def("create_module", [](Importer&, py::object) { return py::none(); })
        .def("exec_module", &Importer::exec_module)
        .def("get_code", &Importer::get_code)
        .def("get_source", [](Importer&, py::object) { return py::none(); })
        .def("is_package", &Importer::is_package)
        .def("table", &Importer::table);
    py::object importer_type = m.attr("_Importer");
    py::delattr(m, "_Importer");
    m.attr("__dict__")["__qm_importer_type__"] = importer_type;

    std::string dir = qm::package_dir();
    py::list path;
    path.append(dir);
    m.attr("__path__") = path;

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (auto finder : meta_path)
        if (py::isinstance(finder, importer_type)) return;
    meta_path.insert(0, py::cast(new Importer(dir), py::return_value_policy::take_ownership));
}
