"""A LlamaIndex vector store kept in a Tessarin index.

``TessarinVectorStore`` stores the text of its nodes (``stores_text``), so a
``VectorStoreIndex`` built on it needs no document store, and answers
``VectorStoreQuery`` in the modes ``DEFAULT`` (exact vector search),
``TEXT_SEARCH`` (BM25) and ``HYBRID`` (both, fused with ``alpha``: 1 is
vector-only, 0 keyword-only).

How a node is stored. Each node is one engine document of one chunk: the node
id is the document id, the node's text the chunk text, its embedding the row.
The engine's metadata is flat (str, int, float, bool) under names matching
``[A-Za-z_][A-Za-z0-9_]{0,63}``, so a metadata entry goes into the engine as it
is when its name matches, does not begin with ``__``, and its value is a str, a
bool, an int or a finite float. Everything else about the node goes into the
private field ``__node`` as JSON: the other metadata entries (None, lists,
dicts, NaN, infinities, names the engine refuses), the key order when it is not
sorted, the relationships, the fields that differ from their defaults
(templates, excluded keys, character offsets, mimetype) and the class of nodes
that are not plain ``TextNode``. The ref_doc_id is also kept in ``__ref_doc_id``,
which ``delete(ref_doc_id)`` and ``VectorStoreQuery.doc_ids`` filter on.
Metadata therefore comes back exactly, key order included, except that values
kept as JSON come back as JSON gives them (a tuple as a list). An int outside
the signed 64-bit range, or a value JSON cannot write, is refused by ``add``.

Embeddings come back from ``get_nodes`` as the index holds them: the float32
of what was written with ``metric="dot_product"`` and ``encoding="f32"``; with
``metric="cosine"`` scaled to unit length (the same direction, so the same
scores), and with ``encoding="i8"`` (the default) dequantized. Nodes returned by
``query`` carry no embedding.

Filters. ``MetadataFilters`` mean what LlamaIndex's own in-memory evaluation
(``build_metadata_filter_fn``) makes of them, with two differences: filters
nest, and a comparison Python cannot make (``"a" > 1``) is a non-match rather
than an error. A missing key or a None value matches only ``NE``, ``NIN`` and
``IS_EMPTY``; ``EQ`` compares as Python does (``1 == 1.0 == True``). The keys
``doc_id``, ``document_id`` and ``ref_doc_id``, when a node's metadata lacks
them, read the node's ref_doc_id. A filter becomes a ``where`` filter for the
engine wherever that gives exactly the same answer (equality, ``IN``, ``NIN``,
ranges on numbers, ``AND``/``OR``); otherwise the engine narrows with what it
can express and the rest is checked here, on the engine's ranked hits, before
the first ``similarity_top_k`` are taken, so results stay exact either way.
An empty ``node_ids`` or ``doc_ids`` in a query restricts nothing (``as_retriever``
passes an empty ``node_ids`` to every store that keeps its text), and
``delete_nodes()`` with neither ids nor filters deletes every node, as
LlamaIndex's own ``SimpleVectorStore`` does.
"""

from __future__ import annotations

import asyncio
import json
import math
import os
import re
import sys
import threading
from collections.abc import Callable, Sequence
from typing import Any

try:
    import fsspec
    from llama_index.core.bridge.pydantic import PrivateAttr
    from llama_index.core.schema import (
        BaseNode,
        Document,
        ImageNode,
        IndexNode,
        MetadataMode,
        Node,
        NodeRelationship,
        ObjectType,
        RelatedNodeInfo,
        TextNode,
    )
    from llama_index.core.vector_stores.types import (
        DEFAULT_PERSIST_DIR,
        DEFAULT_PERSIST_FNAME,
        BasePydanticVectorStore,
        FilterCondition,
        FilterOperator,
        MetadataFilter,
        MetadataFilters,
        VectorStoreQuery,
        VectorStoreQueryMode,
        VectorStoreQueryResult,
    )
except ImportError as error:  # pragma: no cover - exercised in a subprocess by the tests
    raise ImportError(
        "tessarin.llama_index needs llama-index-core: pip install 'tessarin[llama-index]'"
    ) from error

import numpy as np

from tessarin._filtered_search import first_passing, fuse
from tessarin._native import DimensionMismatchError, Index
from tessarin._shared_index import SharedIndex

__all__ = ["TessarinVectorStore"]

_NODE_FIELD = "__node"
_REF_FIELD = "__ref_doc_id"
_REF_ALIASES = frozenset({"doc_id", "document_id", "ref_doc_id"})
_FIELD_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,63}")
_I64_MIN = -(2**63)
_I64_MAX = 2**63 - 1
# Integers up to 2**53 are exact in f64, the type the engine compares ranges in.
_EXACT_FLOAT_INT = 2**53
# The engine keeps finite floats only; +-infinity is stored as the largest finite
# float of its sign, which ranges compare as they compare infinity, and the value
# itself goes into the private field.
_FLOAT_MAX = sys.float_info.max
_HYBRID_CANDIDATES = 50  # the engine's own default for each side of a hybrid search
_NOTHING: dict[str, Any] = {"$or": []}

