// The cost-optimization check, not built yet: its check run says so.
#include "quillmere/cli/ci/steps/placeholder.hpp"

QUILLMERE_MODULE("quillmere.cli.ci.steps.cost_optimization") {
    qm::ci::placeholder_step(m, {
        "quillmere.cli.ci.steps.cost_optimization",
        "CostOptimizationCheck",
        "cost_optimization",
        "Cost Optimization",
        "Analyzing for cost improvements",
        30,
        "Enable cost optimization in the Quillmere Cloud dashboard",
    });
}
