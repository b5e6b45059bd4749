"""Times column lineage over every model of a synthetic dbt project.

Generates the project (bench/generate_project.py), builds it once with dbt on
duckdb (seed, run, docs generate: the compiled SQL and the catalog), then in
a fresh interpreter times `get_lineage` over all models and reports models
per second and peak memory.  dbt's time is reported separately.

    PYTHONPATH=build/dev python bench/bench_lineage.py --models 200
    PYTHONPATH=build/dev python bench/bench_lineage.py --models 1000 --repeat 1

Not run by the test suite.
"""
import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from generate_project import write_project  # noqa: E402

# Runs in a fresh interpreter, so that dbt's memory does not count.
MEASURE = r"""
import gc, json, resource, sys, time
sys.path.insert(0, sys.argv[2])
root, repeat = sys.argv[1], int(sys.argv[3])

def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

from quillmere.cli.lineage import lineage
from quillmere.cli.lineage.parse import get_table_lineage_only, polyparse


def open_project():
    try:
        from quillmere.cli.project import DBTProject
        from quillmere.cli.dbt.dialect import DBTDialect, DBTVersion
        import quillmere.cli.utils.files_and_directories  # noqa: F401
        if hasattr(DBTProject, "get_compiled_sql"):
            return DBTProject(root, DBTDialect.DUCKDB, DBTVersion.v1_8, manifest_req=True, catalog_req=True), "DBTProject"
    except ImportError:
        pass
    from lineage_fakes import FakeProject
    return FakeProject.from_target(root + "/target"), "artifacts reader"

proj, kind = open_project()
proj.build_model_graph(include_sources=True)
models = sum(1 for n in proj.model_graph if n.startswith("model."))
base = peak_mib()

runs = []
for _ in range(repeat):
    gc.collect()
    start = time.perf_counter()
    col, table, errors, paths = lineage.get_lineage(proj, None, 0, 0)
    runs.append(time.perf_counter() - start)
# get_lineage spreads the models over workers; polyparse parses, qualifies and
# optimises every model in this process, as the warehouse validation uses it.
parse_seconds = []
for _ in range(repeat):
    gc.collect()
    start = time.perf_counter()
    polyparse(proj, None, 0, 0)
    parse_seconds.append(time.perf_counter() - start)
start = time.perf_counter()
get_table_lineage_only(proj, None, 0, 0)
table_only = time.perf_counter() - start
print(json.dumps({
    "project": kind, "models": models, "seconds": runs, "parse_seconds": parse_seconds,
    "table_only_seconds": table_only, "links": len(col["links"]), "nodes": len(col["nodes"]),
    "errors": len(errors), "error_kinds": sorted({e.type.value for e in errors}),
    "rss_before_mib": base, "peak_rss_mib": peak_mib(),
}))
"""


def build(root, env):
    timings = {}
    for step in (["seed"], ["run"], ["docs", "generate"]):
        start = time.perf_counter()
        out = subprocess.run([str(Path(sys.executable).with_name("dbt")), *step], cwd=root, env=env,
                             capture_output=True, text=True)
        timings[" ".join(step)] = time.perf_counter() - start
        if out.returncode != 0:
            sys.exit(f"dbt {' '.join(step)} failed:\n{out.stdout}\n{out.stderr}")
    return timings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=200)
    parser.add_argument("--root", default=None, help="project directory (default /tmp/quillmere_bench_<N>)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--reuse", action="store_true", help="keep an already built project")
    args = parser.parse_args()
    root = Path(args.root or f"/tmp/quillmere_bench_{args.models}")
    env = dict(os.environ, DBT_PROFILES_DIR=str(root), DBT_SEND_ANONYMOUS_USAGE_STATS="false",
               QUILLMERE_BENCH_DUCKDB=str(root / "target" / "bench.duckdb"))
    env.pop("DBT_TARGET_PATH", None)
    if not (args.reuse and (root / "target" / "catalog.json").exists()):
        write_project(root, args.models)
        timings = build(root, env)
        print("dbt build (s): " + ", ".join(f"{k} {v:.1f}" for k, v in timings.items()))

    tests_dir = HERE.parent / "tests" / "lineage"
    out = subprocess.run([sys.executable, "-c", MEASURE, str(root), str(tests_dir), str(args.repeat)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    best = min(result["seconds"])
    print(f"project read through: {result['project']}")
    print(f"models: {result['models']}  links: {result['links']}  column nodes: {result['nodes']}  "
          f"error records: {result['errors']} {result['error_kinds']}")
    print(f"get_lineage over all models: best {best:.2f} s of {len(result['seconds'])} "
          f"({', '.join(f'{s:.2f}' for s in result['seconds'])}); "
          f"{result['models'] / best:.1f} models/s")
    print(f"polyparse over all models, in one process (parse, qualify, optimise): "
          f"best {min(result['parse_seconds']):.2f} s")
    print(f"get_table_lineage_only: {result['table_only_seconds'] * 1000:.1f} ms")
    print(f"peak RSS: {result['peak_rss_mib']:.0f} MiB (after loading the project: {result['rss_before_mib']:.0f} MiB)")


if __name__ == "__main__":
    main()
