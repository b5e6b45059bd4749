"""A local package index: small wheels made on the spot, and a throwaway
virtual environment whose pip installs only from them.

The wheels carry metadata and nothing else, which is all pip needs to resolve
and install them by name and version.
"""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import venv
import zipfile
from pathlib import Path


def build_wheel(directory, name, version, requires=()):
    """Writes ``<name>-<version>-py3-none-any.whl`` into ``directory``."""
    stem = re.sub(r"[-_.]+", "_", name)
    dist_info = f"{stem}-{version}.dist-info"
    metadata = "".join(
        [f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"]
        + [f"Requires-Dist: {requirement}\n" for requirement in requires]
    )
    files = {
        f"{dist_info}/METADATA": metadata.encode(),
        f"{dist_info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel = Path(directory) / f"{stem}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return wheel


class ThrowawayVenv:
    """A virtual environment with pip and a copy of the quillmere package under
    test, isolated from the machine's site packages and pip configuration, whose
    pip sees only the wheels in ``wheelhouse``."""

    def __init__(self, root, wheelhouse):
        import quillmere

        self.root = Path(root)
        venv.create(self.root, with_pip=True, symlinks=os.name != "nt")
        self.python = str(self.root / ("Scripts/python.exe" if os.name == "nt" else "bin/python"))
        site_packages = subprocess.run(
            [self.python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
            env=self._bare_env(), capture_output=True, text=True, check=True,
        ).stdout.strip()
        shutil.copytree(Path(quillmere.__file__).parent, Path(site_packages) / "quillmere",
                        ignore=shutil.ignore_patterns("__pycache__"))
        self.env = self._bare_env()
        self.env.update(
            PIP_CONFIG_FILE=os.devnull,
            PIP_NO_INDEX="1",
            PIP_FIND_LINKS=str(wheelhouse),
            PIP_DISABLE_PIP_VERSION_CHECK="1",
            PIP_NO_CACHE_DIR="1",
        )

    @staticmethod
    def _bare_env():
        return {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON", "VIRTUAL_ENV"))}

    def run(self, *args, check=True):
        return subprocess.run([self.python, *args], env=self.env, capture_output=True, text=True, check=check)

    def pip(self, *args):
        return self.run("-m", "pip", *args)

    def installed(self):
        """Normalised distribution name -> version, for the dbt packages."""
        import json

        listing = json.loads(self.pip("list", "--format=json").stdout)
        names = {re.sub(r"[-_.]+", "-", p["name"]).lower(): p["version"] for p in listing}
        return {name: version for name, version in names.items() if name.startswith("dbt-")}
