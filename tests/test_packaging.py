"""The extension modules as a user gets them: beside a framework installed apart,
with type stubs and a docstring for every class and public operation."""
import ast
import importlib
import importlib.machinery
import inspect
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import orvane_data
from deliverables import CLIENTS, CLIENTS_OF, DELIVERABLES

FRAMEWORK = Path(__file__).resolve().parent.parent / "framework"


def extension_modules() -> dict:
    """Dotted name -> file of every extension module under the orvane_data namespace."""
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]  # this interpreter's own tag
    found = {}
    for root in map(Path, orvane_data.__path__):
        for path in root.rglob("*" + suffix):
            rel = path.relative_to(root).as_posix()[: -len(suffix)]
            found.setdefault("orvane_data." + rel.replace("/", "."), path)
    return found


MODULES = extension_modules()


def test_every_deliverable_is_found():
    assert set(MODULES) == set(DELIVERABLES)


@pytest.mark.parametrize("name", sorted(MODULES))
def test_each_module_loads_only_its_engines_client(name):
    # every shared library the module needs, through the core libraries it links
    needed = subprocess.run(["ldd", str(MODULES[name])], capture_output=True, text=True,
                            check=True).stdout
    assert "liborvane_" in needed
    assert "not found" not in needed
    assert {client for client in CLIENTS if client in needed} == CLIENTS_OF[name]


@pytest.mark.parametrize("name", sorted(MODULES))
def test_import_without_a_framework_names_the_missing_module(tmp_path, name):
    # Only the package's native files (modules and the libraries they load), on an
    # interpreter that sees no site-packages.
    for root in map(Path, orvane_data.__path__):
        for path in root.rglob("*.so"):
            target = tmp_path / "orvane_data" / path.relative_to(root)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(path, target)
    code = ("import sys; sys.path.insert(0, %r)\n"
            "try:\n    import %s\n"
            "except ImportError as e:\n    print(e)\n" % (str(tmp_path), name))
    message = subprocess.run([sys.executable, "-I", "-S", "-c", code], capture_output=True, text=True,
                             check=True).stdout.strip()
    found = re.fullmatch(r"No module named '([\w.]+)' \(needed by ([\w.]+)\)", message)
    assert found, message
    assert found[1].split(".")[0] in {p.name for p in FRAMEWORK.iterdir()} | {"pydantic"}
    assert found[2] in MODULES


@pytest.mark.parametrize("name", sorted(MODULES))
def test_nothing_outlives_the_interpreter(name):
    # The module's names in a program's globals, and a logging handler whose code
    # reaches those globals from the logging module's loggers: at exit, nanobind
    # finds none of its instances alive.
    code = (f"import logging\nfrom {name} import *\n"
            "class Handler(logging.Handler):\n    def emit(self, record): pass\n"
            "logging.getLogger().addHandler(Handler())\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (run.returncode, run.stderr) == (0, "")


@pytest.mark.parametrize("name", sorted(MODULES))
def test_stubs_beside_each_module(name):
    folder = MODULES[name].parent
    stub = folder / (name.rsplit(".", 1)[1] + ".pyi")
    assert (folder / "py.typed").exists()
    text = stub.read_text()
    assert "std::" not in text  # a C++ type where a Python one belongs
    tree = ast.parse(text)
    declared = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    # Types shared by several modules (the PostgreSQL handle, cursor and error) take the
    # module path of whichever of them loads first; the others' stubs import them.
    declared |= {alias.asname or alias.name for node in tree.body
                 if isinstance(node, ast.ImportFrom) for alias in node.names}
    module = importlib.import_module(name)
    public = {k for k, v in vars(module).items()
              if not k.startswith("_") and (inspect.isclass(v) or callable(v))
              and getattr(v, "__module__", name) == name}
    assert public <= declared


def _own_doc(obj) -> str:
    """The docstring without the signature lines nanobind puts first."""
    doc = inspect.getdoc(obj) or ""
    if type(obj).__name__ in ("nb_func", "nb_method"):
        doc = doc.split("\n\n", 1)[1] if "\n\n" in doc else ""
    return doc.strip()


def _documented_members(name: str) -> dict:
    """Qualified name -> own docstring of the module, of every public class and module
    function of it, and of every operation, property and hook each class defines itself
    (its constructor too)."""
    module = importlib.import_module(name)
    texts = {name: (module.__doc__ or "").strip()}
    for attr, value in vars(module).items():
        if attr.startswith("_") or getattr(value, "__module__", None) != name:
            continue
        if inspect.isclass(value):
            texts[attr] = (value.__dict__.get("__doc__") or "").strip()
            for op, member in value.__dict__.items():
                func = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
                if (not op.startswith("__") or op == "__init__") and callable(func):
                    texts[f"{attr}.{op}"] = _own_doc(func)
        elif callable(value):
            texts[attr] = _own_doc(value)
    return texts


@pytest.mark.parametrize("name", sorted(MODULES))
def test_every_module_class_and_operation_says_in_one_line_what_it_does(name):
    texts = _documented_members(name)
    assert texts
    assert [key for key, text in texts.items() if not text] == []
    # help() and the stubs show the first paragraph as the summary: one line.
    assert [key for key, text in texts.items() if "\n" in text.split("\n\n")[0]] == []
