// The breaking-changes check, not built yet: its check run says so.
#include "quillmere/cli/ci/steps/placeholder.hpp"

QUILLMERE_MODULE("quillmere.cli.ci.steps.breaking_changes") {
    qm::ci::placeholder_step(m, {
        "quillmere.cli.ci.steps.breaking_changes",
        "BreakingChangesCheck",
        "breaking_changes",
        "Breaking Changes",
        "Running check for breaking changes...",
        5,
        "Enable Breaking Changes in the Quillmere Cloud dashboard",
    });
}
