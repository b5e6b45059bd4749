/*
 * Supplies the helpers that every module body is written with. Source files register bodies and
 * class member groups into process-wide lists during static initialisation; the importer reads the
 * module list, and Class::build reads the member groups. Python-visible functions are Function
 * objects: their signature text is turned into a do-nothing prototype function, and the parameters
 * read from it drive argument binding in Function::call, which falls back to calling the prototype
 * when binding fails. Classes collect a namespace and are made with types.new_class. Helpers for
 * lazy names, enums, context managers and raising Python errors complete the set.
 */
#include "quillmere/runtime/toolkit.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace qm {

// ---------------------------------------------------------------- modules

static std::vector<RegisteredModule>& registry() {
    // A function-local static is built on its first call, so registrations made while other source
    // files initialise find it ready, whatever order those files initialise in.
    static std::vector<RegisteredModule> modules;
    return modules;
}

ModuleRegistration::ModuleRegistration(const char* dotted_name, ModuleBody body) {
    // Entries keep their registration order. The importer assigns them into a map by name, so a
    // second registration of the same name replaces the first.
    registry().push_back({dotted_name, body});
}

const std::vector<RegisteredModule>& registered_modules() { return registry(); }

// With `as`, the name is bound to what py::module_::import returns, which for a dotted name is the
// submodule itself. For example, import(m, "os.path", "p") binds m.p to os.path. The return value
// is always that module, even when the head package is what gets bound.
py::object import(py::module_& m, const char* name, const char* as) {
    py::object top = py::module_::import(name);
    std::string full(name);
    if (as) {
        m.attr(as) = top;
        return top;
    }
    // `import a.b` binds `a`, as Python does.
    auto dot = full.find('.');
    if (dot == std::string::npos) {
        m.attr(name) = top;
    } else {
        std::string head = full.substr(0, dot);
        // The head package is already in sys.modules after the import above, so this only fetches
        // it.
        m.attr(head.c_str()) = py::module_::import(head.c_str());
    }
    return top;
}

// Mirrors `from module import a, b`. For example, from_import(m, "quillmere.cloud.api",
// {"QuillmereCloudAPI"}) binds the class as m.QuillmereCloudAPI. A name that is neither an
// attribute nor a submodule fails with the import's own error.
void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    py::object mod = py::module_::import(module);
    for (const char* n : names) {
        py::object value;
        if (py::hasattr(mod, n)) {
            value = mod.attr(n);
        } else {
            // `from package import submodule`
            value = py::module_::import((std::string(module) + "." + n).c_str());
        }
        m.attr(n) = value;
    }
}

namespace {
// Key of the lazy table inside the module's own __dict__, so each module keeps its own table.
constexpr const char* LAZY_NAMES = "_lazy_names";

// The namespace of the module named `module`, as loaded now.
py::dict module_namespace(const std::string& module) {
    // The module is looked up by name at call time, so the closures below capture only a string
    // and not the module object.
    return py::module_::import("sys").attr("modules")[py::str(module)].attr("__dict__");
}
}  // namespace

namespace {
// The module's table of names bound on first use (name -> the module to take
// it from, or the function that binds it), made with the module's
// __getattr__ and __dir__ on the first call.
py::dict lazy_table(py::module_& m) {
    py::dict ns = m.attr("__dict__");
    // Only the first call installs the table and the two hooks. Later calls return the table
    // already stored.
    if (!ns.contains(LAZY_NAMES)) {
        ns[LAZY_NAMES] = py::dict();
        std::string self = py::cast<std::string>(m.attr("__name__"));
        // A module-level __getattr__ is consulted only when normal lookup fails. Once a lazy name
        // is stored in the namespace, later reads never come back here.
        ns["__getattr__"] = py::cpp_function(
            [self](py::str name) -> py::object {
                py::dict own_ns = module_namespace(self);
                py::dict table = own_ns[LAZY_NAMES];
                // The message matches the interpreter's own, and the AttributeError keeps hasattr
                // and getattr-with-default working for unknown names.
                if (!table.contains(name)) {
                    raise(PyExc_AttributeError, "module '" + self + "' has no attribute '" +
                                                    py::cast<std::string>(name) + "'");
                }
                py::object entry = table[name];
                // A non-string entry is the shared bind function made by lazy_bind. The value is
                // then read back from the namespace where the binder put it.
                if (!py::isinstance<py::str>(entry)) {
                    // The binder sets this name, and the others it owns.
                    entry();
                    return own_ns[name];
                }
                // A string entry names the module to take the value from. Importing it here,
                // rather than at registration, is what makes the name lazy.
                py::object source = py::module_::import(py::cast<std::string>(entry).c_str());
                py::object value;
                if (py::hasattr(source, name)) {
                    value = source.attr(name);
                } else {
                    // `from package import submodule`
                    value = py::module_::import((py::cast<std::string>(entry) + "." + py::cast<std::string>(name)).c_str());
                }
                // Storing the value in the namespace means the next read finds it directly and
                // skips this hook.
                own_ns[name] = value;
                return value;
            },
            py::name("__getattr__"));
        ns["__dir__"] = py::cpp_function(
            [self]() -> py::object {
                py::dict own_ns = module_namespace(self);
                py::set names;
                for (auto item : own_ns) names.add(item.first);
                // Names not yet bound are listed as well, so dir() shows the same names whether or
                // not they have been used.
                for (auto item : py::dict(own_ns[LAZY_NAMES])) names.add(item.first);
                return builtin("sorted")(names);
            },
            py::name("__dir__"));
    }
    return ns[LAZY_NAMES];
}
}  // namespace

