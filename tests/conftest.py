"""Test set-up.

By default the tests import the installed package (scripts/test.sh installs it).
For a build-tree run set ORVANE_BUILD_DIR to a CMake build directory: its staged
modules and the stand-in framework sources are then put first on the path.
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
_build = os.environ.get("ORVANE_BUILD_DIR")
if _build:
    sys.path.insert(0, str(ROOT / "framework"))
    sys.path.insert(0, str(Path(_build).resolve() / "python"))
