// The record batch JSON that `_RetrievalDatabaseBuilder.add` accepts, read into
// the values the builder takes. No Python in here: the binding checks the
// embeddings and words the error, and the fuzz target reads through the same code.
#pragma once

#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "core/error.h"
#include "core/index.h"
#include "core/json.h"
#include "core/metadata.h"
#include "core/record_store.h"
#include "core/types.h"

namespace tessarin::python {

/// One element of a record batch array: what the builder's batch upsert takes.
using RecordBatch = RecordUpsert;

/// The whole text as an array of batches, each an object of named members (others
/// ignored, repeats refused) or an array of its members in order; or the reader's
/// first problem. Embeddings are read as they are: nothing here refuses a number
/// that rounds to an infinite f32.
Result<std::vector<RecordBatch>, json::Error> read_record_batches(std::string_view text);

}  // namespace tessarin::python