# TextNode fields kept in the private field when they differ from the default.
_TEXT_NODE_FIELDS = tuple(
    (name, TextNode.model_fields[name].default)
    for name in (
        "metadata_template",
        "metadata_separator",
        "mimetype",
        "start_char_idx",
        "end_char_idx",
        "text_template",
    )
)
_NODE_CLASSES: dict[str, type[BaseNode]] = {
    cls.class_name(): cls for cls in (TextNode, ImageNode, IndexNode, Node, Document)
}
_MODES = (VectorStoreQueryMode.DEFAULT, VectorStoreQueryMode.TEXT_SEARCH, VectorStoreQueryMode.HYBRID)


def _json_writer() -> Callable[[Any], str]:
    """JSON text of a node's private record. JSONEncoder.encode sets up a new C
    encoder on every call, which costs more than encoding a small record, so one
    is made here, checked against the plain encoder, and kept."""
    encoder = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
    try:
        from json.encoder import c_make_encoder, encode_basestring  # type: ignore[attr-defined]

        # No cycle markers: a cyclic value ends in RecursionError instead.
        make = c_make_encoder(None, encoder.default, encode_basestring, None, ":", ",", False, False, True)
        sample = {"a": [1, 2.5, None, True, "é\n"], "b": {"c": float("inf")}, "d": -(2**63)}
        if "".join(make(sample, 0)) == encoder.encode(sample):
            return lambda value: "".join(make(value, 0))
    except Exception:  # noqa: BLE001 - any doubt falls back to the plain encoder
        pass
    return encoder.encode


_write_json = _json_writer()
_DECODER = json.JSONDecoder()


# ---------------------------------------------------------------- nodes in, nodes out


def _engine_key(key: str, cache: dict[str, bool] = {}) -> bool:  # noqa: B006 - a deliberate memo
    """Whether metadata under `key` can live in the engine's own metadata."""
    known = cache.get(key)
    if known is None:
        known = bool(_FIELD_NAME.fullmatch(key)) and not key.startswith("__")
        if len(cache) < 65536:
            cache[key] = known
    return known


def _engine_value(value: Any) -> bool:
    """Whether `value` is stored in the engine (and so seen by its filters) unchanged."""
    if isinstance(value, str) or type(value) is bool:
        return True
    if isinstance(value, float):
        return -_FLOAT_MAX <= value <= _FLOAT_MAX
    return isinstance(value, int) and not isinstance(value, bool)


def _encode_relation(info: Any) -> Any:
    """A compact form for the usual RelatedNodeInfo, LlamaIndex's own dump otherwise."""
    if type(info) is RelatedNodeInfo and (info.node_type is None or isinstance(info.node_type, ObjectType)):
        node_type = None if info.node_type is None else info.node_type.value
        return [info.node_id, node_type, info.metadata, info.hash]
    return {"dump": info.model_dump(mode="json")}


def _decode_relation(encoded: Any) -> RelatedNodeInfo:
    if isinstance(encoded, dict):
        return RelatedNodeInfo.model_validate(encoded["dump"])
    node_id, node_type, metadata, hash_ = encoded
    return RelatedNodeInfo(
        node_id=node_id,
        node_type=None if node_type is None else ObjectType(node_type),
        metadata=metadata,
        hash=hash_,
    )


