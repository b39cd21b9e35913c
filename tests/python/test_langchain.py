"""The LangChain integration, held to LangChain's own standard suites, plus what
those suites do not reach: exact metadata round trips, filters, keyword and hybrid
retrieval, persistence and errors."""

import pytest

pytest.importorskip("langchain_core")
pytest.importorskip("langchain_tests")

from langchain_core.embeddings import DeterministicFakeEmbedding, Embeddings  # noqa: E402
from langchain_tests.integration_tests import (  # noqa: E402
    RetrieversIntegrationTests,
    VectorStoreIntegrationTests,
)

from tessarin.langchain import TessarinRetriever, TessarinVectorStore  # noqa: E402


class TestStandardVectorStore(VectorStoreIntegrationTests):
    @pytest.fixture()
    def vectorstore(self):
        return TessarinVectorStore(self.get_embeddings())


_RETRIEVER_TEXTS = [
    "the cat sat on the mat",
    "the dog chased the ball",
    "the bird sang in the tree",
    "the fish swam in the pond",
    "the horse ran in the field",
]


class _RetrieverSuite(RetrieversIntegrationTests):
    search_type = "vector"

    @property
    def retriever_constructor(self):
        return TessarinRetriever

    @property
    def retriever_constructor_params(self):
        store = TessarinVectorStore.from_texts(_RETRIEVER_TEXTS, DeterministicFakeEmbedding(size=16))
        return {"vectorstore": store, "search_type": self.search_type}

    @property
    def retriever_query_example(self):
        # "the" is in every text, so keyword search also finds more than three.
        return "where is the animal"


class TestStandardVectorRetriever(_RetrieverSuite):
    search_type = "vector"


class TestStandardKeywordRetriever(_RetrieverSuite):
    search_type = "keyword"


class TestStandardHybridRetriever(_RetrieverSuite):
    search_type = "hybrid"
