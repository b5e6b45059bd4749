{#- Seeds store money as integer cents; models work in currency units.
    Casting to decimal keeps sums exact, which the balance checks rely on. -#}
{% macro to_currency(column_name, precision=12, scale=2) -%}
    cast({{ column_name }} / 100 as decimal({{ precision }}, {{ scale }}))
{%- endmacro %}
