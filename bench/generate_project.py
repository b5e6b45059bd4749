"""Writes a synthetic dbt project of N models on duckdb.

The models read like those of real projects: staging models rename seed
columns through CTEs, and the layers above join, union, aggregate and rank
earlier models, mostly through chains of CTEs.  Every model outputs the same
seven columns, so any model can read any earlier one.  The project is the
same for the same N and seed.

    python bench/generate_project.py /tmp/bench_200 --models 200
"""
import argparse
import random
import shutil
from pathlib import Path

COLUMNS = "id, customer_id, amount, status, created_date, category, score"

STAGING = """-- staging model {name}
with source as (
    select * from {{{{ ref('{seed}') }}}}
),

renamed as (
    select
        id,
        customer_id,
        amount_cents / 100.0 as amount,
        lower(status) as status,
        cast(created_at as date) as created_date,
        category,
        1.0 as score
    from source
)

select * from renamed
"""

TEMPLATES = [
    # a CTE chain with a filtered base, an aggregate and a join ON
    """with base as (
    select id, customer_id, amount, status, created_date, category, score
    from {{{{ ref('{p1}') }}}}
    where status <> 'void'
),

best as (
    select customer_id, max(score) as best_score, count(*) as n
    from {{{{ ref('{p2}') }}}}
    group by customer_id
),

joined as (
    select
        b.id,
        b.customer_id,
        b.amount,
        b.status,
        b.created_date,
        b.category,
        coalesce(o.best_score, b.score) + o.n / 100.0 as score
    from base as b
    left join best as o
        on b.customer_id = o.customer_id
)

select * from joined
""",
    # two sources unioned
    """with recent as (
    select {cols} from {{{{ ref('{p1}') }}}}
    where created_date >= date '2024-01-01'
),

refunds as (
    select id, customer_id, -amount as amount, 'refund' as status, created_date, category, score
    from {{{{ ref('{p2}') }}}}
    where status = 'refunded'
)

select {cols} from recent
union all
select {cols} from refunds
""",
    # grouping with HAVING
    """select
    min(id) as id,
    customer_id,
    sum(amount) as amount,
    max(status) as status,
    max(created_date) as created_date,
    category,
    avg(score) as score
from {{{{ ref('{p1}') }}}}
group by customer_id, category
having count(*) > 0
""",
    # windows and QUALIFY
    """with ranked as (
    select
        {cols},
        sum(amount) over (partition by category) as category_total
    from {{{{ ref('{p1}') }}}}
    qualify row_number() over (partition by customer_id order by created_date desc) <= 3
)

select
    id,
    customer_id,
    amount,
    status,
    created_date,
    category,
    score + category_total / 1000 as score
from ranked
""",
    # a join USING with a derived table and a CASE
    """with totals as (
    select customer_id, sum(amount) as other_amount
    from {{{{ ref('{p2}') }}}}
    group by customer_id
)

select
    a.id,
    customer_id,
    a.amount + coalesce(t.other_amount, 0) as amount,
    a.status,
    a.created_date,
    case when a.category = 'books' then 'media' else a.category end as category,
    a.score
from {{{{ ref('{p1}') }}}} as a
left join totals as t using (customer_id)
""",
]

STATUSES = ["placed", "shipped", "void", "refunded", "done"]
CATEGORIES = ["books", "games", "tools", "garden"]


def write_project(root, models=200, seed=7):
    root = Path(root)
    if root.exists():
        shutil.rmtree(root)
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    rng = random.Random(seed)
    (root / "dbt_project.yml").write_text(
        "name: bench\nversion: '1.0.0'\nconfig-version: 2\nprofile: bench\n"
        "models:\n  bench:\n    +materialized: view\n")
    (root / "profiles.yml").write_text(
        "bench:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
        "      path: \"{{ env_var('QUILLMERE_BENCH_DUCKDB', 'target/bench.duckdb') }}\"\n"
        "      schema: main\n      threads: 4\n")
    n_seeds = max(3, models // 20)
    for s in range(n_seeds):
        rows = ["id,customer_id,amount_cents,status,created_at,category"]
        for r in range(6):
            rows.append(f"{r},{rng.randrange(4)},{rng.randrange(10000)},{rng.choice(STATUSES)},"
                        f"2024-0{rng.randrange(1, 9)}-1{rng.randrange(10)},{rng.choice(CATEGORIES)}")
        (root / "seeds" / f"raw_{s:03d}.csv").write_text("\n".join(rows) + "\n")
    names = []
    n_staging = max(n_seeds, models // 5)
    for i in range(models):
        name = f"m{i:04d}"
        if i < n_staging:
            sql = STAGING.format(name=name, seed=f"raw_{i % n_seeds:03d}")
        else:
            # parents mostly among the recent models, so lineage runs deep
            window = names[-30:]
            p1, p2 = rng.choice(window), rng.choice(names)
            sql = TEMPLATES[i % len(TEMPLATES)].format(p1=p1, p2=p2, cols=COLUMNS)
        (root / "models" / f"{name}.sql").write_text(sql)
        names.append(name)
    return root


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--models", type=int, default=200)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    print(write_project(args.root, args.models, args.seed))


if __name__ == "__main__":
    main()
