"""The per-node result records, their map form, and their trip through pickle."""
import pickle

import pytest

from quillmere.cli.dbt.dialect import DBTDialect
from quillmere.cli.lib.errors import QuillmereCliError, QuillmereErrorType
from quillmere.cli.preview.describe import DescribeOutput
from quillmere.cli.preview.query import PreviewOutput
from quillmere.cli.preview.validate import ValidationOutput

FIRST = QuillmereCliError("model.a", QuillmereErrorType.DATABASE_ERROR, "first", DBTDialect.POSTGRES)
SECOND = QuillmereCliError("model.a", QuillmereErrorType.PARSE_ERROR, "second", DBTDialect.POSTGRES, {"sql": "x"})


@pytest.mark.parametrize(
    "record, expected",
    [
        (DescribeOutput(None, [{"name": "id", "type": "int"}]), {"errors": [], "column_dict": [{"name": "id", "type": "int"}]}),
        (DescribeOutput([], None), {"errors": [], "column_dict": None}),
        (PreviewOutput(errors=None, preview='[{"a": 1}]'), {"errors": [], "preview": '[{"a": 1}]'}),
        (ValidationOutput(None, 0, 0.0), {"errors": [], "bytes_processed": 0, "cost": 0.0}),
        (
            ValidationOutput([FIRST, SECOND], None, None),
            {
                "errors": [
                    {"node_id": "model.a", "type": "DatabaseError", "msg": "first", "dialect": "postgres", "context": None},
                    {"node_id": "model.a", "type": "ParseError", "msg": "second", "dialect": "postgres", "context": {"sql": "x"}},
                ],
                "bytes_processed": None,
                "cost": None,
            },
        ),
    ],
)
def test_map_form(record, expected):
    result = record.to_dict()
    assert result == expected
    assert list(result) == list(expected)
    # A record survives the trip into and out of a worker process.
    assert pickle.loads(pickle.dumps(record)).to_dict() == expected


def test_fields_are_stored_as_given():
    errors = [FIRST]
    record = ValidationOutput(errors, 5, 2.5e-11)
    assert (record.errors, record.bytes_processed, record.cost) == (errors, 5, 2.5e-11)
    assert record.errors is errors
    with pytest.raises(TypeError):
        DescribeOutput(None)