// Only records the source module for each name; nothing is imported until the name is first read.
// Registering a name again overwrites its earlier source.
void lazy_from_import(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    py::dict table = lazy_table(m);
    for (const char* n : names) table[n] = module;
}

void lazy_bind(py::module_& m, std::initializer_list<const char*> names, std::function<void(py::module_&)> binder) {
    py::dict table = lazy_table(m);
    std::string module_name = py::cast<std::string>(m.attr("__name__"));
    // The flag is shared by every name the binder covers, so reading any one of them runs the
    // binder at most once.
    auto bound = std::make_shared<bool>(false);
    py::cpp_function bind([module_name, binder, bound]() {
        if (*bound) return;
        *bound = true;
        // The module is fetched from sys.modules when the binder runs, because only its name was
        // captured.
        py::module_ target = py::module_::import("sys").attr("modules")[py::str(module_name)];
        try {
            binder(target);
        } catch (...) {
            *bound = false;  // asked for again, it tries again
            throw;
        }
    });
    // The same bind object is stored under every name, so __getattr__ recognises it as a binder by
    // its not being a str.
    for (const char* n : names) table[n] = bind;
}

void lazy_import(py::module_& m, const char* name, const char* as) {
    std::string module(name), bound(as);
    // The alias is the only name registered. On first read the module is imported and bound under
    // that alias.
    lazy_bind(m, {as}, [module, bound](py::module_& target) { import(target, module.c_str(), bound.c_str()); });
}

void lazy_import(py::module_& m, std::initializer_list<const char*> names) {
    // Each name is its own alias. For an undotted name this behaves like a lazy `import name`.
    for (const char* n : names) lazy_import(m, n, n);
}

py::object late(const char* module, const char* attr) {
    // The import happens on every call, with sys.modules making repeats cheap, so nothing is
    // imported before the value is needed.
    return py::module_::import(module).attr(attr);
}

// Resolves an attribute of the held module at call time. In the workflows module,
// own("QuillmereCloudAPI") fetches the class only when a run is registered.
py::object Namespace::operator()(const char* attr) const { return late(module, attr); }

py::object eval(py::module_& m, const std::string& expr) {
    // The module's __dict__ serves as the namespace, so the expression sees the module's globals
    // and the builtins.
    return py::eval(py::str(expr), m.attr("__dict__"));
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Reproduces the errors of Python's `a, b = value`. For example, unpack(5, 2) raises "cannot
// unpack non-iterable int object", and unpack((1, 2, 3), 2) raises "too many values to unpack
// (expected 2)".
py::list unpack(py::handle value, size_t count) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Errors from iter() other than TypeError pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                   qm::str(py::type::handle_of(value).attr("__name__")) + " object");
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    py::list items;
    for (py::handle item : iterator) {
        // The check runs before the append, so at most count + 1 items are ever drawn. An endless
        // iterator still ends in the error.
        if (items.size() == count) {
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
        }
        items.append(item);
    }
    if (items.size() < count) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                    std::to_string(items.size()) + ")");
    }
    return items;
}

// ---------------------------------------------------------------- functions

py::object& Args::operator[](const char* name) {
    int i = fn_->index_of(name);
    // A wrong parameter name is an error in the body's own code and not in the caller's arguments.
    // pybind11 turns std::out_of_range into IndexError.
    if (i < 0) throw std::out_of_range(std::string("no parameter named ") + name);
    return values_[static_cast<size_t>(i)];
}

bool Args::is_default(const char* name) {
    int i = fn_->index_of(name);
    if (i < 0) throw std::out_of_range(std::string("no parameter named ") + name);
    const py::object& d = fn_->params[static_cast<size_t>(i)].default_;
    // The test is identity, so it is true when the argument was left out and also when the caller
    // passed that very object. For example, with a default of None, an explicit None also counts
    // as the default.
    return d && values_[static_cast<size_t>(i)].is(d);
}

int Function::index_of(const char* name) const {
    // A linear search by exact name that returns the first match, or -1 when no parameter has that
    // name.
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return static_cast<int>(i);
    return -1;
}

// The values equal the integer values of inspect.Parameter's kinds, which is also the order
// parameters_of produces them in.
enum Kind { POSITIONAL_ONLY = 0, POSITIONAL_OR_KEYWORD = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3, VAR_KEYWORD = 4 };

