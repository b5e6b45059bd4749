-- A simple activity feed: every order and every payment as one event row.
-- Payments are negative so that amounts per order sum to the balance due.
with orders as (
    select * from {{ ref('fct_orders') }}
),

payments as (
    select * from {{ ref('stg_payments') }}
),

customers as (
    select * from {{ ref('dim_customers') }}
),

order_events as (
    select
        customer_id,
        order_id,
        order_date as event_date,
        'order_' || status as event_type,
        order_amount as amount
    from orders
),

payment_events as (
    select
        o.customer_id,
        p.order_id,
        o.order_date as event_date,
        'payment_' || p.payment_method as event_type,
        -p.amount as amount
    from payments as p
    inner join orders as o
        on p.order_id = o.order_id
),

events as (
    select customer_id, order_id, event_date, event_type, amount
    from order_events
    union all
    select customer_id, order_id, event_date, event_type, amount
    from payment_events
)

select
    e.customer_id,
    c.full_name,
    e.order_id,
    e.event_date,
    e.event_type,
    e.amount
from events as e
inner join customers as c
    on e.customer_id = c.customer_id