def _split_node(node: BaseNode) -> tuple[str, dict[str, Any]]:
    """The chunk text and engine metadata of one node (private fields included)."""
    node_id = node.node_id
    metadata = node.metadata
    engine: dict[str, Any] = {}
    extra: dict[str, Any] | None = None
    for key, value in metadata.items():
        if not isinstance(key, str):
            raise TypeError(f"node {node_id!r}: metadata keys must be strings, got {key!r}")
        if isinstance(value, int) and not _I64_MIN <= value <= _I64_MAX:
            raise OverflowError(f"node {node_id!r}: metadata value of {key!r} does not fit a signed 64-bit integer")
        if _engine_key(key) and _engine_value(value):
            engine[key] = value
            continue
        if extra is None:
            extra = {}
        extra[key] = value
        if isinstance(value, float) and math.isinf(value) and _engine_key(key):
            engine[key] = math.copysign(_FLOAT_MAX, value)
    private: dict[str, Any] = {}
    if extra is not None:
        private["m"] = extra
    if len(metadata) > 1:
        keys = list(metadata)
        if keys != sorted(keys):
            private["o"] = keys

    relationships = node.relationships
    ref_doc_id: str | None = None
    if relationships:
        source = relationships.get(NodeRelationship.SOURCE)
        if type(source) is RelatedNodeInfo:
            ref_doc_id = source.node_id
        plain_source = (
            len(relationships) == 1
            and ref_doc_id is not None
            and source.node_type is None
            and not source.metadata
            and source.hash is None
        )
        if not plain_source:
            private["r"] = {
                relation.value: (
                    {"many": [_encode_relation(item) for item in info]}
                    if isinstance(info, list)
                    else _encode_relation(info)
                )
                for relation, info in relationships.items()
            }
    if ref_doc_id is not None:
        engine[_REF_FIELD] = ref_doc_id

    if type(node) is TextNode:
        text = node.text
        for name, default in _TEXT_NODE_FIELDS:
            value = getattr(node, name)
            if value != default:
                private[name] = value
        if node.excluded_embed_metadata_keys:
            private["ee"] = node.excluded_embed_metadata_keys
        if node.excluded_llm_metadata_keys:
            private["el"] = node.excluded_llm_metadata_keys
    else:
        # Any other node keeps LlamaIndex's own dump of everything but what is stored apart.
        dump = node.model_dump(mode="json", exclude={"id_", "embedding", "metadata", "relationships"})
        if isinstance(node, TextNode):
            text = node.text
            dump.pop("text", None)
        else:
            text = node.get_content(metadata_mode=MetadataMode.NONE)
        private["c"] = node.class_name()
        private["n"] = dump

    if private:
        try:
            engine[_NODE_FIELD] = _write_json(private)
        except (TypeError, ValueError, RecursionError) as error:
            raise TypeError(f"node {node_id!r}: its metadata or relationships cannot be written as JSON: {error}") from None
    return text, engine


def _unpack(stored: dict[str, Any]) -> tuple[dict[str, Any], str | None, dict[str, Any] | None]:
    """A node's metadata exactly as added, its ref_doc_id and its private record."""
    metadata = dict(stored)
    raw = metadata.pop(_NODE_FIELD, None)
    ref_doc_id = metadata.pop(_REF_FIELD, None)
    if raw is None:
        return metadata, ref_doc_id, None
    private = _DECODER.decode(raw)
    extra = private.get("m")
    if extra is not None:
        metadata.update(extra)
    order = private.get("o")
    if order is not None:
        metadata = {key: metadata[key] for key in order}
    elif extra is not None:
        metadata = {key: metadata[key] for key in sorted(metadata)}
    return metadata, ref_doc_id, private


def _make_node(
    node_id: str, text: str, stored: dict[str, Any], embedding: list[float] | None = None
) -> BaseNode:
    metadata, ref_doc_id, private = _unpack(stored)
    if private is None:
        relationships = {} if ref_doc_id is None else {NodeRelationship.SOURCE: RelatedNodeInfo(node_id=ref_doc_id)}
        return TextNode(id_=node_id, text=text, metadata=metadata, relationships=relationships, embedding=embedding)
    encoded = private.get("r")
    if encoded is None:
        relationships = {} if ref_doc_id is None else {NodeRelationship.SOURCE: RelatedNodeInfo(node_id=ref_doc_id)}
    else:
        relationships = {
            NodeRelationship(relation): (
                [_decode_relation(item) for item in info["many"]]
                if isinstance(info, dict) and "many" in info
                else _decode_relation(info)
            )
            for relation, info in encoded.items()
        }
    common = {"id_": node_id, "metadata": metadata, "relationships": relationships, "embedding": embedding}
    class_name = private.get("c")
    if class_name is None:
        fields = {name: private[name] for name, _ in _TEXT_NODE_FIELDS if name in private}
        return TextNode(
            text=text,
            excluded_embed_metadata_keys=private.get("ee", []),
            excluded_llm_metadata_keys=private.get("el", []),
            **fields,
            **common,
        )
    cls = _NODE_CLASSES.get(class_name, TextNode)
    values = dict(private["n"])
    values.pop("class_name", None)
    if issubclass(cls, TextNode):
        values["text"] = text
    values.update(common)
    return cls.model_validate(values)


def _convert(
    nodes: list[BaseNode], dimension: int
) -> tuple[list[str], list[str], list[Any], list[dict[str, Any]]]:
    """What `Index.add_arrays` takes, made in one pass over the nodes. The
    embeddings stay the nodes' own lists: the engine reads them straight into its
    float32 block (and refuses values that are not finite there, naming the node)."""
    ids: list[str] = []
    texts: list[str] = []
    metadata: list[dict[str, Any]] = []
    rows: list[Any] = []
    for node in nodes:
        if not isinstance(node, BaseNode):
            raise TypeError(f"add takes LlamaIndex nodes, got {type(node).__name__}")
        node_id = node.node_id
        if not isinstance(node_id, str) or not node_id or (len(node_id) > 128 and len(node_id.encode()) > 512):
            raise ValueError(f"node id {node_id!r} must be 1 to 512 bytes of UTF-8")
        embedding = node.embedding
        if embedding is None:
            raise ValueError(f"node {node_id!r} has no embedding; embed nodes before adding them")
        if len(embedding) != dimension:
            raise DimensionMismatchError(
                f"node {node_id!r}: embedding has {len(embedding)} values, the store's dimension is {dimension}"
            )
        text, engine = _split_node(node)
        ids.append(node_id)
        texts.append(text)
        rows.append(embedding)
        metadata.append(engine)
    return ids, texts, rows, metadata


