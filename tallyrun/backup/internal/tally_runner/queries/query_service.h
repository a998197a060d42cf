#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace queries {

// What the report tool needs of the SDK's query service. The tool owns this
// interface; the SDK knows nothing of it. An adapter over the SDK's
// `Cluster::Query` implements it (rows handed over as raw JSON, options copied
// field by field), and tests implement it with canned rows.

// The options the report sets on a query; every other SDK option keeps its
// default.
struct QueryOptions {
  // Run the statement directly rather than as a prepared statement.
  bool Adhoc = false;
};

// A streaming result: one JSON value per row, read to the end with Next and
// Row, then Err.
class QueryRows {
 public:
  virtual ~QueryRows() = default;

  // Moves to the next row; false once no row is left or the stream failed.
  virtual bool Next() = 0;
  // The current row's JSON bytes. REQUIRES: the last Next() gave true.
  virtual std::string_view Row() const = 0;
  // The stream's error, if any; asked after Next() has given false.
  virtual base::Error Err() = 0;
  // The trailing metadata object as JSON bytes, once the rows are read.
  virtual base::Result<std::string> MetaData() = 0;
};

class QueryService {
 public:
  virtual ~QueryService() = default;

  // Runs one SQL++ statement; errors keep the service's own text.
  virtual base::Result<std::unique_ptr<QueryRows>> Query(std::string_view statement,
                                                         const QueryOptions& options) = 0;
};

}  // namespace queries
