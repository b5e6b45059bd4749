{{ config(materialized='ephemeral') }}

-- Payments rolled up to one row per order.
select
    order_id,
    count(*) as payment_count,
    sum(amount) as amount_paid,
    sum(case when payment_method = 'voucher' then amount else 0 end) as voucher_amount
from {{ ref('stg_payments') }}
group by order_id
