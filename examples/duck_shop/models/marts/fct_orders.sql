with orders as (
    select
        order_id,
        customer_id,
        product_id,
        quantity,
        order_date,
        status
    from {{ ref('stg_orders') }}
),

products as (
    select
        product_id,
        product_name,
        category,
        unit_price
    from {{ ref('stg_products') }}
),

order_lines as (
    select
        o.order_id,
        o.customer_id,
        o.order_date,
        o.status,
        p.product_name,
        p.category,
        o.quantity,
        o.quantity * p.unit_price as order_amount
    from orders as o
    inner join products as p
        on o.product_id = p.product_id
),

paid_orders as (
    select
        order_id,
        l.customer_id,
        l.order_date,
        l.status,
        l.product_name,
        l.category,
        l.quantity,
        l.order_amount,
        coalesce(pay.payment_count, 0) as payment_count,
        coalesce(pay.amount_paid, 0) as amount_paid,
        coalesce(pay.voucher_amount, 0) as voucher_amount
    from order_lines as l
    left join {{ ref('int_order_payments') }} as pay
        using (order_id)
),

final as (
    select
        order_id,
        customer_id,
        order_date,
        status,
        product_name,
        category,
        quantity,
        order_amount,
        payment_count,
        amount_paid,
        voucher_amount,
        order_amount - amount_paid as balance_due
    from paid_orders
)

select * from final
