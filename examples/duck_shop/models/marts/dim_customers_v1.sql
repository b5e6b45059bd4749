with customers as (
    select
        customer_id,
        first_name,
        last_name,
        email,
        signup_date
    from {{ ref('stg_customers') }}
),

orders as (
    select
        customer_id,
        order_id,
        order_date,
        amount_paid
    from {{ ref('fct_orders') }}
),

customer_orders as (
    select
        customer_id,
        count(order_id) as order_count,
        min(order_date) as first_order_date,
        max(order_date) as most_recent_order_date,
        sum(amount_paid) as lifetime_value
    from orders
    group by customer_id
)

select
    c.customer_id,
    c.first_name,
    c.last_name,
    c.email,
    c.signup_date,
    co.first_order_date,
    co.most_recent_order_date,
    coalesce(co.order_count, 0) as order_count,
    coalesce(co.lifetime_value, 0) as lifetime_value
from customers as c
left join customer_orders as co
    on c.customer_id = co.customer_id
