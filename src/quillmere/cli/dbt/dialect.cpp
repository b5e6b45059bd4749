// The warehouse adapters and dbt minor versions the tool supports.
#include "quillmere/runtime/toolkit.hpp"

// Registers two enums on the module from name and value pairs, after importing Enum for them.
QUILLMERE_MODULE("quillmere.cli.dbt.dialect") {
    qm::from_import(m, "enum", {"Enum"});

    qm::str_enum(m, "DBTDialect", {
        {"BIGQUERY", "bigquery"},
        {"SNOWFLAKE", "snowflake"},
        {"DATABRICKS", "databricks"},
        {"REDSHIFT", "redshift"},
        {"POSTGRES", "postgres"},
        {"DUCKDB", "duckdb"},
    });

    // Member names write each version's dot as an underscore: the value "1.8" is named v1_8.
    qm::str_enum(m, "DBTVersion", {
        {"v1_3", "1.3"},
        {"v1_4", "1.4"},
        {"v1_5", "1.5"},
        {"v1_6", "1.6"},
        {"v1_7", "1.7"},
        {"v1_8", "1.8"},
    });
}
