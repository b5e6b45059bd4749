// The command application: one command line, one command function, one JSON
// envelope on standard output.
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.cli.main") {
    namespace py = pybind11;
    using namespace pybind11::literals;
    qm::import(m, "json");
    qm::import(m, "os");
    qm::from_import(m, "typing", {"List", "Optional"});
    qm::import(m, "typer");
    qm::from_import(m, "typing_extensions", {"Annotated"});
    qm::from_import(m, "quillmere.cli.dbt.dialect", {"DBTDialect", "DBTVersion"});
    qm::from_import(m, "quillmere.cli.dbt.errors", {"DBTError"});
    qm::from_import(m, "quillmere.cli.lib.errors", {"QuillmereCliError", "QuillmereErrorType"});

    m.attr("__version__") = "0.4.9";
    py::object app = qm::late("typer", "Typer")("pretty_exceptions_enable"_a = false);
    m.attr("app") = app;

    qm::def(m, "version_callback(value: bool)", [](qm::Args& a) -> py::object {
        if (qm::truthy(a["value"])) {
            py::object typer = qm::late("quillmere.cli.main", "typer");
            typer.attr("echo")(py::str("Quillmere CLI Version: ") + qm::late("quillmere.cli.main", "__version__"));
            qm::raise_instance(typer.attr("Exit")());
        }
        return py::none();
    });

    py::object main = qm::def(
        m,
        "main(version: bool = typer.Option(None, '--version', callback=version_callback, is_eager=True))",
        [](qm::Args&) -> py::object { return py::none(); });
    m.attr("main") = app.attr("callback")()(main);
}
