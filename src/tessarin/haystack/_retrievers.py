"""Pipeline components searching a TessarinDocumentStore."""

from __future__ import annotations

from typing import Any

from haystack import Document, component, default_from_dict, default_to_dict
from haystack.document_stores.types import FilterPolicy, apply_filter_policy

from tessarin.haystack._document_store import TessarinDocumentStore


class _Retriever:
    """What the three retrievers share: the store, `filters` (combined with the
    run's filters by `filter_policy`), `top_k` and `return_embedding`."""

    def __init__(
        self,
        document_store: TessarinDocumentStore,
        filters: dict[str, Any] | None = None,
        top_k: int = 10,
        filter_policy: FilterPolicy | str = FilterPolicy.REPLACE,
        return_embedding: bool = False,
    ) -> None:
        if not isinstance(document_store, TessarinDocumentStore):
            raise TypeError(
                f"document_store must be a TessarinDocumentStore, not {type(document_store).__name__}"
            )
        if isinstance(top_k, bool) or not isinstance(top_k, int) or top_k <= 0:
            raise ValueError(f"top_k must be an int greater than 0, not {top_k!r}")
        self.document_store = document_store
        self.filters = filters
        self.top_k = top_k
        self.filter_policy = (
            filter_policy if isinstance(filter_policy, FilterPolicy) else FilterPolicy.from_str(filter_policy)
        )
        self.return_embedding = return_embedding

    def _settings(self) -> dict[str, Any]:
        return {
            "document_store": self.document_store,
            "filters": self.filters,
            "top_k": self.top_k,
            "filter_policy": self.filter_policy.value,
            "return_embedding": self.return_embedding,
        }

    def to_dict(self) -> dict[str, Any]:
        """The component's settings, its store's included."""
        return default_to_dict(self, **self._settings())

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Any:
        """A component from `to_dict`'s output."""
        parameters = dict(data.get("init_parameters", {}))
        # The store's class is known here: no look-up by name, so no module allowlist to pass.
        if isinstance(parameters.get("document_store"), dict):
            parameters["document_store"] = TessarinDocumentStore.from_dict(parameters["document_store"])
        return default_from_dict(cls, {**data, "init_parameters": parameters})

    def _arguments(
        self, filters: dict[str, Any] | None, top_k: int | None, return_embedding: bool | None
    ) -> dict[str, Any]:
        return {
            "filters": apply_filter_policy(self.filter_policy, self.filters, filters),
            "top_k": self.top_k if top_k is None else top_k,
            "return_embedding": self.return_embedding if return_embedding is None else return_embedding,
        }


@component
class TessarinEmbeddingRetriever(_Retriever):
    """The documents most similar to a query embedding, by the store's metric;
    each document's `score` is its similarity. Documents without an embedding are
    never returned."""

    __module__ = "tessarin.haystack"

    @component.output_types(documents=list[Document])
    def run(
        self,
        query_embedding: list[float],
        filters: dict[str, Any] | None = None,
        top_k: int | None = None,
        return_embedding: bool | None = None,
    ) -> dict[str, list[Document]]:
        """The `top_k` best documents for `query_embedding`, best first."""
        arguments = self._arguments(filters, top_k, return_embedding)
        return {"documents": self.document_store.embedding_retrieval(query_embedding, **arguments)}


@component
class TessarinBM25Retriever(_Retriever):
    """The documents best matching a query's words by BM25; each document's
    `score` is its BM25 score."""

    __module__ = "tessarin.haystack"

    @component.output_types(documents=list[Document])
    def run(
        self,
        query: str,
        filters: dict[str, Any] | None = None,
        top_k: int | None = None,
        return_embedding: bool | None = None,
    ) -> dict[str, list[Document]]:
        """The `top_k` best documents for the words of `query`, best first."""
        arguments = self._arguments(filters, top_k, return_embedding)
        return {"documents": self.document_store.bm25_retrieval(query, **arguments)}


@component
class TessarinHybridRetriever(_Retriever):
    """The engine's fusion of an embedding search and a BM25 search: each side's
    candidates (`vector_candidates` and `keyword_candidates`, 50 by default) are
    min-max normalised and weighed `alpha` (vector) to `1 - alpha` (keywords);
    each document's `score` is the fused score."""

    __module__ = "tessarin.haystack"

    def __init__(
        self,
        document_store: TessarinDocumentStore,
        filters: dict[str, Any] | None = None,
        top_k: int = 10,
        alpha: float = 0.6,
        vector_candidates: int | None = None,
        keyword_candidates: int | None = None,
        filter_policy: FilterPolicy | str = FilterPolicy.REPLACE,
        return_embedding: bool = False,
    ) -> None:
        # @component remakes the class, so zero-argument super() would name the old one.
        _Retriever.__init__(self, document_store, filters, top_k, filter_policy, return_embedding)
        if isinstance(alpha, bool) or not isinstance(alpha, (int, float)) or not 0 <= alpha <= 1:
            raise ValueError(f"alpha must be a number from 0 to 1, not {alpha!r}")
        self.alpha = alpha
        self.vector_candidates = vector_candidates
        self.keyword_candidates = keyword_candidates

    def _settings(self) -> dict[str, Any]:
        return {
            **_Retriever._settings(self),
            "alpha": self.alpha,
            "vector_candidates": self.vector_candidates,
            "keyword_candidates": self.keyword_candidates,
        }

    @component.output_types(documents=list[Document])
    def run(
        self,
        query: str,
        query_embedding: list[float],
        filters: dict[str, Any] | None = None,
        top_k: int | None = None,
        alpha: float | None = None,
        return_embedding: bool | None = None,
    ) -> dict[str, list[Document]]:
        """The `top_k` best documents for `query` and its `query_embedding`."""
        arguments = self._arguments(filters, top_k, return_embedding)
        documents = self.document_store.hybrid_retrieval(
            query,
            query_embedding,
            alpha=self.alpha if alpha is None else alpha,
            vector_candidates=self.vector_candidates,
            keyword_candidates=self.keyword_candidates,
            **arguments,
        )
        return {"documents": documents}
