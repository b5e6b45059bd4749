-- v2 drops email (kept out of marts from now on) and adds full_name and
-- the share of spend paid with vouchers.
with customers as (
    select
        customer_id,
        first_name,
        last_name,
        full_name,
        signup_date
    from {{ ref('stg_customers') }}
),

orders as (
    select
        order_id,
        customer_id,
        order_date
    from {{ ref('stg_orders') }}
),

order_payments as (
    select
        order_id,
        o.customer_id,
        o.order_date,
        coalesce(pay.amount_paid, 0) as amount_paid,
        coalesce(pay.voucher_amount, 0) as voucher_amount
    from orders as o
    left join {{ ref('int_order_payments') }} as pay
        using (order_id)
),

customer_orders as (
    select
        customer_id,
        count(order_id) as order_count,
        min(order_date) as first_order_date,
        max(order_date) as most_recent_order_date,
        sum(amount_paid) as lifetime_value,
        sum(voucher_amount) as voucher_value
    from order_payments
    group by customer_id
)

select
    c.customer_id,
    c.first_name,
    c.last_name,
    c.full_name,
    c.signup_date,
    co.first_order_date,
    co.most_recent_order_date,
    coalesce(co.order_count, 0) as order_count,
    coalesce(co.lifetime_value, 0) as lifetime_value,
    case
        when coalesce(co.lifetime_value, 0) = 0 then 0
        else round(co.voucher_value / co.lifetime_value, 3)
    end as voucher_share
from customers as c
left join customer_orders as co
    on c.customer_id = co.customer_id
