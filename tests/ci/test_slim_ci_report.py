"""The markdown report of a slim CI run."""
import json
import re
from types import SimpleNamespace

import pytest

import quillmere.cli.ci.checks.slim_ci as slim_ci
from quillmere.cli.ci.checks.slim_ci import (
    ALL_EMOJIS,
    FULL_TRUNCATE_MSG,
    MAX_GITHUB_COMMENT_LENGTH,
    PARTIAL_TRUNCATE_MSG,
    TRUNCATE_NOTIFICATION_HELPER,
    get_slim_ci_summary,
    get_slim_ci_summary_table,
    slim_ci_details_helper,
)


def entry(unique_id, status, seconds=0.5, message=None, failures=None, **extra):
    return {
        "status": status,
        "timing": [{"name": "execute"}],
        "thread_id": "Thread-1",
        "execution_time": seconds,
        "adapter_response": {"rows_affected": 2},
        "message": message,
        "failures": failures,
        "unique_id": unique_id,
        **extra,
    }


def table_rows(html):
    """The cells of each row of a rendered table, header first."""
    return [re.findall(r"<t[hd][^>]*>(.*?)</t[hd]>", row) for row in re.findall(r"<tr[^>]*>(.*?)</tr>", html)]


def pair(results, elapsed=7.89, args=None, metadata=None):
    document = {
        "metadata": metadata or {"dbt_version": "1.8.10", "invocation_id": "abc"},
        "results": results,
        "elapsed_time": elapsed,
        "args": args or {"which": "build", "vars": {}},
    }
    return SimpleNamespace(after=SimpleNamespace(run_results=document))


def test_constants_keep_their_values():
    assert ALL_EMOJIS == ["&#9989;", "&#128312;", "&#10060;"]
    assert get_slim_ci_summary_table.__defaults__[0] is ALL_EMOJIS
    assert slim_ci_details_helper.__defaults__[-1] == 1e10
    assert type(slim_ci_details_helper.__defaults__[-1]) is float
    assert MAX_GITHUB_COMMENT_LENGTH == 65000


def test_report_of_a_failed_run_has_alert_summary_and_three_sections():
    transition = pair([
        entry("model.shop.orders", "success", 1.2345),
        entry("test.shop.not_null_orders_id.abc", "fail", 0.01234, message="Got 1 result", failures=1),
        entry("seed.shop.raw", "warn", 0),
    ])

    report = get_slim_ci_summary(transition)

    head = "> [!Warning]\n> - Run failed in 8.0 seconds\n\n ### Summary\n<table"
    assert report.startswith(head)
    summary, details = report[len(head) - len("<table"):].split("\n\n ### Details\n")
    header, *rows = table_rows(summary)
    assert header[1:] == ["status", "type", "name", "seconds", "message", "failures"]
    assert [row[0] for row in rows] == ["\u2705", "\u274c", "\U0001f538"]
    assert [row[2:4] for row in rows] == [["model", "orders"], ["test", "not_null_orders_id"], ["seed", "raw"]]
    assert [float(row[4]) for row in rows] == [1.2, 0.012, 0.0]
    assert rows[1][5:] == ["Got 1 result", "1.0"]
    assert not any(mark in report for mark in ALL_EMOJIS)
    sections = details.split("</details>\n")
    assert [s.split("</summary>")[0] for s in sections[:3]] == [
        "<details><summary>Metadata", "<details><summary>Arguments", "<details><summary>Run results"]
    assert sections[3] == ""


def test_passing_run_and_empty_results():
    assert get_slim_ci_summary(pair([entry("model.s.a", "success"), entry("test.s.t", "pass")]), False).startswith(
        "> [!Note]\n> - Run succeeded in 8.0 seconds\n\n ### Summary\n<table")

    report = get_slim_ci_summary(pair([], elapsed=0))
    assert report.startswith("> [!Note]\n> - Run succeeded in 0 seconds\n\n ### Summary\nNo nodes were executed.\n\n")
    assert report.endswith("<details><summary>Run results</summary>\nNo nodes were executed.</details>\n")
    assert TRUNCATE_NOTIFICATION_HELPER not in report


def test_cells_are_escaped_and_secrets_left_out():
    transition = pair(
        [entry("model.s.a", "error", message="<script>alert(1)</script> & more\nline two",
               compiled_code="select 'sk_live_123'", compiled=True, relation_name='"db"."main"."a"')],
        args={"which": "build", "vars": {"api_key": "sk_live_456"}, "select": ["state:modified+"]},
    )

    report = get_slim_ci_summary(transition)

    assert "<script>" not in report
    assert "&lt;script&gt;alert(1)&lt;/script&gt; &amp; more<br>line two" in report
    assert "sk_live" not in report
    assert "compiled" not in report
    assert "(hidden)" in report
    assert "state:modified+" in report
    assert "&quot;db&quot;.&quot;main&quot;.&quot;a&quot;" in report