py::object Function::call(py::args args, py::kwargs kwargs) const {
    // Bind with Python's rules.  The common cases are handled here; whenever
    // binding fails, inspect.Signature.bind raises the interpreter's own
    // TypeError text.
    const size_t n = params.size();
    // An empty py::object marks a parameter that no argument has filled yet.
    std::vector<py::object> values(n);
    bool failed = false;
    size_t nargs = args.size();
    size_t ai = 0;
    int var_pos = -1, var_kw = -1;
    for (size_t i = 0; i < n; ++i) {
        if (params[i].kind == VAR_POSITIONAL) var_pos = static_cast<int>(i);
        if (params[i].kind == VAR_KEYWORD) var_kw = static_cast<int>(i);
    }
    // Positional arguments fill parameters in order and stop at the first parameter of another
    // kind. parameters_of places *args before any keyword-only parameter.
    for (size_t i = 0; i < n && ai < nargs; ++i) {
        int k = params[i].kind;
        if (k == POSITIONAL_ONLY || k == POSITIONAL_OR_KEYWORD) {
            values[i] = args[ai++];
        } else {
            break;
        }
    }
    // Leftover positionals go to *args as a tuple, or fail when there is none. For example, f(a,
    // *rest) called with (1, 2, 3) gives a = 1 and rest = (2, 3).
    if (ai < nargs) {
        if (var_pos < 0) {
            failed = true;
        } else {
            py::tuple rest(nargs - ai);
            for (size_t j = ai; j < nargs; ++j) rest[j - ai] = args[j];
            values[static_cast<size_t>(var_pos)] = rest;
        }
    } else if (var_pos >= 0) {
        values[static_cast<size_t>(var_pos)] = py::tuple();
    }
    py::dict extra;
    if (!failed && kwargs) {
        for (auto item : kwargs) {
            std::string key = py::cast<std::string>(item.first);
            int i = index_of(key.c_str());
            // A keyword that names a positional-only parameter is not bound to it. It goes into
            // **kwargs when one exists, as in Python, and otherwise fails.
            if (i >= 0 && (params[i].kind == POSITIONAL_OR_KEYWORD || params[i].kind == KEYWORD_ONLY)) {
                // The parameter is already filled by position, as in f(1, a=2), so this is a
                // duplicate.
                if (values[static_cast<size_t>(i)]) {
                    failed = true;
                    break;
                }
                values[static_cast<size_t>(i)] = py::reinterpret_borrow<py::object>(item.second);
            } else if (var_kw >= 0) {
                extra[item.first] = item.second;
            } else {
                failed = true;
                break;
            }
        }
    }
    // **kwargs is always bound, to an empty dict when no extra keywords came.
    if (var_kw >= 0) values[static_cast<size_t>(var_kw)] = extra;
    if (!failed) {
        for (size_t i = 0; i < n; ++i) {
            if (!values[i]) {
                if (params[i].default_) {
                    // The stored default object itself is passed; Args::is_default depends on this
                    // identity.
                    values[i] = params[i].default_;
                } else {
                    failed = true;
                    break;
                }
            }
        }
    }
    if (failed) {
        // The prototype takes the same parameters and its body is `pass`, so calling it has no
        // effect beyond the interpreter binding the arguments and raising its exact TypeError.
        prototype(*args, **kwargs);  // raises the interpreter's own TypeError
        throw py::type_error("invalid arguments");
    }
    Args bound(this, std::move(values));
    py::object result = body(bound);
    // A body may return an empty object, which the caller sees as None.
    if (!result) return py::none();
    return result;
}

void bind_function_type(py::module_& root);

void bind_function_type(py::module_& root) {
    // dynamic_attr gives each instance a __dict__, which make_function and wraps need in order to
    // set __name__, __doc__, __wrapped__ and so on.
    py::class_<Function> cls(root, "function", py::dynamic_attr());
    cls.def("__call__", [](const Function& self, py::args args, py::kwargs kwargs) { return self.call(args, kwargs); });
    // Makes Function a descriptor like a plain function. Read through an instance, it becomes a
    // bound method with the instance as its first argument; read through the class, obj is None
    // and the function itself is returned.
    cls.def("__get__", [](py::object self, py::object obj, py::object) -> py::object {
        if (obj.is_none()) return self;
        return py::reinterpret_steal<py::object>(PyMethod_New(self.ptr(), obj.ptr()));
    }, py::arg("obj"), py::arg("type") = py::none());
    cls.def_property(
        "__signature__",
        [](Function& self) -> py::object {
            // Raising AttributeError makes inspect.signature go on to follow __wrapped__.
            if (self.signature_hidden) raise(PyExc_AttributeError, "__signature__");
            // Computed from the prototype on first read and cached in the object.
            if (!self.signature) self.signature = late("inspect", "signature")(self.prototype);
            return self.signature;
        },
        [](Function& self, py::object value) {
            // Assigning a signature explicitly makes it visible again, even on a wrapper.
            self.signature = std::move(value);
            self.signature_hidden = false;
        });
    // Pickle (and spawned workers) resolve the function by import.
    cls.def("__reduce__", [](py::object self) { return self.attr("__qualname__"); });
    cls.def("__repr__", [](py::object self) {
        // Same shape as the repr of a plain Python function.
        return py::str("<function {} at {}>").format(self.attr("__qualname__"), builtin("hex")(builtin("id")(self)));
    });
    // The type lives as a private attribute of the package; it is not part of
    // the package's interface.
    root.attr("__dict__")["__qm_function_type__"] = cls;
    // The class stays reachable through the private key only.
    py::delattr(root, "function");
}

