// Runs SQL of the tool's own on the warehouse: a temporary dbt macro in the
// project's macro directory, `dbt run-operation` on it, and an optional JSON
// results file that the macro writes.
#include "quillmere/cli/utils/leftovers.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

constexpr const char* MODULE = "quillmere.cli.dbt.macros";
constexpr qm::Namespace own{MODULE};

py::object os_module() { return py::module_::import("os"); }
py::object os_path() { return py::module_::import("os.path"); }

bool exists(py::handle path) { return os_path().attr("exists")(path).cast<bool>(); }

py::object read_text(py::handle path) {
    py::object file = qm::builtin("open")(path, "r");
    return qm::finally([&] { return file.attr("read")(); }, [&] { file.attr("close")(); });
}

void write_text(py::handle path, py::handle text) {
    py::object file = qm::builtin("open")(path, "w");
    qm::finally([&] { return file.attr("write")(text); }, [&] { file.attr("close")(); });
}

void remove_if_present(py::handle path) {
    if (exists(path)) os_module().attr("remove")(path);
}

// Compiled SQL put into the query template is text for the warehouse, not
// Jinja: it goes inside a raw block.  An end-raw tag inside it is split so
// that the block does not end early: its "{%" is emitted by an expression and
// the rest of the tag stays raw text.
py::object as_raw_block(py::handle contents) {
    py::object escaped = qm::late("re", "sub")(R"(\{%([-+]?\s*endraw))", "{% endraw %}{{ '{%' }}{% raw %}\\1", contents);
    return py::str("{% raw %}") + escaped + py::str("{% endraw %}");
}

// A path inside the single quotes of a Jinja string: backslashes doubled,
// quotes escaped.
py::object quoted_path(py::handle path) {
    py::object escaped = own("escape_path_for_os")(path);
    return escaped.attr("replace")("'", "\\'");
}

// Fills the template's placeholders in one pass over the template, so that
// text of the contents is never taken for a placeholder.
py::object fill_template(py::handle templ, py::object contents, py::object name, py::object save_path) {
    py::dict values;
    values["<macro_contents>"] = contents;
    values["<macro_name>"] = name;
    if (!save_path.is_none()) values["<save_path>"] = save_path;
    py::cpp_function replace([values](py::object match) -> py::object {
        py::object found = match.attr("group")(0);
        if (values.contains(found)) return values[found];
        return found;
    });
    return qm::late("re", "sub")("<macro_contents>|<macro_name>|<save_path>", replace, templ);
}

// Generated files are named "<prefix>_<nanosecond time>_<pid>" with their
// ending: the macro (and its temporary while written) in the macro
// directory, the results file in its own.  Those of processes that ended
// without removing them (killed) are removed; dbt would otherwise keep
// reading the stale macros as part of the project.
void remove_files_of_ended_runs(py::handle macro_file_path, py::handle save_file_path, py::handle save_prefix,
                                py::handle save_suffix) {
    py::object compile = qm::late("re", "compile"), escape = qm::late("re", "escape");
    const char* stamp = "_[0-9]{15,}_(?P<pid>[0-9]+)";
    py::object macros = compile(std::string(R"(\.?.+)") + stamp + R"(\.quillmere\.sql(?:\.tmp)?)");
    qm::leftovers::remove_leftovers(os_path().attr("dirname")(macro_file_path), macros, qm::leftovers::Kind::File);
    if (save_file_path.is_none()) return;
    py::object results = compile(escape(save_prefix) + py::str(stamp) + py::str(R"(\.)") + escape(save_suffix));
    qm::leftovers::remove_leftovers(os_path().attr("dirname")(save_file_path), results, qm::leftovers::Kind::File);
}

}  // namespace

