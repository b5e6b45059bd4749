// The small binding toolkit every module of the package is written with.
//
// A module body is a plain C++ function that receives the module object and
// fills it the way a Python module's top level would: imports, constants,
// functions, classes.  Functions are declared with a Python signature text,
// so defaults, annotations and argument binding follow Python's own rules.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/eval.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qm {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------- modules

using ModuleBody = void (*)(py::module_&);

// Registers a module body under its dotted name (static initialisation time;
// holds no Python object).
struct ModuleRegistration {
    ModuleRegistration(const char* dotted_name, ModuleBody body);
};

struct RegisteredModule {
    const char* name;
    ModuleBody body;
};
const std::vector<RegisteredModule>& registered_modules();

// `import <name>` bound as a module attribute (the last part for dotted names
// unless `as` is given).  Returns the imported module.
py::object import(py::module_& m, const char* name, const char* as = nullptr);
// `from <module> import a, b` bound as module attributes.
void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names);
// `from <module> import a, b` on first use: each name is bound when the
// module's namespace is first asked for it (through the module's
// __getattr__), so that importing the module does not import <module>.
// dir() lists the names before they are bound.
void lazy_from_import(py::module_& m, const char* module, std::initializer_list<const char*> names);
// `import a, b` on first use: each module is imported and bound when the
// module's namespace is first asked for its name (undotted names only).
void lazy_import(py::module_& m, std::initializer_list<const char*> names);
// `import <name> as <as>` on first use of `as`, as lazy_import.
void lazy_import(py::module_& m, const char* name, const char* as);
// Names that `binder` binds on the module when the first of them is asked
// for (through the module's __getattr__, like lazy_from_import); it runs once.
void lazy_bind(py::module_& m, std::initializer_list<const char*> names, std::function<void(py::module_&)> binder);
// Imports without binding: the object `module.attr` looked up now.
py::object late(const char* module, const char* attr);
// A module's own namespace, read at call time, as a Python module's code reads
// its globals (so a monkeypatched attribute takes effect):
//     constexpr qm::Namespace own{"quillmere.cli.project"};  ...  own("DBTProject")
struct Namespace {
    const char* module;
    py::object operator()(const char* attr) const;
};
// Evaluates a Python expression in the module's namespace.
py::object eval(py::module_& m, const std::string& expr);

// ---------------------------------------------------------------- functions

class Function;

// The bound arguments of one call, read by parameter name.
class Args {
public:
    Args(const Function* fn, std::vector<py::object> values) : fn_(fn), values_(std::move(values)) {}
    py::object& operator[](const char* name);
    py::object& at(size_t i) { return values_.at(i); }
    template <typename T> T get(const char* name) { return (*this)[name].template cast<T>(); }
    bool none(const char* name) { return (*this)[name].is_none(); }
    bool truthy(const char* name) { return py::bool_((*this)[name]); }
    // Whether the parameter was left out of the call and holds its declared
    // default object (for `errors: List[...] = []` style defaults that must
    // not be shared between calls).
    bool is_default(const char* name);
    size_t size() const { return values_.size(); }

private:
    const Function* fn_;
    std::vector<py::object> values_;
};

using Body = std::function<py::object(Args&)>;

struct Param {
    std::string name;
    int kind;            // inspect.Parameter kinds: 0 pos-only .. 4 var-keyword
    py::object default_; // null when required
};

class Function {
public:
    Function(Body body, std::vector<Param> params, py::object prototype)
        : body(std::move(body)), params(std::move(params)), prototype(std::move(prototype)) {}
    py::object call(py::args args, py::kwargs kwargs) const;
    int index_of(const char* name) const;

    Body body;
    std::vector<Param> params;
    // The `def name(...): pass` the signature came from: calling it with
    // arguments that do not bind raises the interpreter's own TypeError.
    py::object prototype;
    // `__signature__`: inspect.signature of the prototype, made when first
    // asked for (most functions are called without anyone asking), or what
    // was set in its place.  Hidden on a wrapper, so that inspect follows
    // `__wrapped__` as it does for functools.wraps.
    py::object signature;
    bool signature_hidden = false;
};

// Makes a function object from a signature text such as
// "get_text_after(string: str, text: str) -> str"; annotations and defaults
// are evaluated in the module's namespace.  `qualprefix` is "Class." for
// methods.  The function is not bound on the module.  `scope` holds names
// the signature may use beside the module's, as an enclosing function's
// locals serve the defaults of a nested def.
py::object make_function(py::module_& m, const std::string& signature, Body body,
                         const char* doc = nullptr, const std::string& qualprefix = "",
                         const py::dict& scope = py::dict());
// Makes a function and binds it on the module under its name.
py::object def(py::module_& m, const std::string& signature, Body body, const char* doc = nullptr);
// Copies name, qualname, module, doc and dict onto `wrapper` and sets
// `__wrapped__`, as functools.wraps does; `inspect.signature` then follows
// `__wrapped__`.
py::object wraps(py::object wrapper, py::handle wrapped);
// The decorator a decorator factory returns: `decorator(<func_param>)` gives a
// wrapper, made from `wrapper_signature`, that runs `body(func, wrapper_args)`
// and carries the decorated function's metadata (functools.wraps).
// `qualprefix` is the factory's "<name>.<locals>." part.
using WrapperBody = std::function<py::object(py::object func, Args& args)>;
py::object decorator(py::module_& m, const std::string& qualprefix, WrapperBody body,
                     const std::string& wrapper_signature = "wrapper(*args, **kwargs)",
                     const char* func_param = "func");

