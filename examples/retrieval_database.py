"""A retrieval database: records with typed fields, each cut into searchable chunks.

Run it with `.venv/bin/python examples/retrieval_database.py` after
`bash scripts/quickstart.sh`. The embeddings are tiny made-up vectors; use your own
embedding model's.
"""

import json
import pathlib
import tempfile

import tessarin
from tessarin import RetrievalDatabase, RetrievalDatabaseBuilder, TimestampMillis

# Records as your pipeline has them: an id, a type, typed fields, and the chunks that
# stand for the record in searches. "projected_metadata" lies under every chunk's own
# metadata, so filters can use it.
records = [
    {
        "record": {
            "id": "paper-1",
            "record_type": "Paper",
            "fields": {"title": "Snapshots that survive crashes", "year": 2024, "authors": ["Ada", "Lin"]},
        },
        "projected_metadata": {"lang": "en", "published": TimestampMillis(1_717_200_000_000)},
        "chunks": [
            {"key": "abstract", "text": "Publish a snapshot by renaming its manifest.", "embedding": [0.9, 0.1, 0.0]},
            {"key": "method", "text": "Every file is synced and checked before the rename.",
             "embedding": [0.7, 0.3, 0.1], "metadata": {"section": "method"}},
        ],
    },
    {
        "record": {"id": "paper-2", "record_type": "Paper", "fields": {"title": "Exact search", "year": 2023}},
        "projected_metadata": {"lang": "de"},
        "chunks": [{"key": "abstract", "text": "Jeder Vektor wird exakt bewertet.", "embedding": [0.1, 0.9, 0.2]}],
    },
    # A record without chunks is stored too (it is simply never a search hit).
    {"record": {"id": "venue-7", "record_type": "Venue", "fields": {"name": "Storage Days"}}},
]

with RetrievalDatabase.from_records(records, corpus_id="papers") as database:
    for hit in database.semantic_search([1.0, 0.2, 0.0], limit=2, where={"lang": "en"}):
        print(f"{hit['score']:.3f} {hit['document_id']}: {hit['text']!r} {hit['metadata']}")
    for hit in database.hybrid_search("renaming manifest", [1.0, 0.2, 0.0], limit=2, alpha=0.5):
        print(f"hybrid {hit['score']:.3f} {hit['document_id']} matched {hit['matched_terms']}")

    # Saved like any index: a checksummed snapshot directory, loaded back whole.
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory) / "papers"
        print("saved", database.save(path)["total_bytes"], "bytes")
        RetrievalDatabase.validate(path)
        with RetrievalDatabase.load(path) as loaded:
            print("same hits after loading:",
                  loaded.semantic_search([1.0, 0.2, 0.0]) == database.semantic_search([1.0, 0.2, 0.0]))
print("closed:", database.closed)

# A builder mixes plain documents (one chunk each) with records, here given as the
# record batch JSON a pipeline may write: values in their tagged forms.
builder = RetrievalDatabaseBuilder("notes", metric="cosine", encoding="f16")
builder.add_documents([
    {"id": "note-1", "text": "Buy more disks.", "embedding": [0.2, 0.1, 0.9], "metadata": {"priority": 2}},
])
builder.add_json(json.dumps([
    {"record": {"id": "note-2", "record_type": "Note", "fields": {"done": {"Bool": False}}},
     "chunks": [{"key": "body", "text": "Check the backups.", "embedding": [0.1, 0.2, 0.8]}]},
]))
print("dimension:", builder.dimension)
notes = builder.build()
print([hit["document_id"] for hit in notes.semantic_search([0.1, 0.1, 1.0])])

# Errors of the engine derive from tessarin.TessarinError.
try:
    RetrievalDatabase.from_documents([{"id": "x", "text": "y", "embedding": []}])
except tessarin.TessarinError as error:
    print("refused:", error)
notes.close()
