"""suppress_stdout and capture_output: what they take away, what they hand
back, and the stream that is standard output afterwards."""
import io
import sys

import pytest

from quillmere.cli.utils.functions import capture_output, suppress_stdout


def test_suppress_stdout_discards_and_restores(capsys):
    before = sys.stdout
    with suppress_stdout() as value:
        assert value is None
        devnull = sys.stdout
        print("lost")
    assert sys.stdout is before and devnull.closed
    print("after")

    with pytest.raises(ZeroDivisionError):
        with suppress_stdout():
            print("lost too")
            1 / 0
    assert sys.stdout is before
    print("after error")
    assert capsys.readouterr().out == "after\nafter error\n"
    assert suppress_stdout.__doc__ == "A context manager that suppresses stdout."


def test_suppress_stdout_nests_and_closes_only_its_own_stream(capsys):
    before = sys.stdout
    own = io.StringIO()
    with suppress_stdout():
        outer = sys.stdout
        with suppress_stdout():
            inner = sys.stdout
            # A block that puts its own stream in place.
            sys.stdout = own
            print("mine")
        assert sys.stdout is outer and inner.closed and not outer.closed
        print("lost")
    assert sys.stdout is before
    assert not own.closed and own.getvalue() == "mine\n"
    assert capsys.readouterr().out == ""


def _printing(value, text="line"):
    def func():
        if text:
            print(text)
        return value

    return func


def _generator():
    print("gen")
    return (n * 10 for n in range(2))


@pytest.mark.parametrize(
    "func, expected",
    [
        (_printing((1, 2)), ("line\n", 1, 2)),
        (_printing(None, text=""), ("", None)),
        (_printing("ab"), ("line\n", "a", "b")),
        (_printing({"k": 1, "j": 2}), ("line\n", "k", "j")),
        (_printing([]), ("line\n",)),
        (_printing(7), ("line\n", 7)),
        (_printing(False), ("line\n", False)),
        (_generator, ("gen\n", 0, 10)),
    ],
)
def test_capture_output_results(func, expected, capsys):
    wrapped = capture_output(func=func)
    assert wrapped() == expected
    assert capsys.readouterr().out == ""


def test_capture_output_passes_arguments_and_is_named_wrapper():
    @capture_output
    def add(a, b, *, c):
        """Adds."""
        print(a, b, c)
        return a + b + c

    assert add(1, 2, c=3) == ("1 2 3\n", 6)
    assert add.__name__ == "wrapper" and add.__doc__ is None


def test_capture_output_restores_the_stream_in_place_before(capsys):
    @capture_output
    def inner():
        print("b")
        return None

    @capture_output
    def outer():
        print("a")
        result = inner()
        print("c")
        return [result]

    assert outer() == ("a\nc\n", ("b\n", None))

    with suppress_stdout():
        devnull = sys.stdout
        inner()
        assert sys.stdout is devnull

    @capture_output
    def failing():
        print("partial")
        raise LookupError("no")

    before = sys.stdout
    with pytest.raises(LookupError):
        failing()
    assert sys.stdout is before
    assert capsys.readouterr().out == ""