// ---------------------------------------------------------------- classes

// Collects a class namespace and makes a real Python class with
// types.new_class, so metaclasses (Enum, pydantic) apply.
class Class {
public:
    Class(py::module_& m, std::string name, py::tuple bases = py::tuple());
    Class& attr(const char* name, py::object value);
    // Class-body annotation, e.g. ann("node_id", "str").
    Class& ann(const char* name, const std::string& annotation);
    Class& def(const std::string& signature, Body body, const char* doc = nullptr);
    Class& classmethod(const std::string& signature, Body body, const char* doc = nullptr);
    Class& staticmethod(const std::string& signature, Body body, const char* doc = nullptr);
    Class& property(const std::string& signature, Body body, const char* doc = nullptr);
    Class& doc(const char* text);
    // The order in which the named members stand in the class namespace,
    // whichever source file defines them; applied by build() after the
    // member groups.  Other members keep their places.
    Class& order(std::vector<std::string> names);
    // Makes the class, binds it on the module and returns it.
    py::object build();
    const std::string& name() const { return name_; }
    py::module_& module() { return m_; }

private:
    py::object method(const std::string& signature, Body body, const char* doc);
    py::module_ m_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
    py::dict annotations_;
    std::vector<std::string> order_;
};

// Members of one class may be defined in several source files: each group
// registers with QUILLMERE_CLASS_MEMBERS(module, class) and is applied by
// Class::build() of that class, before the type is made.
using MemberGroup = void (*)(Class&);
struct MemberRegistration {
    MemberRegistration(const char* module, const char* cls, MemberGroup group);
};

// A text enumeration: class NAME(str, Enum) with the given members in order.
py::object str_enum(py::module_& m, const char* name,
                    std::initializer_list<std::pair<const char*, const char*>> members);
// The same as a class body still open for more members (properties, methods,
// a doc text), for enumerations that carry more than their members:
//     qm::str_enum_class(m, "Status", members).property(...).build();
using EnumMembers = std::vector<std::pair<std::string, std::string>>;
Class str_enum_class(py::module_& m, const char* name, const EnumMembers& members);

// ---------------------------------------------------------------- errors

// Raises the Python exception `type(message)`.
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, py::handle message);
// Raises an exception instance as it is (`raise exc`).
[[noreturn]] void raise_instance(py::handle exc);
// `raise exc from None`: no cause, and the exception being handled is not
// shown as its context.
[[noreturn]] void raise_from_none(py::handle exc);
// Runs `body` with the caught `error` as the exception being handled
// (sys.exc_info()), as inside a Python `except` block, so logging's
// `exception` and traceback.print_exc report it.
void while_handling(const py::error_already_set& error, const std::function<void()>& body);
// Whether a caught Python error is an instance of the class `module.name`.
bool matches(const py::error_already_set& e, const char* module, const char* name);
// str(exc) of the error being handled.
std::string error_text(const py::error_already_set& e);

// ---------------------------------------------------------------- scoped state

// Runs `body` inside the context manager `cm` as a `with` statement does:
// __exit__ receives the exception that escapes the body (and may suppress it,
// in which case the result is None), or three Nones after a normal end.
py::object with_context(py::handle cm, const std::function<py::object()>& body);

// Runs `body`, then `last` on every exit path (`try ... finally`).  An error
// raised by `last` replaces the body's, which becomes its __context__, as in
// Python.
template <typename BodyFn, typename FinalFn>
py::object finally(BodyFn&& body, FinalFn&& last) {
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        try {
            last();
        } catch (py::error_already_set& later) {
            if (!later.value().is(e.value()))
                PyException_SetContext(later.value().ptr(), e.value().inc_ref().ptr());
            throw;
        }
        throw;
    } catch (...) {
        last();
        throw;
    }
    last();
    return result;
}

// ---------------------------------------------------------------- small helpers

inline py::object none() { return py::none(); }
inline std::string str(py::handle o) { return py::str(o).cast<std::string>(); }
// Python's truth test; an error raised by __bool__ or __len__ propagates.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
py::object builtin(const char* name);
// `a, b, ... = value`: the `count` items of an iterable, with the
// interpreter's own error texts when there are more or fewer.
py::list unpack(py::handle value, size_t count);

// Python's comparisons and `in`, raising what Python raises.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool eq(py::handle a, const char* text) { return compare(a, py::str(text), Py_EQ); }
inline bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
// `item in container`
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace qm

// Defines the body of the module `dotted` and registers it with the package's
// importer.  Use once per source file:
//     QUILLMERE_MODULE("quillmere.cli.utils.strings") { ... }
#define QUILLMERE_MODULE(dotted)                                                  \
    static void quillmere_module_body(::pybind11::module_& m);                     \
    static ::qm::ModuleRegistration quillmere_module_registration(dotted,          \
                                                                  &quillmere_module_body); \
    static void quillmere_module_body([[maybe_unused]] ::pybind11::module_& m)

// Adds members to the class `cls` of module `module` from another source file:
//     QUILLMERE_CLASS_MEMBERS("quillmere.cli.project", "DBTProject") { c.def(...); }
#define QUILLMERE_CLASS_MEMBERS(module, cls)                                        \
    static void quillmere_class_members(::qm::Class& c);                             \
    static ::qm::MemberRegistration quillmere_class_members_registration(module, cls, \
                                                                         &quillmere_class_members); \
    static void quillmere_class_members([[maybe_unused]] ::qm::Class& c)

namespace qm {

// A Python list of the given texts, e.g. a command line: words({"build", "-s", x}).
inline py::list words(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

}  // namespace qm
