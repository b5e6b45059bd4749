with source as (
    select * from {{ source('shop', 'raw_products') }}
),

renamed as (
    select
        product_id,
        product_name,
        lower(category) as category,
        {{ to_currency('unit_price_cents') }} as unit_price
    from source
)

select * from renamed
