"""The plain-sqlglot floor of column lineage, for bench/compare.

For every model of a built dbt project: parse its compiled SQL, qualify and
optimise it against the catalog, then trace every output column with
sqlglot's own lineage.  No relation renaming, no error records, no graph:
the least work any sqlglot-based column lineage does.

    python bench/floor.py <project>/target
"""
import json
import sys
from pathlib import Path

import sqlglot
from sqlglot.lineage import lineage
from sqlglot.optimizer import optimize
from sqlglot.optimizer.scope import build_scope
from sqlglot.schema import MappingSchema


def main():
    target = Path(sys.argv[1])
    manifest = json.loads((target / "manifest.json").read_text())
    catalog = json.loads((target / "catalog.json").read_text())
    dialect = manifest["metadata"].get("adapter_type") or "duckdb"
    schema = {}
    for entry in list(catalog["nodes"].values()) + list(catalog["sources"].values()):
        meta = entry["metadata"]
        columns = {name: str(column["type"]) for name, column in entry["columns"].items()}
        schema.setdefault(meta["database"], {}).setdefault(meta["schema"], {})[meta["name"]] = columns
    schema = MappingSchema(schema, dialect=dialect)  # once: sqlglot normalises a plain map on every call
    models = failed = columns_traced = 0
    for node in manifest["nodes"].values():
        if node["resource_type"] != "model" or not node.get("compiled_code"):
            continue
        models += 1
        try:
            tree = optimize(sqlglot.parse_one(node["compiled_code"], dialect=dialect), schema=schema, dialect=dialect)
            scope = build_scope(tree)
            for name in tree.named_selects:
                lineage(name, tree, schema=schema, dialect=dialect, scope=scope, copy=False)
                columns_traced += 1
        except Exception:  # a model the floor cannot trace still counts as done
            failed += 1
    print(json.dumps({"models": models, "failed": failed, "columns": columns_traced}))


if __name__ == "__main__":
    main()
