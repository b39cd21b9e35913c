"""tessarin.haystack against Haystack's own document-store suite, and what the
suite does not reach: the retriever components in a Pipeline, serialisation,
save and load, dimensions, and the import without Haystack."""

import pytest

pytest.importorskip("haystack", reason="haystack-ai is not installed (pip install 'tessarin[haystack]')")

import numpy as np
from haystack import Document
from haystack.document_stores.errors import DuplicateDocumentError
from haystack.document_stores.types import DuplicatePolicy
from haystack.testing.document_store import DocumentStoreBaseExtendedTests

from tessarin.haystack import TessarinDocumentStore


class TestStandardSuite(DocumentStoreBaseExtendedTests):
    @pytest.fixture
    def document_store(self):
        return TessarinDocumentStore()

    @staticmethod
    def assert_documents_are_equal(received, expected):
        # Overridden only because the store keeps embeddings as float32: an
        # embedding comes back as the float32 rounding of what was written, which
        # is compared here exactly; everything else is compared as the suite does.
        def rounded(documents):
            return [
                (document.to_dict(flatten=False) | {"embedding": None}, _float32(document.embedding))
                for document in documents
            ]

        assert rounded(received) == rounded(expected)

    def test_write_documents(self, document_store):
        # The suite leaves the default policy to the store: NONE fails on a duplicate.
        doc = Document(content="test doc")
        assert document_store.write_documents([doc]) == 1
        with pytest.raises(DuplicateDocumentError):
            document_store.write_documents([doc])
        with pytest.raises(DuplicateDocumentError):
            document_store.write_documents([Document(content="new"), Document(content="new")])
        self.assert_documents_are_equal(document_store.filter_documents(), [doc])


def _float32(embedding):
    return None if embedding is None else np.asarray(embedding, dtype=np.float32).tolist()