// The parameters of a plain Python function, in the order and with the
// kinds and defaults inspect.signature gives them.
static std::vector<Param> parameters_of(py::handle function) {
    // Reads the prototype's code object. Its varnames list positional names, then keyword-only
    // names, then the *args name, then the **kwargs name.
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function.ptr()));
    py::tuple names = py::reinterpret_steal<py::tuple>(PyCode_GetVarnames(code));
    const size_t positional = static_cast<size_t>(code->co_argcount);
    const size_t positional_only = static_cast<size_t>(code->co_posonlyargcount);
    const size_t keyword_only = static_cast<size_t>(code->co_kwonlyargcount);
    py::handle defaults = PyFunction_GET_DEFAULTS(function.ptr());
    py::handle kwdefaults = PyFunction_GET_KW_DEFAULTS(function.ptr());
    // Defaults belong to the last positional parameters. For def f(a, b=1, c=2): positional is 3
    // with 2 defaults, so first_default is 1, b takes defaults[0] and c takes defaults[1].
    const size_t first_default = positional - (defaults ? static_cast<size_t>(PyTuple_GET_SIZE(defaults.ptr())) : 0);
    std::vector<Param> params;
    params.reserve(static_cast<size_t>(PyTuple_GET_SIZE(names.ptr())));
    auto add = [&](size_t index, int kind) {
        Param param;
        param.name = py::cast<std::string>(names[index]);
        param.kind = kind;
        params.push_back(std::move(param));
        return &params.back();
    };
    for (size_t i = 0; i < positional; ++i) {
        Param* param = add(i, i < positional_only ? POSITIONAL_ONLY : POSITIONAL_OR_KEYWORD);
        if (i >= first_default) param->default_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), i - first_default));
    }
    // The *args name sits after the keyword-only names in varnames. It is added here first so the
    // result follows inspect's order: positional, *args, keyword-only, **kwargs.
    size_t next = positional + keyword_only;
    if (code->co_flags & CO_VARARGS) add(next++, VAR_POSITIONAL);
    for (size_t i = positional; i < positional + keyword_only; ++i) {
        Param* param = add(i, KEYWORD_ONLY);
        if (kwdefaults) {
            PyObject* value = PyDict_GetItemWithError(kwdefaults.ptr(), names[i].ptr());
            // A keyword-only name missing from __kwdefaults__ is required.
            if (value) param->default_ = py::reinterpret_borrow<py::object>(value);
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    if (code->co_flags & CO_VARKEYWORDS) add(next, VAR_KEYWORD);
    return params;
}

// ---------------------------------------------------------------- prototypes
//
// The prototype of `def <signature>: pass`, made without compiling the def:
// compiling costs more than anything else a module body does, once for
// every function.  The signature text is split here; each default and
// annotation is evaluated as the def evaluates it (a name through the
// scope, the module and the builtins; any other expression compiled once
// per text and evaluated in the same namespaces, in the def's order), and
// the function is made from the code of `def _(): pass` with the parameters
// put in.  A signature this reader does not take (keyword-only or
// positional-only parameters, escapes, comments, line breaks, lambdas,
// comparisons, `:=`) is compiled as a def.

namespace {

// An empty string means the part is absent, so the parser rejects an annotation or default whose
// text is empty.
struct ParsedParam {
    std::string name;
    int kind;
    std::string annotation;  // empty: none
    std::string default_;    // empty: required
};

struct ParsedSignature {
    std::string name;
    std::vector<ParsedParam> params;
    std::string returns;  // empty: none
};

std::string trimmed(const std::string& text) {
    // Only spaces are stripped. A tab left in a name makes identifier() fail, so that signature is
    // compiled as a def.
    size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(' ');
    return text.substr(begin, end - begin + 1);
}

// Only ASCII letters, digits and underscores are accepted. Any other name makes the signature fall
// back to a compiled def.
bool identifier(const std::string& text) {
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
    for (char ch : text) {
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
    }
    return true;
}

// The position of the first `target` outside brackets and quotes at or
// after `from`, or npos.  `depth` is the bracket depth at `from`.
size_t find_outside(const std::string& text, char target, size_t from = 0, int depth = 0) {
    char quote = 0;
    for (size_t i = from; i < text.size(); ++i) {
        char ch = text[i];
        // Inside quotes only the same quote character ends the string. Backslash escapes are
        // rejected before this is used, so none need handling.
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (depth == 0 && ch == target) {
            return i;
        } else if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            --depth;
        }
    }
    return std::string::npos;
}

bool parse_signature(const std::string& text, ParsedSignature& out) {
    // Each of these would mislead the splitting below. The first '=' of "==" would be taken as a
    // default, and the ':' of a lambda as an annotation. Such text returns false and is compiled
    // as a def.
    for (const char* unsupported : {"\\", "#", "\n", "lambda", "==", "!=", "<=", ">=", ":=", "\'\'\'", "\"\"\""}) {
        if (text.find(unsupported) != std::string::npos) return false;
    }
    size_t open = text.find('(');
    if (open == std::string::npos) return false;
    out.name = trimmed(text.substr(0, open));
    if (!identifier(out.name)) return false;
    // Brackets inside the list raise the depth, so the first ')' found at depth 0 is the one
    // closing the parameter list.
    size_t close = find_outside(text, ')', open + 1, 0);
    if (close == std::string::npos) return false;
    std::string rest = trimmed(text.substr(close + 1));
    if (!rest.empty()) {
        // Anything after ')' other than a return annotation is rejected.
        if (rest.compare(0, 2, "->") != 0) return false;
        out.returns = trimmed(rest.substr(2));
        if (out.returns.empty()) return false;
    }
    std::string list = text.substr(open + 1, close - open - 1);
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        size_t comma = find_outside(list, ',', from);
        parts.push_back(trimmed(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    // "f()" splits into one empty part, which means no parameters.
    if (parts.size() == 1 && parts[0].empty()) parts.clear();
    if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing comma
    // Positional parameters, then *args, then **kwargs; keyword-only and
    // positional-only parameters are left to the interpreter.
    int last_kind = POSITIONAL_OR_KEYWORD;
    for (const std::string& part : parts) {
        ParsedParam param;
        std::string head = part;
        // The default is split off before the annotation, so an annotation like "int" in "n: int =
        // 3" is found in the head.
        size_t equals = find_outside(part, '=');
        if (equals != std::string::npos) {
            head = trimmed(part.substr(0, equals));
            param.default_ = trimmed(part.substr(equals + 1));
            if (param.default_.empty()) return false;
        }
        size_t colon = find_outside(head, ':');
        if (colon != std::string::npos) {
            param.annotation = trimmed(head.substr(colon + 1));
            if (param.annotation.empty()) return false;
            head = trimmed(head.substr(0, colon));
        }
        // A bare "*" or "/" leaves an empty or non-identifier head. It fails below, which is how
        // keyword-only and positional-only markers reach the fallback.
        size_t stars = head.compare(0, 2, "**") == 0 ? 2 : head.compare(0, 1, "*") == 0 ? 1 : 0;
        param.kind = stars == 2 ? VAR_KEYWORD : stars == 1 ? VAR_POSITIONAL : POSITIONAL_OR_KEYWORD;
        head = head.substr(stars);
        bool positional = param.kind == POSITIONAL_OR_KEYWORD;
        // A plain parameter after *args or **kwargs would be keyword-only, and *args after
        // **kwargs or a repeated star kind is out of order. Both are rejected.
        if (positional ? last_kind != POSITIONAL_OR_KEYWORD : param.kind <= last_kind) return false;
        // Star parameters cannot take defaults.
        if (!identifier(head) || (!positional && !param.default_.empty())) return false;
        last_kind = param.kind;
        param.name = head;
        out.params.push_back(std::move(param));
    }
    return true;
}

// Compiled expressions and the code of `def _(): pass`, kept for the
// process's lifetime.
py::dict& compiled_expressions() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
    // The first caller creates the dict while holding the GIL; every later call returns the same
    // dict.
    return storage.call_once_and_store_result([] { return py::dict(); }).get_stored();
}

py::object& empty_function_code() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::dict ns;
            // The base code comes from a real def, so every field that is not replaced below
            // matches the running interpreter.
            py::exec("def _():\n    pass\n", ns);
            return py::object(ns["_"].attr("__code__"));
        })
        .get_stored();
}