# ---------------------------------------------------------------- filters


def _check_filters(filters: MetadataFilters) -> None:
    """Refuse what this store cannot evaluate before anything runs."""
    if not isinstance(filters, MetadataFilters):
        raise TypeError(f"filters must be MetadataFilters, got {type(filters).__name__}")
    condition = filters.condition or FilterCondition.AND
    if condition not in (FilterCondition.AND, FilterCondition.OR, FilterCondition.NOT):
        raise ValueError(f"unsupported filter condition {condition!r}")
    for item in filters.filters:
        if isinstance(item, MetadataFilters):
            _check_filters(item)
        elif item.operator not in _LEAF_TESTS and item.operator is not FilterOperator.IS_EMPTY:
            raise ValueError(f"unsupported filter operator {item.operator!r}")


def _compare(test: Callable[[Any, Any], bool]) -> Callable[[Any, Any], bool]:
    def run(stored: Any, wanted: Any) -> bool:
        try:
            return bool(test(stored, wanted))
        except TypeError:
            return False

    return run


def _both_text(test: Callable[[str, str], bool]) -> Callable[[Any, Any], bool]:
    def run(stored: Any, wanted: Any) -> bool:
        return isinstance(stored, str) and isinstance(wanted, str) and test(stored, wanted)

    return run


_LEAF_TESTS: dict[FilterOperator, Callable[[Any, Any], bool]] = {
    FilterOperator.EQ: _compare(lambda v, f: v == f),
    FilterOperator.NE: _compare(lambda v, f: v != f),
    FilterOperator.GT: _compare(lambda v, f: v > f),
    FilterOperator.GTE: _compare(lambda v, f: v >= f),
    FilterOperator.LT: _compare(lambda v, f: v < f),
    FilterOperator.LTE: _compare(lambda v, f: v <= f),
    FilterOperator.IN: _compare(lambda v, f: v in f),
    FilterOperator.NIN: _compare(lambda v, f: v not in f),
    FilterOperator.CONTAINS: _compare(lambda v, f: f in v),
    FilterOperator.ANY: _compare(lambda v, f: any(item in v for item in f)),
    FilterOperator.ALL: _compare(lambda v, f: all(item in v for item in f)),
    FilterOperator.TEXT_MATCH: _both_text(lambda v, f: f in v),
    FilterOperator.TEXT_MATCH_INSENSITIVE: _both_text(lambda v, f: f.lower() in v.lower()),
}
_MISSING_MATCHES = frozenset({FilterOperator.NE, FilterOperator.NIN})


def _leaf_matches(item: MetadataFilter, metadata: dict[str, Any], ref_doc_id: str | None) -> bool:
    key = item.key
    if key in metadata:
        stored = metadata[key]
    elif key in _REF_ALIASES:
        stored = ref_doc_id
    else:
        stored = None
    operator = item.operator
    if operator is FilterOperator.IS_EMPTY:
        return stored is None or stored == "" or stored == []
    if stored is None:
        return operator in _MISSING_MATCHES
    return _LEAF_TESTS[operator](stored, item.value)


def _matches(filters: MetadataFilters, metadata: dict[str, Any], ref_doc_id: str | None) -> bool:
    """The exact meaning of `filters` for one node (an empty list matches every node)."""
    if not filters.filters:
        return True
    results = (
        _matches(item, metadata, ref_doc_id) if isinstance(item, MetadataFilters) else _leaf_matches(item, metadata, ref_doc_id)
        for item in filters.filters
    )
    condition = filters.condition or FilterCondition.AND
    if condition is FilterCondition.AND:
        return all(results)
    if condition is FilterCondition.OR:
        return any(results)
    return not any(results)


def _equal_values(wanted: Any) -> list[Any] | None:
    """Every engine value Python finds equal to the scalar `wanted` (None for a list
    or other value only the exact check can compare). Exact: what the engine does
    not hold under an engine key (None, NaN, lists, dicts) never equals a scalar,
    and ints outside 64 bits are refused by `add`."""
    if type(wanted) is str:
        return [wanted]
    if type(wanted) is int:
        values: list[Any] = [wanted] if _I64_MIN <= wanted <= _I64_MAX else []
        try:
            as_float = float(wanted)
        except OverflowError:
            return values
        if abs(as_float) == _FLOAT_MAX:
            return None
        if as_float == wanted:
            values.append(as_float)
        if wanted in (0, 1):
            values.append(bool(wanted))
        return values
    if type(wanted) is float:
        if wanted != wanted:
            return []
        if not -_FLOAT_MAX < wanted < _FLOAT_MAX:
            return None  # infinities and the largest floats share the engine's value
        values = [wanted]
        if wanted.is_integer() and _I64_MIN <= wanted <= _I64_MAX:
            values.append(int(wanted))
            if wanted in (0.0, 1.0):
                values.append(bool(wanted))
        return values
    return None


