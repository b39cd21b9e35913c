"""The binding's table of exception classes against the module, the core error
mapping, the stub and the package: the table is the one list, the rest must agree."""

import ast
import pathlib

import pytest

import tessarin
from tessarin import _native

PACKAGE_SOURCE = pathlib.Path(__file__).resolve().parents[2] / "src" / "tessarin"


@pytest.fixture(scope="module")
def table(testing):
    rows, value_error_kinds = testing.exception_class_table()
    return [name for name, _ in rows], dict(rows), value_error_kinds


def test_module_registers_the_table_in_order(table):
    names, _, _ = table
    registered = [
        name
        for name, value in vars(_native).items()
        if isinstance(value, type) and issubclass(value, BaseException)
    ]
    assert registered == names
    assert _native.TessarinError.__bases__ == (Exception,)
    for name in names[1:]:
        assert getattr(_native, name).__bases__ == (_native.TessarinError,)


def test_every_core_error_kind_raises_the_class_its_row_names(testing, table):
    names, kinds_of, value_error_kinds = table
    class_of_kind = {kind: name for name, kinds in kinds_of.items() for kind in kinds}
    listed = sorted([*class_of_kind, *value_error_kinds])
    assert listed == list(range(testing.error_kind_count))
    # The test-only module maps errors with the same code and its own class objects.
    for kind in range(testing.error_kind_count):
        expected = ValueError if kind in value_error_kinds else testing.exception_class(class_of_kind[kind])
        with pytest.raises(BaseException) as caught:
            testing.raise_core_error(kind)
        assert type(caught.value) is expected, kind


def test_stub_declares_the_table_in_order(table):
    names, _, _ = table
    tree = ast.parse((PACKAGE_SOURCE / "_native.pyi").read_text(encoding="utf-8"))
    declared = [
        (node.name, [ast.unparse(base) for base in node.bases])
        for node in tree.body
        if isinstance(node, ast.ClassDef) and node.name.endswith("Error")
    ]
    assert declared == [(names[0], ["Exception"])] + [(name, [names[0]]) for name in names[1:]]


def test_package_imports_and_exports_every_class(table):
    names, _, _ = table
    tree = ast.parse((PACKAGE_SOURCE / "__init__.py").read_text(encoding="utf-8"))
    imported = {
        alias.name
        for node in tree.body
        if isinstance(node, ast.ImportFrom) and node.module == "tessarin._native"
        for alias in node.names
    }
    assert set(names) <= imported
    assert set(names) <= set(tessarin.__all__)
    for name in names:
        assert getattr(tessarin, name) is getattr(_native, name)
