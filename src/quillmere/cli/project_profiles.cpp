// DBTProject: the profile in profiles.yml, the database name of its target,
// and dbt's adapter connection opened in this process.  Also DBTArgs, the
// arguments dbt's configuration loader takes for that connection.
#include "quillmere/cli/project_profiles.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.project";
constexpr qm::Namespace own{MODULE};

py::object os_path() { return py::module_::import("os.path"); }

// The directory whose profiles.yml this project's dbt runs read: the
// project's profiles directory (relative ones count from the project root,
// where dbt runs), made absolute.  Profile reads and writes use the same one.
py::object profiles_directory(py::handle self) {
    py::object dir = py::hasattr(self, "dbt_profiles_dir") ? py::object(self.attr("dbt_profiles_dir"))
                                                           : py::object(self.attr("get_profiles_dir")());
    return os_path().attr("normpath")(os_path().attr("join")(self.attr("dbt_root_path"), dir));
}

py::object profiles_file(py::handle self) { return os_path().attr("join")(profiles_directory(self), "profiles.yml"); }

// dbt's event manager: a module attribute up to dbt 1.7, behind an accessor
// of dbt_common from 1.8 on.
py::object event_manager() {
    try {
        return qm::late("dbt.events.functions", "EVENT_MANAGER");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    return qm::late("dbt_common.events.event_manager_client", "get_event_manager")();
}

// dbt 1.8 renders env_var() in profiles from an invocation context of its
// own; give it the current environment.
void set_invocation_context() {
    py::object setter;
    try {
        setter = qm::late("dbt_common.context", "set_invocation_context");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return;
    }
    setter(py::module_::import("os").attr("environ"));
}

// register_adapter takes a multiprocessing context from dbt 1.8 on.
void register_adapter(py::object config) {
    py::object register_ = qm::late("dbt.adapters.factory", "register_adapter");
    py::object params = py::module_::import("inspect").attr("signature")(register_).attr("parameters");
    if (PySequence_Contains(params.ptr(), py::str("mp_context").ptr()) == 1) {
        register_(config, qm::late("dbt.mp_context", "get_mp_context")());
    } else {
        register_(config);
    }
}

}  // namespace

namespace qm::profiles {

py::object render_value(py::handle value) {
    set_invocation_context();
    py::object renderer = qm::late("dbt.config.renderer", "ProfileRenderer")(py::dict());
    return renderer.attr("render_value")(value);
}

}  // namespace qm::profiles

namespace {
// The arguments dbt's configuration loader reads to open a connection.  A
// frozen dataclass, made by running the text of its methods.
void declare_dbt_args(py::module_& m) {
    py::object args_class =
        qm::Class(m, "DBTArgs")
            .ann("profiles_dir", "str")
            .ann("project_dir", "str")
            .ann("profile", "Optional[str]")
            .attr("profile", py::none())
            .ann("target", "Optional[str]")
            .attr("target", py::none())
            .ann("vars", "Dict[str, Any]")
            .attr("vars", qm::late("dataclasses", "field")("default_factory"_a = qm::builtin("dict")))
            .ann("threads", "Optional[int]")
            .attr("threads", py::none())
            .def("to_namespace(self)",
                 [](qm::Args& a) -> py::object {
                     py::dict fields = qm::late("dataclasses", "asdict")(a["self"]);
                     return qm::late("argparse", "Namespace")(**fields);
                 })
            .build();
    m.attr("DBTArgs") = qm::late("dataclasses", "dataclass")("frozen"_a = true)(args_class);
}
}  // namespace