def _equal_to_any(wanted: Any) -> list[Any] | None:
    """`_equal_values` of every item of the list `wanted` (None when it is not a
    list or holds an item only the exact check can compare)."""
    if not isinstance(wanted, list):
        return None
    values: list[Any] = []
    for item in wanted:
        equal = _equal_values(item)
        if equal is None:
            return None
        values.extend(equal)
    return values


_EQUALITY = frozenset({FilterOperator.EQ, FilterOperator.IN})
_INEQUALITY = frozenset({FilterOperator.NE, FilterOperator.NIN})
_LIST_OPERATORS = frozenset({FilterOperator.IN, FilterOperator.NIN})


def _none_of(key: str, values: list[Any]) -> dict[str, Any] | None:
    if not values:
        return None
    clauses = [{key: {"$ne": value}} for value in values]
    return clauses[0] if len(clauses) == 1 else {"$and": clauses}


_RANGE = {
    FilterOperator.GT: ("$gte", lambda a, b: a > b),
    FilterOperator.GTE: ("$gte", lambda a, b: a >= b),
    FilterOperator.LT: ("$lte", lambda a, b: a < b),
    FilterOperator.LTE: ("$lte", lambda a, b: a <= b),
}


def _leaf_where(key: str, operator: FilterOperator, wanted: Any) -> tuple[dict[str, Any] | None, bool]:
    """(where, exact) for one leaf on an engine field: where None means every node;
    exact False means where only narrows and the leaf must be checked as well."""
    if operator in _EQUALITY:
        if operator is FilterOperator.EQ and wanted is None:
            return _NOTHING, True
        values = _equal_to_any(wanted) if operator in _LIST_OPERATORS else _equal_values(wanted)
        if values is None:
            return None, False
        if not values:
            return _NOTHING, True
        return ({key: {"$eq": values[0]}} if len(values) == 1 else {key: {"$in": values}}), True
    if operator in _INEQUALITY:
        if operator is FilterOperator.NE and wanted is None:
            return None, True  # every value differs from None, and so does a missing key
        values = _equal_to_any(wanted) if operator in _LIST_OPERATORS else _equal_values(wanted)
        if values is None:
            return None, False
        return _none_of(key, values), True
    if operator in _RANGE:
        bound, test = _RANGE[operator]
        if type(wanted) is str:
            # Strings are always engine values under an engine key: the field must exist.
            return {key: {"$exists": True}}, False
        if type(wanted) not in (int, float):
            return None, False
        if wanted != wanted:
            return _NOTHING, True
        # bool is a number to Python but not to the engine's ranges.
        flags = [flag for flag in (False, True) if test(int(flag), wanted)]
        exact = abs(wanted) < _EXACT_FLOAT_INT
        if exact:
            numbers: dict[str, Any] = {key: {bound: wanted}}
            if operator is FilterOperator.GT or operator is FilterOperator.LT:
                equal = [{key: {"$ne": value}} for value in _equal_values(wanted) or () if type(value) is not bool]
                numbers = {"$and": [numbers, *equal]}
        else:
            # The engine compares in f64, which rounds monotonically: a superset,
            # checked exactly afterwards.
            try:
                numbers = {key: {bound: min(max(float(wanted), -_FLOAT_MAX), _FLOAT_MAX)}}
            except OverflowError:
                return None, False
        if flags:
            return {"$or": [numbers, {key: {"$in": flags}}]}, exact
        return numbers, exact
    if operator is FilterOperator.TEXT_MATCH or operator is FilterOperator.TEXT_MATCH_INSENSITIVE:
        if type(wanted) is not str:
            return _NOTHING, True
        return {key: {"$exists": True}}, False
    return None, False


def _where(filters: MetadataFilters | None) -> tuple[dict[str, Any] | None, bool]:
    """The engine filter for `filters` and whether it is exact (else a superset)."""
    if filters is None or not filters.filters:
        return None, True
    parts: list[tuple[dict[str, Any] | None, bool]] = []
    for item in filters.filters:
        if isinstance(item, MetadataFilters):
            parts.append(_where(item))
        elif item.operator is FilterOperator.IS_EMPTY or not _engine_key(item.key):
            parts.append((None, False))
        elif item.key in _REF_ALIASES:
            own = _leaf_where(item.key, item.operator, item.value)[0]
            ref = _leaf_where(_REF_FIELD, item.operator, item.value)[0]
            if item.operator in _MISSING_MATCHES or own is None or ref is None:
                parts.append((None, False))
            else:
                parts.append(({"$or": [own, ref]}, False))
        else:
            parts.append(_leaf_where(item.key, item.operator, item.value))
    condition = filters.condition or FilterCondition.AND
    exact = all(part_exact for _, part_exact in parts)
    if condition is FilterCondition.AND:
        clauses = [where for where, _ in parts if where is not None]
        if not clauses:
            return None, exact
        return (clauses[0] if len(clauses) == 1 else {"$and": clauses}), exact
    if condition is FilterCondition.OR:
        if any(where is None for where, _ in parts):
            return None, exact
        return {"$or": [where for where, _ in parts]}, exact
    return None, False  # NOT: the engine has no negation of a whole filter


