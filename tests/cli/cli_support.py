"""Stand-ins for the front end's collaborators, and runners for its command lines."""
import json
import os
import subprocess
import sys

PROJECT = ["--project-dir", "proj", "--target-dir", "proj/target", "--dialect", "duckdb", "--version", "1.8"]


class FakeProject:
    """Records how the commands build and use their project.

    ``result`` is what every dbt operation returns; ``fail`` makes the
    constructor raise, as a project that cannot be opened does.
    """

    def __init__(self):
        self.built = []
        self.calls = []
        self.result = ("dbt says hi", "", True)
        self.fail = None

    def __call__(self, **kwargs):
        if self.fail:
            raise self.fail
        self.built.append(kwargs)
        fake = self

        class Project:
            dialect = kwargs["dialect"]
            version = kwargs["version"]

            def __getattr__(self, name):
                def operation(*args, **kw):
                    fake.calls.append((name, args, kw))
                    if isinstance(fake.result, BaseException):
                        raise fake.result
                    return fake.result

                return operation

        return Project()


def envelope(result):
    """The one JSON line a command printed."""
    lines = result.stdout.splitlines()
    assert len(lines) == 1, result.stdout
    return json.loads(lines[0])


def run_quillmere(*args, env=None, cwd=None):
    """``python -m quillmere ...`` in a child process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "quillmere", *[str(a) for a in args]],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
    )
