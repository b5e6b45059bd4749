// Jinja macro templates for SQL that the tool runs through `dbt run-operation`.
// Placeholders in angle brackets are filled by the macro runner.
#include "quillmere/runtime/toolkit.hpp"

QUILLMERE_MODULE("quillmere.cli.dbt.templates") {
    m.attr("BASIC_MACRO_TEMPLATE") =
        "{% macro <macro_name>() %}\n"
        "<macro_contents>\n"
        "{% endmacro %}";

    m.attr("QUERY_PREVIEW_TEMPLATE") =
        "{% macro <macro_name>() %}\n"
        "{% set preview %}\n"
        "<macro_contents>\n"
        "{% endset %}\n"
        "{% set results = run_query(preview) %}\n"
        "{{ results.to_json('<save_path>') }}\n"
        "{% endmacro %}";
}
