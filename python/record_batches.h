// The record batch JSON that `_RetrievalDatabaseBuilder.add` accepts, read into
// the values the builder takes. No Python in here: the binding checks the
// embeddings and words the error, and the fuzz target reads through the same code.
#pragma once

#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "core/base/error.h"
#include "core/index/exact_index.h"
#include "core/base/json.h"
#include "core/model/metadata.h"
#include "core/model/record_store.h"
#include "core/model/types.h"

namespace tessarin::python {

/// One element of a record batch array: what the builder's batch upsert takes.
using RecordBatch = RecordUpsert;

/// The whole text as an array of batches, each an object of named members (others
/// ignored, repeats refused) or an array of its members in order; or the reader's
/// first problem. Embeddings are read as they are: nothing here refuses a number
/// that rounds to an infinite f32.
Result<std::vector<RecordBatch>, json::Error> read_record_batches(std::string_view text);

}  // namespace tessarin::python