def test_real_run_results_of_a_dbt_build(built_ci_main):
    document = json.loads((built_ci_main / "artifacts" / "root" / "target" / "run_results.json").read_text())
    transition = SimpleNamespace(after=SimpleNamespace(run_results=document))

    report = get_slim_ci_summary(transition)

    assert report.startswith("> [!Note]\n> - Run succeeded in ")
    for name in ("<td>a</td>", "<td>b</td>", "<td>c</td>", "<td>not_null_c_id</td>"):
        assert name in report
    assert report.count("<details>") == 3
    assert "compiled_code" not in report
    assert len(report) < MAX_GITHUB_COMMENT_LENGTH


# Lengths of the table that each pass renders (all marks, without successes,
# errors only) and the summary they lead to.
NOTICE = "\n" + TRUNCATE_NOTIFICATION_HELPER + PARTIAL_TRUNCATE_MSG
LIMIT = MAX_GITHUB_COMMENT_LENGTH


@pytest.mark.parametrize(
    "lengths, chosen",
    [
        ((LIMIT, 10, 5), ("all", LIMIT)),
        ((LIMIT + 1, LIMIT - len(NOTICE), 5), ("without successes", LIMIT - len(NOTICE))),
        ((LIMIT + 1, LIMIT - len(NOTICE) + 1, 5), ("errors only", 5)),
        ((LIMIT + 1, LIMIT + 1, LIMIT - len(NOTICE) + 1), None),
    ],
)
def test_summary_gives_up_rows_by_status_until_it_fits(monkeypatch, lengths, chosen):
    names = {3: "all", 2: "without successes", 1: "errors only"}
    asked = []

    def table(transition, include):
        asked.append(list(include))
        return names[len(include)].ljust(lengths[3 - len(include)], ".")

    monkeypatch.setattr(slim_ci, "get_slim_ci_summary_table", table)
    report = get_slim_ci_summary(pair([entry("model.s.a", "success")]), append_details=False)
    summary = report.split(" ### Summary\n", 1)[1]

    assert asked == [ALL_EMOJIS[i:] for i in range(len(asked))]
    if chosen is None:
        assert summary == TRUNCATE_NOTIFICATION_HELPER + FULL_TRUNCATE_MSG
    elif chosen[0] == "all":
        assert summary == "all".ljust(chosen[1], ".")
    else:
        assert summary == chosen[0].ljust(chosen[1], ".") + NOTICE


def test_too_long_table_of_successes_keeps_its_header_and_the_notice():
    many = [entry(f"model.s.m{i:05d}_" + "x" * 40, "success") for i in range(700)]
    summary = get_slim_ci_summary(pair(many), append_details=False).split(" ### Summary\n", 1)[1]
    assert summary.startswith("<table") and "<tbody></tbody>" in summary
    assert summary.endswith(NOTICE)


def test_details_section_limit_and_titles():
    transition = pair([entry("model.s.a", "success")], metadata={"dbt_version": "1.8.10"})
    body = slim_ci_details_helper(transition, "metadata", cur_len=0)
    text = body[len("<details><summary>Metadata</summary>\n"):-len("</details>\n")]
    assert text.startswith("<table") and "<th>value</th>" in text

    assert slim_ci_details_helper(transition, "metadata", cur_len=LIMIT - len(text)) == body
    assert slim_ci_details_helper(transition, "metadata", cur_len=LIMIT - len(text) + 1) == (
        "<details><summary>Metadata</summary>\n" + FULL_TRUNCATE_MSG + "</details>\n")
    assert slim_ci_details_helper(transition, "metadata") == (
        "<details><summary>Metadata</summary>\n" + FULL_TRUNCATE_MSG + "</details>\n")
    assert slim_ci_details_helper(transition, "metadata", name="", cur_len=0) == body
    assert slim_ci_details_helper(transition, "args", name="ARGUMENTS", cur_len=0).startswith(
        "<details><summary>Arguments</summary>\n<table")
    assert slim_ci_details_helper(transition, "metadata", tabular=False, cur_len=0) == (
        '<details><summary>Metadata</summary>\n```yaml\n{\n    "dbt_version": "1.8.10"\n}\n```</details>\n')


@pytest.mark.parametrize(
    "results, error",
    [
        ([entry("model.s", "success")], IndexError),
        ([{"status": "success", "unique_id": "model.s.a"}], KeyError),
    ],
)
def test_malformed_results_raise(results, error):
    with pytest.raises(error):
        get_slim_ci_summary(pair(results))
