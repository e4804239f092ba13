"""The type stub shipped in the wheel (morvalin-stubs) against the built module, and
the examples type-checked against it with mypy --strict.

The binding's signatures are not introspectable (pybind11 writes them only into
each docstring's first line), so the stub is compared with those lines: every
name, argument, default and return type, in order. A change on either side that
the other does not follow fails here.
"""

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import morvalin

ROOT = Path(__file__).resolve().parents[2]
SOURCE_STUBS = ROOT / "src" / "python" / "morvalin-stubs"
INSTALLED_STUBS = Path(morvalin.__file__).resolve().parent / "morvalin-stubs"

# What the stub promises for each type the binding's signature line names.
STUB_TYPE_FOR = {
    "str": "str | bytes | bytearray",   # str as UTF-8, bytes-like byte for byte
    "bool": "bool",
    "typing.SupportsInt | typing.SupportsIndex": "int",
    "int": "int",
    "None": "None",
}
# Attributes pybind11 gives every class it defines.
PYBIND11_OWN = {"__doc__", "__module__", "_pybind11_conduit_v1_"}

SIGNATURE = re.compile(r"^(\w+)\((.*)\) -> (.+)$")
PARAMETER = re.compile(r"^(\w+): (.+?)(?: = (.+))?$")


def runtime_signature(function):
    """[(name, type, default or None)], return type, from pybind11's docstring line."""
    first = function.__doc__.splitlines()[0]
    m = SIGNATURE.match(first)
    assert m, first
    parameters = []
    for text in m[2].split(", ")[1:]:  # without self
        p = PARAMETER.match(text)
        assert p, text
        parameters.append((p[1], STUB_TYPE_FOR[p[2]],
                           None if p[3] is None else ast.literal_eval(p[3])))
    return parameters, STUB_TYPE_FOR[m[3]]


def stub_tree(name):
    return ast.parse((INSTALLED_STUBS / name).read_text())


def aliases(tree):
    return {node.targets[0].id: ast.unparse(node.value) for node in tree.body
            if isinstance(node, ast.Assign) and node.targets[0].id.startswith("_")}


def stub_signature(function, alias):
    args = function.args.args[1:]  # without self
    defaults = [None] * (len(args) - len(function.args.defaults)) + [
        ast.literal_eval(d) for d in function.args.defaults]
    return ([(a.arg, alias.get(ast.unparse(a.annotation), ast.unparse(a.annotation)), d)
             for a, d in zip(args, defaults)],
            ast.unparse(function.returns))


def public_names(tree):
    names = []
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names.append(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.append(node.target.id)
        elif isinstance(node, ast.ImportFrom):
            names += [a.asname or a.name for a in node.names]
    return names


def classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def test_the_installed_stub_is_the_one_in_the_source_tree():
    assert INSTALLED_STUBS.is_dir(), f"no stub next to {morvalin.__file__}"
    names = sorted(p.name for p in SOURCE_STUBS.iterdir())
    assert names == ["__init__.pyi", "devices.pyi"]
    assert sorted(p.name for p in INSTALLED_STUBS.iterdir()) == names
    for name in names:
        assert (INSTALLED_STUBS / name).read_text() == (SOURCE_STUBS / name).read_text()


def test_module_and_class_match_the_binding():
    tree = stub_tree("__init__.pyi")
    assert ast.get_docstring(tree) == morvalin.__doc__
    runtime_names = [k for k in vars(morvalin)
                     if not k.startswith("__") or k in ("__version__", "__author__")]
    assert sorted(public_names(tree)) == sorted(runtime_names)

    stub_class = classes(tree)["Morvalin"]
    methods = [n for n in stub_class.body if isinstance(n, ast.FunctionDef)]
    assert [m.name for m in methods] == [
        k for k in vars(morvalin.Morvalin) if k not in PYBIND11_OWN]
    alias = aliases(tree)
    for method in methods:
        runtime = getattr(morvalin.Morvalin, method.name)
        if method.name == "__repr__":
            assert stub_signature(method, alias) == ([], "str")
            continue
        assert stub_signature(method, alias) == runtime_signature(runtime), method.name


def test_device_presets_match_the_binding():
    tree = stub_tree("devices.pyi")
    assert ast.get_docstring(tree) == morvalin.devices.__doc__
    runtime = {k: v for k, v in vars(morvalin.devices).items() if isinstance(v, type)}
    stub = classes(tree)
    assert list(stub) == list(runtime)
    for name, node in stub.items():
        assert ast.get_docstring(node) == runtime[name].__doc__
        attributes = {n.target.id: ast.unparse(n.annotation) for n in node.body
                      if isinstance(n, ast.AnnAssign)}
        own = [k for k in vars(runtime[name]) if k not in PYBIND11_OWN | {"__init__"}]
        assert list(attributes) == own
        for attribute in own:
            assert attributes[attribute] == "Final[int]"
            assert type(getattr(runtime[name], attribute)) is int


def run_mypy(*args, tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "mypy-cache"), *args],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
        env=dict(os.environ, MYPY_FORCE_COLOR="0"))
    return result.returncode, result.stdout + result.stderr


def test_examples_and_gateway_type_check_strictly_against_the_installed_stub(tmp_path):
    pytest.importorskip("mypy")
    code, output = run_mypy("--strict", "examples/", "gateway/morvalin_gateway",
                            tmp_path=tmp_path)
    assert code == 0, output


def test_stubtest_finds_nothing_missing_or_extra(tmp_path):
    pytest.importorskip("mypy")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "morvalin", "--allowlist",
         str(Path(__file__).with_name("stubtest-allowlist.txt"))],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
