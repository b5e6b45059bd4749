"""adjusted_round, the HTML table helpers, the iterator helpers and merge_dicts."""
import math
from decimal import Decimal

import pandas as pd
import pytest

from quillmere.cli.utils.dataframes import fix_multiline_df_cells, generate_html_table
from quillmere.cli.utils.dictionaries import merge_dicts
from quillmere.cli.utils.iterators import get_values_after, has_multiple_elements
from quillmere.cli.utils.numbers import adjusted_round


@pytest.mark.parametrize(
    "x, sig, expected",
    [
        (0.0, 2, 0),
        (0.012345, 2, 0.012),
        (7, 2, 7),
        (12.5, 2, 12.0),
        (55.55, 2, 56.0),
        (99.5, 2, 100.0),
        (100, 2, 100),
        (100.5, 2, 100.0),
        (1234.5, 2, 1234.0),
        (-1234.5, 2, -1200.0),
        (1234.5, 3, 1234.0),
        (123.45, 3, 123.0),
        (1250, 1, 1250),  # above 10 ** sig: whole units, an int stays an int
        (-1250, 2, -1200),  # ties go to the even neighbour
        (-0.00015, 1, -0.0001),  # the binary value is just below the tie
        (Decimal("0.0456"), 2, Decimal("0.046")),
        (10**30 + 1, 2, 10**30 + 1),
    ],
)
def test_adjusted_round(x, sig, expected):
    result = adjusted_round(x=x, sig=sig)
    assert result == expected and type(result) is type(expected)


def test_adjusted_round_defaults_and_non_finite_values():
    zero = adjusted_round(0.0)
    assert zero == 0 and type(zero) is int
    assert math.isnan(adjusted_round(float("nan")))
    assert adjusted_round(float("inf")) == float("inf")
    assert adjusted_round(-float("inf"), sig=3) == -float("inf")
    with pytest.raises(TypeError):
        adjusted_round("12")


@pytest.mark.parametrize("html, tag", [(False, "<br />"), (True, "<br>")])
def test_fix_multiline_df_cells(html, tag):
    df = pd.DataFrame({"text": ["a\nb", "c"], "n": [1, 2]}, index=["x\ny", "z"])
    assert fix_multiline_df_cells(df=df, html=html) is None
    assert df["text"].tolist() == [f"a{tag}b", "c"]
    assert df.index.tolist() == ["x\ny", "z"] and df["n"].tolist() == [1, 2]


def test_generate_html_table():
    df = pd.DataFrame({"model": ["a\nb", None], "cost": [1.5, None]})
    table = generate_html_table(df=df)
    assert table == (
        '<table class="dataframe"><thead><tr style="text-align: right;"><th>model</th><th>cost</th></tr></thead>'
        "<tbody><tr><td>a<br>b</td><td>1.5</td></tr><tr><td></td><td></td></tr></tbody></table>"
    )
    # The caller's frame holds the tags afterwards.
    assert df["model"][0] == "a<br>b"


def test_generate_html_table_escapes_every_cell_and_label():
    df = pd.DataFrame(
        {
            "<i>name</i>": ["<script>x</script>\n&more", "plain"],
            "things": [["<a>", 1], {"k": "<b>"}],
            "n": [3, 4],
        },
        index=pd.Index(["<row>", "r2"], name="<idx>"),
    )
    table = generate_html_table(df, index=True)
    assert "<script>" not in table and "<a>" not in table and "<i>" not in table and "<row>" not in table
    assert "<td>&lt;script&gt;x&lt;/script&gt;<br>&amp;more</td>" in table
    assert "<td>[&#x27;&lt;a&gt;&#x27;, 1]</td>" in table
    assert "<th>&lt;i&gt;name&lt;/i&gt;</th>" in table and "<th>&lt;row&gt;</th>" in table
    assert "<th>&lt;idx&gt;</th>" in table
    assert "<td>3</td>" in table


@pytest.mark.parametrize(
    "lst, text, expected",
    [
        (["x", "key: 1", "y", "z"], "key", ["y", "z"]),
        (["x", "key: 1"], "key", []),
        (["x", "y"], "key", []),
        ([], "key", []),
        ([["a", "key"], ["b"]], "key", [["b"]]),  # membership for list elements
        (["key", "key again", "z"], "key", ["key again", "z"]),
        (["k", None], "k", [None]),  # no element after the match is looked at
    ],
)
def test_get_values_after(lst, text, expected):
    assert get_values_after(lst=lst, text=text) == expected


def test_get_values_after_returns_a_new_list_and_raises_for_odd_elements():
    lst = ["a", "b"]
    assert get_values_after(lst, "zzz") is not lst
    with pytest.raises(TypeError):
        get_values_after(["a", None, "b"], "b")


@pytest.mark.parametrize(
    "items, expected",
    [([1, 2], True), ([1], False), ([], False), ([1, 0], True), ([0, 0, 5], True), ([None, None], True),
     ("ab", True), ("", False)],
)
def test_has_multiple_elements_counts_elements(items, expected):
    assert has_multiple_elements(iterator=iter(items)) is expected
    assert has_multiple_elements(items) is expected


def test_has_multiple_elements_reads_at_most_two():
    source = iter(range(10))
    assert has_multiple_elements(source) is True
    assert next(source) == 2


def test_merge_dicts_counts():
    empty = merge_dicts()
    assert empty == {} and merge_dicts() is not empty
    only = {"a": 1}
    assert merge_dicts(only) is only


def test_merge_dicts_merges_into_the_first():
    first = {"tags": ["a"], "meta": {"x": 1, "keep": True}, "v": 1, "s": {1}}
    second = {"tags": ["b"], "meta": {"x": 2}, "v": "two", "s": {2}}
    third = {"tags": ["c"], "meta": {"y": 3}, "v": 3}
    result = merge_dicts(first, second, third)
    assert result is first
    assert result == {"tags": ["a", "b", "c"], "meta": {"x": 2, "keep": True, "y": 3}, "v": 3, "s": {1, 2}}
    # Right-nested: the second map took the third one in.
    assert second == {"tags": ["b", "c"], "meta": {"x": 2, "y": 3}, "v": 3, "s": {2}}
    assert third == {"tags": ["c"], "meta": {"y": 3}, "v": 3}
