import ast
import importlib.metadata
from pathlib import Path, PurePosixPath

import pytest

import _mervane_simd
import mervane

METHODS = ("__init__", "insertVectors", "getRepresentatives")


def installed_files():
    """The files that the installed distribution put in place for this module: without its
    metadata, the console script, and the mervane_sklearn package that shares the distribution."""
    return {
        PurePosixPath(f)
        for f in importlib.metadata.files("mervane")
        if not f.parts[0].endswith(".dist-info") and f.parts[0] not in ("..", "mervane_sklearn")
    }


def runtime_signature(name):
    """The signature that pybind11 generates, parsed as a Python function header."""
    doc = getattr(mervane.ClusteredPoints, name).__doc__
    return ast.parse(f"def {doc.strip()}: ...").body[0]


def stub_class():
    stub = next(f for f in importlib.metadata.files("mervane") if f.as_posix() == "mervane-stubs/__init__.pyi")
    tree = ast.parse(Path(stub.locate()).read_text(), filename=str(stub))
    defined = [n for n in tree.body if not isinstance(n, (ast.Import, ast.ImportFrom))]
    assert [type(n) for n in defined] == [ast.ClassDef] and defined[0].name == "ClusteredPoints"
    return defined[0]


def test_the_module_holds_one_class_and_nothing_else():
    assert mervane.__doc__ is None
    assert [n for n in vars(mervane) if not n.startswith("__")] == ["ClusteredPoints"]
    cls = mervane.ClusteredPoints
    assert cls.__name__ == cls.__qualname__ == "ClusteredPoints" and cls.__module__ == "mervane"
    assert cls.__doc__ is None
    # pybind11 adds _pybind11_conduit_v1_ to every class it binds; the rest is ours.
    assert {n for n in vars(cls) if n not in ("__doc__", "__module__")} == {*METHODS, "_pybind11_conduit_v1_"}


@pytest.mark.parametrize("name", METHODS)
def test_methods_carry_a_bare_signature_with_generated_argument_names(name):
    doc = getattr(mervane.ClusteredPoints, name).__doc__
    assert doc == doc.splitlines()[0] + "\n"  # the signature line alone: no docstring
    args = runtime_signature(name).args
    assert [a.arg for a in args.args] == ["self"] + [f"arg{i}" for i in range(len(args.args) - 1)]


def test_the_wheel_installs_only_the_module_its_builds_and_its_stub():
    module = Path(mervane.__file__)
    files = {f for f in installed_files() if "__pycache__" not in f.parts}
    # The loader, the stub, and the builds per instruction level (shared with the engine's).
    assert {f.parts[0] for f in files} == {"mervane.py", "mervane-stubs", "_mervane_simd"}
    assert PurePosixPath("mervane-stubs/__init__.pyi") in files
    builds = {f for f in files if f.name == module.name}
    assert builds == {PurePosixPath("_mervane_simd", level, module.name) for level in _mervane_simd.LEVELS}
    # The module under test is the installed one, not a stray build.
    so = next(
        f for f in importlib.metadata.files("mervane") if f.name == module.name and f.parent.name == module.parent.name
    )
    assert Path(so.locate()).resolve() == module.resolve()


def test_the_stub_states_the_runtime_signatures():
    cls = stub_class()
    methods = {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}
    assert [type(n) for n in cls.body] == [ast.FunctionDef] * len(cls.body)
    public = {n for n in vars(mervane.ClusteredPoints) if not n.startswith("_")}
    assert set(methods) == public | {"__init__"}

    for name, stub in methods.items():
        runtime = runtime_signature(name).args
        stub_args = stub.args
        # The module takes no keyword arguments, so the stub makes every argument positional-only.
        assert not (stub_args.args or stub_args.kwonlyargs or stub_args.vararg or stub_args.kwarg)
        assert not (stub_args.defaults or runtime.defaults)
        assert stub_args.posonlyargs[0].arg == "self" and runtime.args[0].arg == "self"
        assert [ast.unparse(a.annotation) for a in stub_args.posonlyargs[1:]] == [
            ast.unparse(a.annotation) for a in runtime.args[1:]
        ]
        assert ast.unparse(stub.returns) == ast.unparse(runtime_signature(name).returns)
