// Which profile output dbt will use, and profile values as dbt renders them:
// shared by the dialect check, the profile patching, the CI build's schema
// guard and the CI schema's clean-up.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

namespace qm::profiles {

// A dbt option as dbt reads it: from `command` (a dbt command line, or None),
// else from its environment variable (empty counts as unset, as for dbt),
// else None.  `short_name` may be null.
pybind11::object dbt_option(pybind11::handle command, const char* name, const char* short_name,
                            const char* variable);

// The profile and the output of it that dbt will use for `command` (a dbt
// command line, or None for dbt runs given none): `--profile`, else
// DBT_PROFILE, else the profile named in the project's dbt_project.yml;
// `--target` (`-t`), else DBT_TARGET, else the profile's own `target` as dbt
// renders it.  Either name is None when nothing names it.  `profiles` is the
// loaded profiles.yml.  Rendering a templated target may raise dbt's error.
struct Output {
    pybind11::object profile_name;
    pybind11::object target_name;
};
Output chosen_output(pybind11::handle project, pybind11::handle profiles, pybind11::handle command);

// A value of a profile rendered by dbt's own profile renderer (env_var() and
// the rest); dbt's error when it cannot be rendered.
pybind11::object render_value(pybind11::handle value);

}  // namespace qm::profiles
