-- A completed order must be paid in full: no balance left over.
select
    order_id,
    order_amount,
    amount_paid
from {{ ref('fct_orders') }}
where status = 'completed'
  and balance_due <> 0