QUILLMERE_CLASS_MEMBERS("quillmere.cli.project", "DBTProject") {
    py::module_ m = c.module();
    qm::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    qm::from_import(m, "dataclasses", {"asdict", "dataclass", "field"});

    // Made when first asked for: only the warehouse connection uses it.
    qm::lazy_bind(m, {"DBTArgs"}, declare_dbt_args);

    c.ann("db", "str");

    c.def("get_profile_target(self)", [](qm::Args& a) -> py::object {
        py::object self = a["self"];
        py::object yaml = own("yaml");
        py::object file = qm::builtin("open")(profiles_file(self), "r");
        py::object profiles = qm::finally([&] { return yaml.attr("load")(file); }, [&] { file.attr("close")(); });
        self.attr("get_project_yml_file")();
        py::object project_yml = self.attr("dbt_project_yml");
        if (!qm::truthy(project_yml)) qm::raise(qm::builtin("Exception"), "No dbt project yml found");
        // The output dbt will use, which is the one a patch must change.
        qm::profiles::Output chosen = qm::profiles::chosen_output(self, profiles, py::none());
        py::object profile_name = chosen.profile_name.is_none() ? py::object(project_yml["profile"]) : chosen.profile_name;
        py::object profile = profiles[profile_name];
        py::object target_name = chosen.target_name.is_none() ? py::object(profile["target"]) : chosen.target_name;
        py::object target = profile["outputs"][target_name];
        return py::make_tuple(profiles, target);
    });

    c.def("update_profile(self, details: Dict[str, Any])", [](qm::Args& a) -> py::object {
        py::object buffer = qm::late("io", "StringIO")();
        own("yaml").attr("dump")(a["details"], buffer);
        // Through a temporary file and a rename onto the real path (a link
        // stays a link, the mode stays), so the file is never half-written.
        qm::late("quillmere.cli.utils.files_and_directories", "write_file_atomically")(profiles_file(a["self"]),
                                                                                      buffer.attr("getvalue")());
        return py::none();
    });

    c.def("get_dbt_connection(self)", [](qm::Args& a) -> py::object {
        py::object self = a["self"];
        py::object get_adapter = qm::late("dbt.adapters.factory", "get_adapter");
        py::object reset_adapters = qm::late("dbt.adapters.factory", "reset_adapters");
        py::object RuntimeConfig = qm::late("dbt.config", "RuntimeConfig");
        py::object events = event_manager();
        py::object set_from_args = qm::late("dbt.flags", "set_from_args");

        // The profile and target that dbt's own runs take from DBT_PROFILE and
        // DBT_TARGET; dbt's defaults otherwise.
        py::object args = own("DBTArgs")(
            profiles_directory(self), self.attr("dbt_root_path"),
            qm::profiles::dbt_option(py::none(), "profile", nullptr, "DBT_PROFILE"),
            qm::profiles::dbt_option(py::none(), "target", "-t", "DBT_TARGET"), py::dict(), py::none());
        set_invocation_context();
        set_from_args(args.attr("to_namespace")(), args);
        py::tuple parts = py::tuple(RuntimeConfig.attr("collect_parts")(args));
        if (py::len(parts) > 2) qm::raise(qm::builtin("ValueError"), "too many values to unpack (expected 2)");
        if (py::len(parts) < 2) {
            qm::raise(qm::builtin("ValueError"),
                      "not enough values to unpack (expected 2, got " + std::to_string(py::len(parts)) + ")");
        }
        py::object config = RuntimeConfig.attr("from_parts")(parts[0], parts[1], args);
        reset_adapters();
        // Registration logs through dbt's event loggers; keep it quiet and put
        // the loggers back however registration ends.
        py::object held = events.attr("loggers");
        events.attr("loggers") = py::list();
        qm::finally([&] { register_adapter(config); return py::none(); }, [&] { events.attr("loggers") = held; });
        py::object adapter = get_adapter(config);

        py::object choice = qm::late("random", "choice");
        py::object letters = qm::late("string", "ascii_letters");
        py::list chars;
        for (int i = 0; i < 100; ++i) chars.append(choice(letters));
        py::str name = py::str("").attr("join")(chars);
        self.attr("connection") = adapter.attr("connections").attr("set_connection_name")(name);
        return py::none();
    });

    c.def("get_db(self, force_read=False)", [](qm::Args& a) -> py::object {
        py::object self = a["self"];
        if (py::hasattr(self, "db") && !a.truthy("force_read")) return py::none();
        py::tuple found = self.attr("get_profile_target")();
        py::object target = found[1];
        if (PySequence_Contains(target.ptr(), py::str("project").ptr()) == 1) {
            self.attr("db") = target["project"];
        } else if (PySequence_Contains(target.ptr(), py::str("database").ptr()) == 1) {
            self.attr("db") = target["database"];
        } else if (PySequence_Contains(target.ptr(), py::str("dbname").ptr()) == 1) {
            // The key of PostgreSQL and Redshift profiles.
            self.attr("db") = target["dbname"];
        } else {
            qm::raise(qm::builtin("Exception"), "No database name found in profile target");
        }
        return py::none();
    });
}
