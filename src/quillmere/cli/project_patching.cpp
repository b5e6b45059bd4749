// DBTProject's decorator factories: a call with a patched profile target
// (and the schema patch built on it), and a method run in a fresh interpreter
// against patched module sources.
#include "quillmere/cli/utils/leftovers.hpp"
#include "quillmere/runtime/toolkit.hpp"

namespace {
namespace py = pybind11;
using namespace pybind11::literals;
using qm::contains;

constexpr const char* MODULE = "quillmere.cli.project";
constexpr qm::Namespace own{MODULE};

// Writes the entries of `config` into the target contents: under the entry's
// own key when the target has it, else under the first alternative key the
// target has, else under its own key when the entry says add_if_missing.
void patch_target(py::handle target, py::handle config) {
    for (auto item : py::reinterpret_borrow<py::object>(config).attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object key = pair[0], entry = pair[1];
        if (contains(target, key)) {
            target[key] = entry["value"];
            continue;
        }
        bool written = false;
        if (contains(entry, py::str("alternative_keys"))) {
            for (auto alternative : entry["alternative_keys"]) {
                if (contains(target, alternative)) {
                    target[alternative] = entry["value"];
                    written = true;
                    break;
                }
            }
        }
        if (!written && contains(entry, py::str("add_if_missing"))) target[key] = entry["value"];
    }
}

// The project's profiles directory and DBT_PROFILES_DIR, held while a
// patched call points them elsewhere, and put back afterwards.
class ProfilesDirSwap {
public:
    explicit ProfilesDirSwap(py::object self) : self_(std::move(self)) {
        environ_ = py::module_::import("os").attr("environ");
        had_attr_ = py::hasattr(self_, "dbt_profiles_dir");
        if (had_attr_) attr_ = self_.attr("dbt_profiles_dir");
        had_env_ = contains(environ_, py::str("DBT_PROFILES_DIR"));
        if (had_env_) env_ = environ_["DBT_PROFILES_DIR"];
    }
    void point_at(py::handle directory) {
        self_.attr("dbt_profiles_dir") = directory;
        environ_["DBT_PROFILES_DIR"] = directory;
    }
    void restore() {
        if (had_attr_) {
            self_.attr("dbt_profiles_dir") = attr_;
        } else if (py::hasattr(self_, "dbt_profiles_dir")) {
            py::delattr(self_, "dbt_profiles_dir");
        }
        if (had_env_) {
            environ_["DBT_PROFILES_DIR"] = env_;
        } else if (contains(environ_, py::str("DBT_PROFILES_DIR"))) {
            environ_.attr("pop")("DBT_PROFILES_DIR");
        }
    }

private:
    py::object self_, environ_, attr_, env_;
    bool had_attr_ = false, had_env_ = false;
};

// Private copies of profiles.yml live in directories named after the
// process that made them: "quillmere-profiles-<pid>-<random>".
constexpr const char* COPY_PREFIX = "quillmere-profiles-";

// Removes the profile copies that processes which no longer run left behind
// (a patched call that was killed cannot clean up after itself).
void remove_stale_profile_copies() { qm::leftovers::remove_temporary_leftovers(COPY_PREFIX); }

// A new private directory holding an empty profiles.yml that only this user
// can read: the patched profiles carry passwords in clear.  Writes into it
// keep the file's mode.
py::object make_profile_copy_directory() {
    py::object os = py::module_::import("os");
    py::object directory = qm::late("tempfile", "mkdtemp")("prefix"_a = qm::leftovers::temporary_prefix(COPY_PREFIX));
    py::object path = os.attr("path").attr("join")(directory, "profiles.yml");
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    os.attr("close")(os.attr("open")(path, flags, 0600));
    return directory;
}

// Runs `call` with the project's profile target patched by `config`.  The
// user's profiles.yml is never written: the patched profiles go into a
// private temporary directory, and the project and DBT_PROFILES_DIR point
// there for the duration of the call.
py::object call_with_patched_profile(py::object self, py::handle config, const std::function<py::object()>& call) {
    py::tuple found = self.attr("get_profile_target")();
    py::object profiles = found[0], target = found[1];
    patch_target(target, config);

    remove_stale_profile_copies();
    py::object directory = make_profile_copy_directory();
    ProfilesDirSwap swap(self);
    return qm::finally(
        [&] {
            swap.point_at(directory);
            self.attr("update_profile")(profiles);
            return call();
        },
        [&] {
            swap.restore();
            qm::late("shutil", "rmtree")(directory, "ignore_errors"_a = true);
        });
}

py::object call_method(py::handle method, py::handle self, py::handle args, py::handle kwargs) {
    py::list all;
    all.append(self);
    for (auto item : args) all.append(item);
    return method(*py::tuple(all), **py::dict(py::reinterpret_borrow<py::object>(kwargs)));
}

// The child's script: the undecorated method's code as a method of a
// subclass, then the call.  The project and the arguments come from the
// state file named on the command line, never from source text.
const char* SCRIPT_HEAD =
    "from quillmere.cli.project import DBTProject\n\n"
    "from typing import *\n"
    "class DecoratorHelper(DBTProject):\n";
const char* SCRIPT_CALL =
    "\n\n"
    "def _quillmere_call():\n"
    "    import pickle\n"
    "    import sys\n"
    "    with open(sys.argv[1], 'rb') as state_file:\n"
    "        state = pickle.load(state_file)\n"
    "    helper = DecoratorHelper(**state['project'])\n"
    "    getattr(helper, state['method'])(*state['args'], **state['kwargs'])\n"
    "\n"
    "_quillmere_call()\n";

// The undecorated method's source without its decorator lines.
py::object method_code(py::handle method) {
    py::object fn = py::reinterpret_borrow<py::object>(method);
    while (py::hasattr(fn, "__wrapped__")) fn = fn.attr("__wrapped__");
    py::object source = qm::late("inspect", "getsource")(fn);
    py::object decorator_line = qm::late("re", "compile")("^\\s*@");
    py::list kept;
    for (auto line : source.attr("split")("\n")) {
        if (decorator_line.attr("match")(line).is_none()) kept.append(line);
    }
    return py::str("\n").attr("join")(kept);
}

// The constructor arguments that rebuild this project in the child: the
// project's attributes that name a parameter of DBTProject's constructor.
py::dict constructor_state(py::handle self) {
    py::object init = own("DBTProject").attr("__init__");
    py::object params = qm::late("inspect", "signature")(init).attr("parameters");
    py::dict attributes = qm::builtin("vars")(self);
    py::dict state;
    for (auto item : params.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[0], param = pair[1];
        int kind = param.attr("kind").cast<int>();
        if (name.equal(py::str("self")) || kind == 2 || kind == 4) continue;
        if (contains(attributes, name)) state[name] = attributes[name];
    }
    return state;
}

py::object run_in_fresh_interpreter(py::handle method, py::handle self, py::handle args, py::handle kwargs) {
    py::object os = py::module_::import("os");
    py::str script = py::str(SCRIPT_HEAD) + method_code(method) + py::str(SCRIPT_CALL);
    py::dict state("project"_a = constructor_state(self), "method"_a = method.attr("__name__"),
                   "args"_a = py::tuple(py::reinterpret_borrow<py::object>(args)),
                   "kwargs"_a = py::dict(py::reinterpret_borrow<py::object>(kwargs)));
    py::tuple made = qm::late("tempfile", "mkstemp")("prefix"_a = "quillmere-state-", "suffix"_a = ".pickle");
    py::object state_path = made[1];
    auto remove_state = [&]() {
        if (os.attr("path").attr("exists")(state_path).cast<bool>()) os.attr("remove")(state_path);
    };
    return qm::finally(
        [&] {
            py::object file = os.attr("fdopen")(made[0], "wb");
            qm::finally([&] { return qm::late("pickle", "dump")(state, file); }, [&] { file.attr("close")(); });
            py::list command;
            command.append(qm::late("sys", "executable"));
            command.append("-c");
            command.append(script);
            command.append(state_path);
            py::object process = qm::late("subprocess", "run")(command, "capture_output"_a = true, "text"_a = true);
            return py::object(py::make_tuple(process.attr("stdout"), process.attr("stderr"), process.attr("returncode")));
        },
        remove_state);
}

// The decorator of a method whose run changes with the project's dialect:
// without an entry in `table` for the dialect the method runs as it is,
// otherwise `patched(method, self, args, kwargs, entry)` runs it.
using PatchedRun = py::object (*)(py::object, py::object, py::object, py::object, py::object);

py::object per_dialect_decorator(py::module_ m, const std::string& locals, py::object table, PatchedRun patched) {
    return qm::decorator(
        m, locals,
        [table, patched](py::object method, qm::Args& w) -> py::object {
            py::object self = w["self"], args = w["args"], kwargs = w["kwargs"];
            py::object entry = table.attr("get")(self.attr("dialect"), py::dict());
            if (entry.equal(py::dict())) return call_method(method, self, args, kwargs);
            return patched(method, self, args, kwargs, entry);
        },
        "wrapper(self, *args, **kwargs)", "method");
}

}  // namespace

