-- Best sellers: the top two products per category by completed revenue,
-- ignoring products that sold fewer than two units.
with completed_orders as (
    select
        category,
        product_name,
        quantity,
        order_amount
    from {{ ref('fct_orders') }}
    where status = 'completed'
),

product_totals as (
    select
        category,
        product_name,
        count(*) as order_count,
        sum(quantity) as units_sold,
        sum(order_amount) as revenue
    from completed_orders
    group by category, product_name
    having sum(quantity) >= 2
)

select
    category,
    product_name,
    order_count,
    units_sold,
    revenue,
    row_number() over (
        partition by category
        order by revenue desc, product_name
    ) as category_rank
from product_totals
qualify category_rank <= 2