// `expression` evaluated in the namespaces of a def in `globals` with the
// local names `locals`.
py::object evaluate(const std::string& expression, const py::dict& globals, const py::dict& locals) {
    // A bare name is looked up as a def's default or annotation would find it: locals, then the
    // module globals, then the builtins. A name found nowhere falls through to compiling, which
    // raises the usual NameError.
    if (identifier(expression)) {
        py::str key(expression);
        for (PyObject* ns : {locals.ptr(), globals.ptr(), PyEval_GetBuiltins()}) {
            PyObject* value = PyDict_GetItemWithError(ns, key.ptr());
            if (value) return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    // The cache is keyed by text alone. The same text in two modules shares one code object but is
    // evaluated in each module's own namespaces.
    py::dict& cache = compiled_expressions();
    py::str key(expression);
    PyObject* code = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!code) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // "<string>" is the filename a failing default or annotation shows in its traceback.
        py::object compiled = py::reinterpret_steal<py::object>(Py_CompileString(expression.c_str(), "<string>", Py_eval_input));
        if (!compiled) throw py::error_already_set();
        cache[key] = compiled;
        code = compiled.ptr();
    }
    PyObject* value = PyEval_EvalCode(code, globals.ptr(), locals.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The prototype of a parsed signature, as `def` in `globals` with the local
// names `locals` makes it.
py::object build_prototype(const ParsedSignature& sig, const py::dict& globals, const py::dict& locals) {
    // Defaults first, in order, then the annotations, return last.
    py::list defaults;
    for (const auto& p : sig.params) {
        if (!p.default_.empty()) defaults.append(evaluate(p.default_, globals, locals));
    }
    py::dict annotations;
    for (const auto& p : sig.params) {
        if (!p.annotation.empty()) annotations[py::str(p.name)] = evaluate(p.annotation, globals, locals);
    }
    if (!sig.returns.empty()) annotations["return"] = evaluate(sig.returns, globals, locals);

    py::list names;
    int positional = 0, flags = 0;
    for (const auto& p : sig.params) {
        names.append(py::str(p.name));
        // With no keyword-only parameters, the names appended in parse order already match
        // CPython's varnames layout of positional, then *args, then **kwargs.
        if (p.kind == POSITIONAL_OR_KEYWORD) ++positional;
        if (p.kind == VAR_POSITIONAL) flags |= CO_VARARGS;
        if (p.kind == VAR_KEYWORD) flags |= CO_VARKEYWORDS;
    }
    py::object base = empty_function_code();
    // co_nlocals has to equal the number of varnames. co_qualname gets the bare name;
    // make_function sets the qualified name afterwards.
    py::object code = base.attr("replace")(
        "co_argcount"_a = positional, "co_nlocals"_a = py::len(names),
        "co_varnames"_a = py::tuple(names), "co_flags"_a = base.attr("co_flags").cast<int>() | flags,
        "co_name"_a = sig.name, "co_qualname"_a = sig.name);
    py::object fn = py::reinterpret_steal<py::object>(PyFunction_New(code.ptr(), globals.ptr()));
    if (!fn) throw py::error_already_set();
    // The defaults tuple applies to the last positional parameters, the same rule parameters_of
    // reads back.
    if (py::len(defaults) && PyFunction_SetDefaults(fn.ptr(), py::tuple(defaults).ptr()) < 0) throw py::error_already_set();
    // With no annotations nothing is set, and __annotations__ reads as an empty dict.
    if (py::len(annotations) && PyFunction_SetAnnotations(fn.ptr(), annotations.ptr()) < 0) throw py::error_already_set();
    return fn;
}

// `def <signature>: pass` in the module's namespace with `scope` as local
// names, and its name.
std::pair<py::object, std::string> prototype_of(py::module_& m, const std::string& signature, const py::dict& scope) {
    py::dict globals = m.attr("__dict__");
    ParsedSignature parsed;
    if (parse_signature(signature, parsed)) return {build_prototype(parsed, globals, scope), parsed.name};
    auto paren = signature.find('(');
    std::string name = signature.substr(0, paren);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // The def runs in a copy of scope, so its default and annotation names can see the scope while
    // the new function lands in neither scope nor the module.
    py::dict locals = scope.attr("copy")();
    py::exec(py::str("def " + signature + ":\n    pass\n"), globals, locals);
    return {locals[py::str(name)], name};
}

}  // namespace

py::object make_function(py::module_& m, const std::string& signature, Body body, const char* doc,
                         const std::string& qualprefix, const py::dict& scope) {
    auto [proto, name] = prototype_of(m, signature, scope);
    // The parameters are read from the prototype in both cases, so the parsed and compiled paths
    // bind arguments identically.
    std::vector<Param> params = parameters_of(proto);
    proto.attr("__qualname__") = py::str(qualprefix + name);
    py::object fn = py::cast(Function(std::move(body), std::move(params), proto));
    fn.attr("__name__") = py::str(name);
    fn.attr("__qualname__") = py::str(qualprefix + name);
    fn.attr("__module__") = m.attr("__name__");
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::none();
    // Copied from the prototype so that introspection sees the same values a plain def would give.
    fn.attr("__annotations__") = proto.attr("__annotations__");
    fn.attr("__defaults__") = proto.attr("__defaults__");
    fn.attr("__kwdefaults__") = proto.attr("__kwdefaults__");
    return fn;
}

// Binds the function in the module under its parsed name. The workflows module's
// create_ci_workflow_run is defined this way.
py::object def(py::module_& m, const std::string& signature, Body body, const char* doc) {
    py::object fn = make_function(m, signature, std::move(body), doc);
    m.attr(fn.attr("__name__")) = fn;
    return fn;
}

py::object wraps(py::object wrapper, py::handle wrapped) {
    // Follows functools.wraps: only attributes the wrapped object has are copied.
    for (const char* a : {"__module__", "__name__", "__qualname__", "__doc__"}) {
        if (py::hasattr(wrapped, a)) wrapper.attr(a) = wrapped.attr(a);
    }
    if (py::hasattr(wrapped, "__annotations__")) wrapper.attr("__annotations__") = wrapped.attr("__annotations__");
    if (py::hasattr(wrapped, "__dict__")) {
        py::dict wd = wrapper.attr("__dict__");
        for (auto item : py::dict(wrapped.attr("__dict__"))) {
            std::string key = py::cast<std::string>(item.first);
            // These two are skipped so the wrapper's own link below is not replaced by the wrapped
            // object's.
            if (key == "__signature__" || key == "__wrapped__") continue;
            wd[item.first] = item.second;
        }
    }
    // Let inspect.signature follow __wrapped__, as it does for functools.wraps.
    if (py::isinstance<Function>(wrapper)) {
        // A Function's __signature__ is a property and not a __dict__ entry, so it is hidden
        // through the flag instead.
        wrapper.cast<Function&>().signature_hidden = true;
    } else {
        py::dict wd = wrapper.attr("__dict__");
        if (wd.contains("__signature__")) PyDict_DelItemString(wd.ptr(), "__signature__");
    }
    wrapper.attr("__wrapped__") = wrapped;
    return wrapper;
}

// Builds a one-argument `decorator` function. Each call wraps its argument in a fresh wrapper made
// from wrapper_signature, whose body receives the wrapped function and its own bound Args.
py::object decorator(py::module_& m, const std::string& qualprefix, WrapperBody body,
                     const std::string& wrapper_signature, const char* func_param) {
    std::string param(func_param);
    return make_function(
        m, "decorator(" + param + ")",
        [m, qualprefix, body, wrapper_signature, param](Args& d) mutable -> py::object {
            py::object func = d[param.c_str()];
            py::object wrapper = make_function(
                m, wrapper_signature, [func, body](Args& a) -> py::object { return body(func, a); }, nullptr,
                qualprefix + "decorator.<locals>.");
            return wraps(wrapper, func);
        },
        nullptr, qualprefix);
}

// ---------------------------------------------------------------- classes

Class::Class(py::module_& m, std::string name, py::tuple bases)
    : m_(m), name_(std::move(name)), bases_(std::move(bases)) {
    // type() takes __module__ and __qualname__ from the namespace when the class is made. Setting
    // them first keeps them ahead of the members.
    ns_["__module__"] = m.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
}

Class& Class::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

Class& Class::ann(const char* name, const std::string& annotation) {
    // Evaluated immediately in the module namespace, so every name used must exist before this
    // call.
    annotations_[name] = eval(m_, annotation);
    return *this;
}

Class& Class::doc(const char* text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

Class& Class::order(std::vector<std::string> names) {
    order_ = std::move(names);
    return *this;
}

// The slots that the ordered members hold in the namespace are refilled with
// them in the wanted order; every other member stays where it is.
static py::dict ordered_namespace(const py::dict& ns, const std::vector<std::string>& order) {
    py::list keys;
    for (auto item : ns) keys.append(item.first);
    py::list wanted;
    for (const auto& name : order) {
        if (ns.contains(name.c_str())) wanted.append(py::str(name));
    }
    py::dict out;
    size_t next = 0;
    for (auto key : keys) {
        bool ordered = false;
        for (auto name : wanted) ordered = ordered || name.equal(key);
        // The slots of the ordered names are taken in their existing order and refilled from
        // wanted in turn.
        py::object name = ordered ? py::object(wanted[next++]) : py::reinterpret_borrow<py::object>(key);
        out[name] = ns[name];
    }
    return out;
}

py::object Class::method(const std::string& signature, Body body, const char* doc) {
    // The class name is the qualname prefix, so __reduce__ pickles a method as "Cls.meth".
    return make_function(m_, signature, std::move(body), doc, name_ + ".");
}

Class& Class::def(const std::string& signature, Body body, const char* doc) {
    py::object fn = method(signature, std::move(body), doc);
    ns_[fn.attr("__name__")] = fn;
    return *this;
}

Class& Class::classmethod(const std::string& signature, Body body, const char* doc) {
    py::object fn = method(signature, std::move(body), doc);
    // The classmethod wrapper does its own binding, so the Function's __get__ is bypassed for it.
    ns_[fn.attr("__name__")] = builtin("classmethod")(fn);
    return *this;
}

Class& Class::staticmethod(const std::string& signature, Body body, const char* doc) {
    py::object fn = method(signature, std::move(body), doc);
    ns_[fn.attr("__name__")] = builtin("staticmethod")(fn);
    return *this;
}

Class& Class::property(const std::string& signature, Body body, const char* doc) {
    py::object fn = method(signature, std::move(body), doc);
    ns_[fn.attr("__name__")] = builtin("property")(fn);
    return *this;
}

namespace {
// A member group registered from another source file, applied to the class of that module and name
// when it is built.
struct MemberGroupEntry {
    const char* module;
    const char* cls;
    MemberGroup group;
};
std::vector<MemberGroupEntry>& member_groups() {
    // A function-local static for the same reason as the module registry: registrations run during
    // static initialisation.
    static std::vector<MemberGroupEntry> groups;
    return groups;
}
}  // namespace

MemberRegistration::MemberRegistration(const char* module, const char* cls, MemberGroup group) {
    member_groups().push_back({module, cls, group});
}

py::object Class::build() {
    std::string module = py::cast<std::string>(m_.attr("__name__"));
    for (auto& entry : member_groups()) {
        // Every matching group runs, in registration order, before ordering, so its members can be
        // placed by order() and can overwrite members set earlier.
        if (module == entry.module && name_ == entry.cls) entry.group(*this);
    }
    if (!order_.empty()) ns_ = ordered_namespace(ns_, order_);
    if (py::len(annotations_)) ns_["__annotations__"] = annotations_;
    py::dict ns = ns_;
    // types.new_class hands this callback the namespace prepared by the metaclass, so entries pass
    // through it. For an Enum base, its namespace turns the plain values into members.
    py::cpp_function fill([ns](py::dict target) {
        for (auto item : ns) target[item.first] = item.second;
    });
    py::object cls = py::module_::import("types").attr("new_class")(py::str(name_), bases_, py::dict(), fill);
    m_.attr(name_.c_str()) = cls;
    return cls;
}

py::object str_enum(py::module_& m, const char* name,
                    std::initializer_list<std::pair<const char*, const char*>> members) {
    py::list items;
    for (auto& [member, value] : members) items.append(py::make_tuple(member, value));
    py::object cls = py::module_::import("enum").attr("Enum")(
        name, items, "module"_a = m.attr("__name__"), "qualname"_a = name, "type"_a = builtin("str"));
    m.attr(name) = cls;
    return cls;
}

Class str_enum_class(py::module_& m, const char* name, const EnumMembers& members) {
    // The Class is returned unbuilt, so the caller can add methods before build(). The plain str
    // attributes become members through the enum namespace at build.
    Class cls(m, name, py::make_tuple(builtin("str"), late("enum", "Enum")));
    for (const auto& [member, value] : members) cls.attr(member.c_str(), py::str(value));
    return cls;
}

// ---------------------------------------------------------------- scoped state

py::object with_context(py::handle cm, const std::function<py::object()>& body) {
    // Special methods are looked up on the type, as the with statement does. __exit__ is fetched
    // first, so a type without it fails before anything is entered.
    py::object type = py::type::of(cm);
    py::object exit = type.attr("__exit__");
    // The value __enter__ returns is not passed to the body. In the workflows module the reply
    // itself is the context, so its status is read and the reply is then exited.
    type.attr("__enter__")(cm);
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        py::object trace = e.trace() ? e.trace() : py::none();
        // A truthy __exit__ swallows the Python error, and the call then returns None.
        if (truthy(exit(cm, e.type(), e.value(), trace))) return py::none();
        throw;
    } catch (...) {
        // A C++ error: the context is still left, so its state is restored.
        exit(cm, py::none(), py::none(), py::none());
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
    return result ? result : py::none();
}

// ---------------------------------------------------------------- errors

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    // error_already_set picks up the error just set, and pybind11 restores it when the exception
    // reaches Python.
    throw py::error_already_set();
}

void raise(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

void raise_instance(py::handle exc) {
    // The type comes from the instance itself, so a subclass instance is raised as its own class.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_from_none(py::handle exc) {
    // Like `raise exc from None`: no cause, and the context is hidden from the traceback.
    exc.attr("__cause__") = py::none();
    exc.attr("__suppress_context__") = true;
    raise_instance(exc);
}

// While body runs, error is the exception being handled, so anything body raises gets it as
// __context__, as inside an except block.
void while_handling(const py::error_already_set& error, const std::function<void()>& body) {
    // PyErr_GetHandledException returns a new reference. It is released on both paths after being
    // restored.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(error.value().ptr());
    try {
        body();
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

bool matches(const py::error_already_set& e, const char* module, const char* name) {
    // The exception class is imported at call time, and subclasses of it match too.
    return e.matches(late(module, name));
}

// The text str() gives for the exception value, which for most exceptions is the message alone.
std::string error_text(const py::error_already_set& e) { return py::str(e.value()).cast<std::string>(); }

}  // namespace qm
