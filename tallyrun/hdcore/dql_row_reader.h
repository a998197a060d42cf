#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "hdcore/row_streamer.h"

namespace hdcore {

// The rows of one query answer, read as they arrive, then its metadata.
class DQLRowReader {
 public:
  DQLRowReader(std::unique_ptr<QueryStreamer> streamer, std::string endpoint, std::string statement,
               int status_code)
      : streamer_(std::move(streamer)),
        endpoint_(std::move(endpoint)),
        statement_(std::move(statement)),
        status_code_(status_code) {}

  std::optional<std::string> NextRow() { return streamer_->NextRow(); }
  // The stream's failure, or the failure the metadata's "errors" report
  // (as a DQLError); needs the rows read to the end.
  base::Error Err() const;
  base::Result<std::string> MetaData() const { return streamer_->MetaData(); }
  base::Error Close() { return streamer_->Close(); }
  // The "prepared" member that came before the rows.
  base::Result<std::string> PreparedName() const;
  const std::string& Endpoint() const { return endpoint_; }
  QueryStreamer& streamer() { return *streamer_; }

 private:
  std::unique_ptr<QueryStreamer> streamer_;
  std::string endpoint_;
  std::string statement_;
  int status_code_;
};

}  // namespace hdcore