QUILLMERE_CLASS_MEMBERS("quillmere.cli.project", "DBTProject") {
    py::module_ m = c.module();
    qm::from_import(m, "typing", {"Any", "Dict"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect"});

    c.staticmethod("patch_module_temporarily(dialect_module_dict: Dict[str, Any])", [m](qm::Args& a) -> py::object {
        return per_dialect_decorator(
            m, "DBTProject.patch_module_temporarily.<locals>.", a["dialect_module_dict"],
            [](py::object method, py::object self, py::object args, py::object kwargs, py::object entry) {
                // The patched module files are written back however the run ends.
                py::object packages = py::module_::import("quillmere.cli.utils.packages");
                py::object restore = packages.attr("fix_imports")(entry);
                return qm::finally([&] { return run_in_fresh_interpreter(method, self, args, kwargs); },
                                   [&] { packages.attr("reverse_fix_imports")(restore); });
            });
    });

    c.staticmethod("patch_profile_temporarily(dialect_attribute_dict: Dict[DBTDialect, Any])",
                   [m](qm::Args& a) -> py::object {
        return per_dialect_decorator(
            m, "DBTProject.patch_profile_temporarily.<locals>.", a["dialect_attribute_dict"],
            [](py::object method, py::object self, py::object args, py::object kwargs, py::object config) {
                return call_with_patched_profile(self, config, [&]() { return call_method(method, self, args, kwargs); });
            });
    });

    c.staticmethod("set_schema_temporarily(schema_arg_name)", [m](qm::Args& a) mutable -> py::object {
        py::object schema_arg_name = a["schema_arg_name"];
        return qm::decorator(
            m, "DBTProject.set_schema_temporarily.<locals>.",
            [schema_arg_name](py::object func, qm::Args& w) -> py::object {
                py::tuple args = py::reinterpret_borrow<py::tuple>(w["args"]);
                py::dict kwargs = py::reinterpret_borrow<py::dict>(w["kwargs"]);
                py::object bound = qm::late("inspect", "signature")(func).attr("bind")(*args, **kwargs);
                bound.attr("apply_defaults")();
                py::object schema = bound.attr("arguments").attr("get")(schema_arg_name);
                if (schema.is_none()) {
                    qm::raise(qm::builtin("ValueError"), py::str(schema_arg_name) + py::str(" argument is required"));
                }
                py::object helper = qm::late("copy", "deepcopy")(qm::late("quillmere.cli.dbt.profile_helpers", "SCHEMA_HELPER"));
                for (auto dialect : helper) {
                    py::object keys = helper[dialect];
                    for (auto key : keys) keys[key]["value"] = schema;
                }
                py::object patch = own("DBTProject").attr("patch_profile_temporarily")(helper);
                return patch(func)(*args, **kwargs);
            });
    });
}
