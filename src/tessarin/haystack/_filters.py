"""Haystack filters: checked once, pushed into the engine's `where` where they
map, and evaluated exactly in Python where they do not.

`compile_filters` gives a pre-filter for the engine (every document it leaves
out fails the filter) and, unless that pre-filter is already exact, a Python
test of the whole filter for the documents it lets through.

Semantics (Haystack's, made total):
- A field "meta.a.b" walks nested dictionaries; a missing key or a value that is
  not a dictionary on the way reads as None. "id", "content" and the other
  Document fields read the attribute; any other field without a dot is a meta key.
- "==" and "!=" compare with Python's equality (so 1, 1.0 and True are equal, as
  they are in Python), and two ISO 8601 date strings (or datetimes) are equal when
  they name the same moment. A missing field is None.
- ">", ">=", "<", "<=" take a number, an ISO 8601 date string or a datetime (a
  list, a bool or any other string is a FilterError). A number compares with int
  and float values (not bools); a date with values that are ISO 8601 date strings.
  A None on either side, or a value of another kind, does not match.
- "in" and "not in" take a list; "NOT" is the negation of the AND of its
  conditions.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import math
import operator
from collections.abc import Callable
from typing import Any, NamedTuple

from haystack.dataclasses import Document
from haystack.errors import FilterError

from tessarin.haystack._codec import FLOAT_MAX, engine_key, engine_value

_DOCUMENT_FIELDS = frozenset(field.name for field in dataclasses.fields(Document))
_ORDERING = {">": operator.gt, ">=": operator.ge, "<": operator.lt, "<=": operator.le}
_COMPARISONS = frozenset(("==", "!=", "in", "not in", *_ORDERING))
_LOGICAL = frozenset(("AND", "OR", "NOT"))
_I64_MIN = -(2**63)
_I64_MAX = 2**63 - 1


class CompiledFilter(NamedTuple):
    where: dict[str, Any] | None  # the engine pre-filter; None lets every document through
    check: Callable[[Document], bool] | None  # None when `where` is exact
    needs_embedding: bool  # the check reads Document.embedding


NO_FILTER = CompiledFilter(None, None, False)


@dataclasses.dataclass(frozen=True)
class _Comparison:
    root: str
    path: tuple[str, ...]
    key: str | None  # the engine field it maps to, if any
    operator: str
    value: Any
    date: _dt.datetime | None  # an ordering comparison's value read as a date


@dataclasses.dataclass(frozen=True)
class _Logic:
    operator: str
    conditions: tuple[_Comparison | _Logic, ...]


def compile_filters(filters: dict[str, Any] | None) -> CompiledFilter:
    """Checks `filters` (FilterError when malformed) and splits it as above."""
    if filters is None:
        return NO_FILTER
    if not isinstance(filters, dict):
        raise FilterError(f"filters must be a dictionary, not {type(filters).__name__}")
    if not filters:
        return NO_FILTER
    node = _parse(filters)
    where, exact = _push(node, negated=False)
    if exact:
        return CompiledFilter(where, None, False)
    return CompiledFilter(where, lambda document: _evaluate(node, document), _reads_embedding(node))


def _parse(node: Any) -> _Comparison | _Logic:
    if not isinstance(node, dict):
        raise FilterError(f"a filter condition must be a dictionary, not {type(node).__name__}")
    if "field" in node:
        return _parse_comparison(node)
    if "operator" not in node:
        raise FilterError(f"'operator' key missing in {node}")
    if "conditions" not in node:
        raise FilterError(f"'conditions' key missing in {node}")
    name = node["operator"]
    if name not in _LOGICAL:
        raise FilterError(f"unknown logical operator {name!r}; expected one of {sorted(_LOGICAL)}")
    conditions = node["conditions"]
    if not isinstance(conditions, list):
        raise FilterError(f"'conditions' of {name} must be a list, not {type(conditions).__name__}")
    return _Logic(name, tuple(_parse(condition) for condition in conditions))


def _parse_comparison(node: dict[str, Any]) -> _Comparison:
    field = node["field"]
    if not isinstance(field, str):
        raise FilterError(f"'field' must be a string, not {type(field).__name__}")
    if "operator" not in node:
        raise FilterError(f"'operator' key missing in {node}")
    if "value" not in node:
        raise FilterError(f"'value' key missing in {node}")
    name, value = node["operator"], node["value"]
    if name not in _COMPARISONS:
        raise FilterError(f"unknown comparison operator {name!r}; expected one of {sorted(_COMPARISONS)}")
    date = None
    if name in ("in", "not in"):
        if not isinstance(value, list):
            raise FilterError(f"operator {name!r} takes a list, not {type(value).__name__}")
    elif name in _ORDERING and value is not None:
        if isinstance(value, (str, _dt.datetime)):
            date = _as_date(value)
            if date is None:
                raise FilterError(
                    f"operator {name!r} compares strings only as ISO 8601 dates, and {value!r} is not one"
                )
        elif type(value) is bool or not isinstance(value, (int, float)):
            raise FilterError(
                f"operator {name!r} takes a number, an ISO 8601 date string or a datetime, "
                f"not {type(value).__name__}"
            )
    if "." in field:
        root, *rest = field.split(".")
        path = tuple(rest)
    elif field in _DOCUMENT_FIELDS:
        root, path = field, ()
    else:  # a bare name is a meta key
        root, path = "meta", (field,)
    key = path[0] if root == "meta" and len(path) == 1 and engine_key(path[0]) else None
    return _Comparison(root, path, key, name, value, date)


def _as_date(value: Any) -> _dt.datetime | None:
    if isinstance(value, _dt.datetime):
        return value
    if not (
        isinstance(value, str)
        and len(value) >= 10
        and value[:4].isdigit()
        and value[4] == "-"
        and value[5:7].isdigit()
        and value[7] == "-"
        and value[8:10].isdigit()
        and (len(value) == 10 or value[10] in "Tt ")
    ):
        return None
    try:
        return _dt.datetime.fromisoformat(value)
    except ValueError:
        return None


def _same_awareness(first: _dt.datetime, second: _dt.datetime) -> tuple[_dt.datetime, _dt.datetime]:
    # A naive date is read in the zone of the aware one it is compared with.
    if (first.tzinfo is None) == (second.tzinfo is None):
        return first, second
    if first.tzinfo is None:
        return first.replace(tzinfo=second.tzinfo), second
    return first, second.replace(tzinfo=first.tzinfo)


# Exact evaluation


def _field_value(node: _Comparison, document: Document) -> Any:
    if node.root == "score":
        return None  # filters select stored documents, which carry no score
    value = getattr(document, node.root, None)
    for part in node.path:
        if not isinstance(value, dict) or part not in value:
            return None
        value = value[part]
    return value


def _equal(value: Any, target: Any) -> bool:
    if value == target:
        return True
    first = _as_date(value)
    if first is None:
        return False
    second = _as_date(target)
    if second is None:
        return False
    first, second = _same_awareness(first, second)
    return first == second


def _ordered(node: _Comparison, value: Any) -> bool:
    target = node.value
    if value is None or target is None:
        return False
    compare = _ORDERING[node.operator]
    if node.date is not None:
        date = _as_date(value)
        if date is None:
            return False
        date, bound = _same_awareness(date, node.date)
        return compare(date, bound)
    if type(value) is bool or not isinstance(value, (int, float)):
        return False
    return compare(value, target)


def _evaluate(node: _Comparison | _Logic, document: Document) -> bool:
    if isinstance(node, _Logic):
        if node.operator == "AND":
            return all(_evaluate(condition, document) for condition in node.conditions)
        if node.operator == "OR":
            return any(_evaluate(condition, document) for condition in node.conditions)
        return not all(_evaluate(condition, document) for condition in node.conditions)
    value = _field_value(node, document)
    name = node.operator
    if name == "==":
        return _equal(value, node.value)
    if name == "!=":
        return not _equal(value, node.value)
    if name == "in":
        return any(_equal(value, item) for item in node.value)
    if name == "not in":
        return not any(_equal(value, item) for item in node.value)
    return _ordered(node, value)


def _reads_embedding(node: _Comparison | _Logic) -> bool:
    if isinstance(node, _Logic):
        return any(_reads_embedding(condition) for condition in node.conditions)
    return node.root == "embedding"


# Pushing into `where`


def _engine_equals(value: Any) -> list[Any] | None:
    """Every engine value that Python's == finds equal to `value`, or None when
    the engine cannot tell (None, containers, date strings, integers that do not
    fit: those may equal values kept outside the engine's fields)."""
    if type(value) is float and math.isnan(value):
        return []  # equal to nothing, itself included
    if not engine_value(value):
        return None
    kind = type(value)
    if kind is str:
        return None if _as_date(value) is not None else [value]
    if kind is bool:
        return [value, int(value), float(value)]
    if kind is int:
        equals: list[Any] = [value]
        if float(value) == value:
            equals.append(float(value))
        if value in (0, 1):
            equals.append(bool(value))
        return equals
    if abs(value) == FLOAT_MAX:
        return None  # also what an infinite value is kept as
    equals = [value]
    if value.is_integer():
        whole = int(value)
        if not _I64_MIN <= whole <= _I64_MAX:
            return None
        equals.append(whole)
        if whole in (0, 1):
            equals.append(bool(whole))
    return equals


def _member_of(key: str, equals: list[Any]) -> dict[str, Any]:
    return {key: {"$in": equals}}


def _outside(key: str, equals: list[Any]) -> dict[str, Any]:
    return {"$and": [{key: {"$ne": value}} for value in equals]}


def _push(node: _Comparison | _Logic, negated: bool) -> tuple[dict[str, Any] | None, bool]:
    """A `where` that every document matching `node` (or its negation) passes,
    None for no restriction, and whether it is exact."""
    if isinstance(node, _Logic):
        conjunction = node.operator == "AND"
        if node.operator == "NOT":
            conjunction, negated = True, not negated
        if negated:
            conjunction = not conjunction  # De Morgan: the children are negated instead
        parts = [_push(condition, negated) for condition in node.conditions]
        exact = all(part_exact for _, part_exact in parts)
        if conjunction:
            wheres = [where for where, _ in parts if where is not None]
            if not wheres:
                return None, exact
            return (wheres[0] if len(wheres) == 1 else {"$and": wheres}), exact
        if any(where is None for where, _ in parts):
            return None, False
        wheres = [where for where, _ in parts]
        return (wheres[0] if len(wheres) == 1 else {"$or": wheres}), exact

    key, name = node.key, node.operator
    if key is None:
        return None, False
    if negated:
        flipped = {"==": "!=", "!=": "==", "in": "not in", "not in": "in"}.get(name)
        if flipped is None:
            return None, False  # not (x > v) also holds for a missing or incomparable x
        name = flipped
    if name in _ORDERING:
        value = node.value
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return {"$or": []}, True
        if node.date is not None or (isinstance(value, float) and math.isinf(value)):
            return None, False
        bound = float(value) if not engine_value(value) else value
        # The engine's bounds are inclusive and compare in f64: a superset, checked again in Python.
        return {key: {"$gte" if name in (">", ">=") else "$lte": bound}}, False
    items = [node.value] if name in ("==", "!=") else node.value
    equals: list[Any] = []
    for item in items:
        item_equals = _engine_equals(item)
        if item_equals is None:
            return None, False
        equals.extend(item_equals)
    if name in ("==", "in"):
        return _member_of(key, equals), True
    return _outside(key, equals), True