def _and(*clauses: dict[str, Any] | None) -> dict[str, Any] | None:
    present = [clause for clause in clauses if clause is not None]
    if not present:
        return None
    return present[0] if len(present) == 1 else {"$and": present}


# ---------------------------------------------------------------- the store


class TessarinVectorStore(BasePydanticVectorStore):
    """TessarinVectorStore(dimension=None, metric="cosine", encoding="i8")

    A LlamaIndex vector store in a Tessarin index (in memory; ``persist`` saves a
    checksummed snapshot directory). The dimension is taken from the first nodes
    added unless given. ``metric`` is "cosine" or "dot_product"; ``encoding`` one
    of "i8", "f16", "bf16" or "f32", as for ``tessarin.Index``.
    """

    stores_text: bool = True
    is_embedding_query: bool = True
    dimension: int | None = None
    metric: str = "cosine"
    encoding: str = "i8"

    _index: SharedIndex | None = PrivateAttr(default=None)
    _write: threading.RLock = PrivateAttr(default_factory=threading.RLock)
    _configured: int | None = PrivateAttr(default=None)

    def __init__(self, dimension: int | None = None, metric: str = "cosine", encoding: str = "i8", **kwargs: Any) -> None:
        if dimension is not None and (type(dimension) is not int or dimension < 1):
            raise ValueError(f"dimension must be a positive int or None, got {dimension!r}")
        Index(1, metric, encoding)  # the engine's own check of both names
        super().__init__(dimension=dimension, metric=metric, encoding=encoding, **kwargs)
        self._configured = dimension
        if dimension is not None:
            self._index = SharedIndex(Index(dimension, metric, encoding))

    @classmethod
    def class_name(cls) -> str:
        return "TessarinVectorStore"

    @property
    def client(self) -> SharedIndex | None:
        """The underlying index (None until the dimension is known)."""
        return self._index

    # ------------------------------------------------------------ writing

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> list[str]:
        """Add or replace nodes by id (a later duplicate wins); returns their ids.
        Every node is checked first: on an error nothing is stored."""
        nodes = list(nodes)
        if not nodes:
            return []
        dimension = self.dimension
        if dimension is None:
            first = nodes[0].embedding
            dimension = len(first) if first is not None else 0
        ids, texts, rows, metadata = _convert(nodes, dimension)
        with self._write:
            if self._index is None:
                if dimension == 0:
                    raise DimensionMismatchError("embeddings must have at least one value")
                self._index = SharedIndex(Index(dimension, self.metric, self.encoding))
                self.dimension = dimension
            elif self.dimension != dimension:  # cleared and refilled by another thread meanwhile
                raise DimensionMismatchError(f"the store's dimension is now {self.dimension}, not {dimension}")
            self._index.add_arrays(ids, texts, rows, metadata)
        return ids

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Delete every node whose ref_doc_id (its source document) is `ref_doc_id`."""
        if not isinstance(ref_doc_id, str):
            raise TypeError(f"ref_doc_id must be a str, got {type(ref_doc_id).__name__}")
        with self._write:
            if self._index is not None:
                self._index.delete_documents(where={_REF_FIELD: ref_doc_id})

    def delete_nodes(
        self,
        node_ids: list[str] | None = None,
        filters: MetadataFilters | None = None,
        **delete_kwargs: Any,
    ) -> None:
        """Delete the nodes among `node_ids` (every node when None) that match `filters`."""
        if node_ids is not None:
            node_ids = self._check_ids(node_ids)
        if filters is not None:
            _check_filters(filters)
        with self._write:
            index = self._index
            if index is None:
                return
            where, exact = _where(filters)
            if node_ids is not None and exact and where is None:
                index.delete_documents(node_ids)
                return
            if node_ids is None and exact:
                if where is None:
                    self._reset()
                else:
                    index.delete_documents(where=where)
                return
            chosen = [node.node_id for node in self._select(index, node_ids, filters, embeddings=False)]
            if chosen:
                index.delete_documents(chosen)

    def clear(self) -> None:
        """Remove every node (a configured dimension stays)."""
        with self._write:
            self._reset()

    def _reset(self) -> None:
        self.dimension = self._configured
        self._index = None if self._configured is None else SharedIndex(Index(self._configured, self.metric, self.encoding))

    # ------------------------------------------------------------ reading

    def get_nodes(
        self,
        node_ids: list[str] | None = None,
        filters: MetadataFilters | None = None,
    ) -> list[BaseNode]:
        """The stored nodes among `node_ids` (in the order asked; unknown ids are
        left out), or all of them, that match `filters`; with their embeddings."""
        if node_ids is not None:
            node_ids = self._check_ids(node_ids)
        if filters is not None:
            _check_filters(filters)
        index = self._index
        if index is None:
            return []
        return self._select(index, node_ids, filters, embeddings=True)

    def _select(
        self, index: SharedIndex, node_ids: list[str] | None, filters: MetadataFilters | None, *, embeddings: bool
    ) -> list[BaseNode]:
        if node_ids is not None:
            rows = [
                (document["id"], document["chunks"][0])
                for document in index.get(node_ids, include_embeddings=embeddings)
                if document["chunks"]
            ]
            exact = filters is None
        else:
            where, exact = _where(filters)
            rows = [(chunk["document_id"], chunk) for chunk in index.chunks(where, include_embeddings=embeddings)]
        nodes = []
        for node_id, chunk in rows:
            if not exact:
                metadata, ref_doc_id, _ = _unpack(chunk["metadata"])
                if not _matches(filters, metadata, ref_doc_id):  # type: ignore[arg-type]
                    continue
            nodes.append(_make_node(node_id, chunk["text"], chunk["metadata"], chunk.get("embedding")))
        return nodes

    @staticmethod
    def _check_ids(node_ids: Any) -> list[str]:
        if isinstance(node_ids, str) or not isinstance(node_ids, Sequence):
            raise TypeError("node_ids must be a list of str")
        node_ids = list(node_ids)
        for node_id in node_ids:
            if not isinstance(node_id, str):
                raise TypeError(f"node_ids must be a list of str, got an item {node_id!r}")
        return node_ids

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """Nodes for `query` in its mode (DEFAULT, TEXT_SEARCH or HYBRID), best first,
        with their scores as similarities."""
        try:
            mode = VectorStoreQueryMode(query.mode)
        except ValueError:
            mode = query.mode
        if mode not in _MODES:
            raise ValueError(
                f"TessarinVectorStore does not support the query mode {getattr(mode, 'value', mode)!r}; "
                "use 'default', 'text_search' or 'hybrid'"
            )
        hybrid = mode is VectorStoreQueryMode.HYBRID
        limit = query.hybrid_top_k if hybrid and query.hybrid_top_k is not None else query.similarity_top_k
        if type(limit) is not int or limit < 0:
            raise ValueError(f"similarity_top_k must be a non-negative int, got {limit!r}")
        if query.filters is not None:
            _check_filters(query.filters)
        alpha = 0.6 if query.alpha is None else query.alpha
        if hybrid and not (isinstance(alpha, (int, float)) and 0.0 <= alpha <= 1.0):
            raise ValueError(f"alpha must be between 0 (keyword only) and 1 (vector only), got {alpha!r}")
        wants_vector = mode is VectorStoreQueryMode.DEFAULT or (hybrid and np.float32(alpha) > 0)
        wants_text = mode is VectorStoreQueryMode.TEXT_SEARCH or (hybrid and np.float32(alpha) < 1)
        embedding = query.query_embedding
        if wants_vector and embedding is None:
            raise ValueError(f"a {mode.value!r} query needs query_embedding")
        text = query.query_str
        if wants_text and not isinstance(text, str):
            raise ValueError(f"a {mode.value!r} query needs query_str")
        index = self._index
        if index is None or limit == 0:
            return VectorStoreQueryResult(nodes=[], similarities=[], ids=[])

        where, exact = _where(query.filters)
        # An empty list restricts nothing: as_retriever passes one for every store
        # that keeps its own text.
        if query.doc_ids:
            where = _and(where, {_REF_FIELD: {"$in": self._check_ids(query.doc_ids)}})
        wanted_ids = frozenset(self._check_ids(query.node_ids)) if query.node_ids else None
        keep = None
        if not exact or wanted_ids is not None:
            filters = query.filters

            def keep(hit: dict[str, Any]) -> bool:
                if wanted_ids is not None and hit["document_id"] not in wanted_ids:
                    return False
                if exact:
                    return True
                metadata, ref_doc_id, _ = _unpack(hit["metadata"])
                return _matches(filters, metadata, ref_doc_id)  # type: ignore[arg-type]

        if mode is VectorStoreQueryMode.DEFAULT:
            hits = _best(lambda n: index.search(embedding, limit=n, where=where), limit, keep)
        elif mode is VectorStoreQueryMode.TEXT_SEARCH:
            hits = _best(lambda n: index.keyword_search(text, limit=n, where=where), limit, keep)
        else:
            vector_candidates = query.similarity_top_k if query.hybrid_top_k is not None else None
            keyword_candidates = query.sparse_top_k
            if keep is None:
                hits = index.hybrid_search(
                    text if text is not None else "",
                    embedding if embedding is not None else [],
                    limit=limit,
                    where=where,
                    vector_candidates=vector_candidates,
                    keyword_candidates=keyword_candidates,
                    alpha=alpha,
                )
            else:
                hits = _hybrid_checked(
                    index, text, embedding, where, keep, limit, alpha, wants_vector, wants_text,
                    _HYBRID_CANDIDATES if vector_candidates is None else vector_candidates,
                    _HYBRID_CANDIDATES if keyword_candidates is None else keyword_candidates,
                )  # fmt: skip
        return VectorStoreQueryResult(
            nodes=[_make_node(hit["document_id"], hit["text"], hit["metadata"]) for hit in hits],
            similarities=[hit["score"] for hit in hits],
            ids=[hit["document_id"] for hit in hits],
        )

    # ------------------------------------------------------------ persistence

    def persist(self, persist_path: str, fs: fsspec.AbstractFileSystem | None = None) -> None:
        """Save the store as a snapshot directory at `persist_path` (local files only)."""
        _local_only(fs)
        with self._write:
            index = self._index
            if index is None:
                # Dimension 0 marks a store that has not seen a node yet.
                Index(0, self.metric, self.encoding).save(persist_path)
            else:
                index.save(persist_path)

    @classmethod
    def from_persist_path(
        cls, persist_path: str, fs: fsspec.AbstractFileSystem | None = None
    ) -> TessarinVectorStore:
        """The store saved at `persist_path`, checked (sizes, digests) as it loads."""
        _local_only(fs)
        loaded = Index.load(persist_path)
        dimension = loaded.dimension
        store = cls(metric=loaded.metric, encoding=loaded.encoding)
        if dimension:
            store.dimension = dimension
            store._index = SharedIndex(loaded)
        return store

    @classmethod
    def from_persist_dir(
        cls,
        persist_dir: str = DEFAULT_PERSIST_DIR,
        namespace: str = "default",
        fs: fsspec.AbstractFileSystem | None = None,
    ) -> TessarinVectorStore:
        """The store a ``StorageContext.persist(persist_dir)`` saved under `namespace`."""
        return cls.from_persist_path(os.path.join(persist_dir, f"{namespace}__{DEFAULT_PERSIST_FNAME}"), fs=fs)

    # ------------------------------------------------------------ async: on a worker thread

    async def async_add(self, nodes: Sequence[BaseNode], **kwargs: Any) -> list[str]:
        return await asyncio.to_thread(self.add, nodes, **kwargs)

    aadd = async_add

    async def adelete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        await asyncio.to_thread(self.delete, ref_doc_id, **delete_kwargs)

    async def adelete_nodes(
        self,
        node_ids: list[str] | None = None,
        filters: MetadataFilters | None = None,
        **delete_kwargs: Any,
    ) -> None:
        await asyncio.to_thread(self.delete_nodes, node_ids, filters, **delete_kwargs)

    async def aget_nodes(
        self,
        node_ids: list[str] | None = None,
        filters: MetadataFilters | None = None,
    ) -> list[BaseNode]:
        return await asyncio.to_thread(self.get_nodes, node_ids, filters)

    async def aclear(self) -> None:
        await asyncio.to_thread(self.clear)

    async def aquery(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        return await asyncio.to_thread(self.query, query, **kwargs)


def _local_only(fs: fsspec.AbstractFileSystem | None) -> None:
    if fs is not None and "file" not in (fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)):
        raise ValueError("TessarinVectorStore saves to and loads from the local file system only")


def _best(
    fetch: Callable[[int], list[dict[str, Any]]], limit: int, keep: Callable[[dict[str, Any]], bool] | None
) -> list[dict[str, Any]]:
    return fetch(limit) if keep is None else first_passing(fetch, limit, keep)


def _hybrid_checked(
    index: SharedIndex,
    text: str | None,
    embedding: list[float] | None,
    where: dict[str, Any] | None,
    keep: Callable[[dict[str, Any]], bool],
    limit: int,
    alpha: float,
    wants_vector: bool,
    wants_text: bool,
    vector_candidates: int,
    keyword_candidates: int,
) -> list[dict[str, Any]]:
    """A hybrid search under a filter the engine cannot express: the two candidate
    lists it would fuse, each taken exactly, fused by the engine's own rule."""
    vector = _best(lambda n: index.search(embedding, limit=n, where=where), vector_candidates, keep) if wants_vector else []
    keyword = (
        _best(lambda n: index.keyword_search(text, limit=n, where=where), keyword_candidates, keep) if wants_text else []
    )
    return fuse(vector, keyword, limit=limit, alpha=alpha)