QUILLMERE_MODULE("quillmere.cli.dbt.macros") {
    qm::import(m, "os");
    qm::import(m, "re");
    qm::import(m, "time");
    qm::from_import(m, "typing", {"Optional", "Tuple"});
    qm::from_import(m, "quillmere.cli.dbt.templates", {"QUERY_PREVIEW_TEMPLATE"});
    qm::from_import(m, "quillmere.cli.project", {"DBTProject"});
    qm::from_import(m, "quillmere.cli.utils.files_and_directories", {"adjust_path", "escape_path_for_os"});

    // The macro run with dbt's whole run triple and the results file's text:
    // (stdout, stderr, success, saved text).
    qm::def(m,
            "_run_generated_macro(proj: DBTProject, macro_name_prefix: str, macro_file_prefix: str, "
            "macro_template: str, macro_contents: str, save_path: Optional[str] = None, "
            "save_file_prefix: Optional[str] = None, save_file_suffix: Optional[str] = None, "
            "write_json: bool = False, macro_args: Optional[str] = None, dbt_cache: bool = False) "
            "-> Tuple[str, str, bool, Optional[str]]",
            [](qm::Args& a) -> py::object {
                py::object proj = a["proj"];
                py::object adjust_path = own("adjust_path");
                py::object os = os_module();
                py::object path = os_path();

                // Worker processes share the macro directory: the process id
                // keeps names of calls made in the same nanosecond apart.
                py::str stamp = py::str(py::str(qm::late("time", "time_ns")())) + py::str("_") +
                                py::str(os.attr("getpid")());
                py::object macro_name = a["macro_name_prefix"] + py::str("_") + stamp;
                py::object macro_file_name = a["macro_file_prefix"] + py::str("_") + stamp + py::str(".quillmere.sql");
                py::object macro_file_path = adjust_path(
                    path.attr("join")(proj.attr("dbt_root_path"), py::object(proj.attr("macro_path")) + py::str("/") + macro_file_name));
                os.attr("makedirs")(path.attr("dirname")(macro_file_path), "exist_ok"_a = true);

                py::object save_file_path = py::none();
                if (a.truthy("save_path") && a.truthy("save_file_prefix") && a.truthy("save_file_suffix")) {
                    py::object save_file_name =
                        a["save_file_prefix"] + py::str("_") + stamp + py::str(".") + a["save_file_suffix"];
                    py::object relative = path.attr("join")(a["save_path"], save_file_name);
                    save_file_path = adjust_path(path.attr("join")(proj.attr("dbt_root_path"), relative));
                    os.attr("makedirs")(path.attr("dirname")(save_file_path), "exist_ok"_a = true);
                }

                remove_files_of_ended_runs(macro_file_path, save_file_path, a["save_file_prefix"],
                                           a["save_file_suffix"]);

                py::object contents = a["macro_contents"];
                if (a["macro_template"].equal(qm::late("quillmere.cli.dbt.templates", "QUERY_PREVIEW_TEMPLATE"))) {
                    contents = as_raw_block(contents);
                }
                py::object macro_text = fill_template(a["macro_template"], contents, macro_name,
                                                      save_file_path.is_none() ? py::none() : quoted_path(save_file_path));

                // dbt reads *.sql files of the macro directory, possibly while
                // another process writes its macro: write under a name dbt
                // does not read, then rename.
                py::object temp_path = path.attr("join")(path.attr("dirname")(macro_file_path),
                                                         py::str(".") + macro_file_name + py::str(".tmp"));
                py::list command;
                command.append("run-operation");
                command.append(macro_name);
                if (!a.none("macro_args")) {
                    command.append("--args");
                    command.append(a["macro_args"]);
                }
                return qm::finally(
                    [&] {
                        write_text(temp_path, macro_text);
                        os.attr("replace")(temp_path, macro_file_path);
                        // dbt reads the time stamp of every file of the macro
                        // directory before it picks the *.sql ones: a file that
                        // another process removes meanwhile (its macro done, or
                        // its temporary renamed) fails the whole run, which is
                        // then made again.
                        auto vanished = [](const py::tuple& run) {
                            if (qm::truthy(run[2])) return false;
                            py::str text = py::str(run[0]) + py::str(run[1]);
                            return qm::contains(text, py::str("No such file or directory")) &&
                                   qm::contains(text, py::str(".quillmere.sql"));
                        };
                        py::tuple run;
                        for (int attempt = 1;; ++attempt) {
                            run = proj.attr("run_dbt_command")(command, "write_json"_a = a["write_json"],
                                                               "dbt_cache"_a = a["dbt_cache"]);
                            if (attempt == 5 || !vanished(run)) break;
                        }
                        py::object saved = py::none();
                        if (!save_file_path.is_none() && exists(save_file_path)) saved = read_text(save_file_path);
                        return py::object(py::make_tuple(run[0], run[1], run[2], saved));
                    },
                    [&] {
                        remove_if_present(temp_path);
                        remove_if_present(macro_file_path);
                        if (!save_file_path.is_none()) remove_if_present(save_file_path);
                    });
            });

    qm::def(m,
            "generate_and_execute_macro(proj: DBTProject, macro_name_prefix: str, macro_file_prefix: str, "
            "macro_template: str, macro_contents: str, save_path: Optional[str] = None, "
            "save_file_prefix: Optional[str] = None, save_file_suffix: Optional[str] = None, "
            "write_json: bool = False, macro_args: Optional[str] = None, dbt_cache: bool = False) "
            "-> Tuple[str, Optional[str]]",
            [](qm::Args& a) -> py::object {
                py::tuple run = own("_run_generated_macro")(
                    a["proj"], a["macro_name_prefix"], a["macro_file_prefix"], a["macro_template"],
                    a["macro_contents"], a["save_path"], a["save_file_prefix"], a["save_file_suffix"],
                    a["write_json"], a["macro_args"], a["dbt_cache"]);
                return py::make_tuple(run[0], run[3]);
            });
}
