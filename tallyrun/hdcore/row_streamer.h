#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "hdcore/http_body.h"
#include "hdcore/json_token_reader.h"

namespace hdcore {

// Walks a service's answer: one JSON object whose member `rows_attrib` holds
// the rows as an array and whose other members are metadata. Rows are handed
// out one at a time as the exact bytes received.
class RowStreamer {
 public:
  enum class State { kStart = 0, kInRows = 1, kRowsEnded = 2, kEnd = 3 };

  // Positioned at the first row. Does not own `body`.
  static base::Result<std::unique_ptr<RowStreamer>> New(ReadCloser* body, std::string rows_attrib);

  // The next row, or none once the rows have ended.
  base::Result<std::optional<std::string>> NextRowBytes();
  // Reads past the remaining rows and returns every other member as one JSON
  // object, members in byte order of their names, values compacted.
  base::Result<std::string> Finalize();
  // A member's raw value as read so far, or none.
  std::optional<std::string> EarlyAttrib(const std::string& name) const;
  // The members read so far.
  const std::map<std::string, std::string>& attribs() const { return attribs_; }
  State state() const { return state_; }

 private:
  RowStreamer(ReadCloser* body, std::string rows_attrib)
      : decoder_(body), rows_attrib_(std::move(rows_attrib)) {}
  base::Error Begin();
  base::Error End();
  // Reads members until the object ends; false from `stop_at_rows` when the
  // rows array has opened.
  base::Result<bool> ReadMembers(bool stop_at_rows);
  bool AtObjectEnd();

  JsonTokenReader decoder_;
  std::string rows_attrib_;
  std::map<std::string, std::string> attribs_;
  State state_ = State::kStart;
};

// A row streamer with the body it reads, the error that ended it and the
// metadata once the rows were read to the end. Rows come from one task at a
// time; Err and Close may come from any task.
class QueryStreamer {
 public:
  // Takes the body; closes it when the answer cannot be opened.
  static base::Result<std::unique_ptr<QueryStreamer>> New(std::shared_ptr<ReadCloser> body,
                                                          std::string rows_attrib);
  ~QueryStreamer();

  // The next row, or none at the end of the rows or after a failure.
  std::optional<std::string> NextRow();
  base::Error Err() const;
  // Releases the body; the metadata stays unavailable when rows were left.
  base::Error Close();
  // The first row; the others are read and dropped.
  base::Result<std::string> One();
  base::Result<std::string> MetaData() const;
  // A member that came before the rows, or none. Still answers after the
  // stream has ended.
  std::optional<std::string> EarlyMetadata(const std::string& name) const;

 private:
  QueryStreamer() = default;
  void Finish(base::Error err);

  std::unique_ptr<RowStreamer> streamer_;     // none once the stream has ended
  std::map<std::string, std::string> early_;  // members before the rows
  std::optional<std::string> metadata_;
  // Lives as long as the streamer, so that a Close from another task never
  // frees it under a running read.
  std::shared_ptr<ReadCloser> body_;
  mutable std::mutex mu_;  // guards err_ and open_
  base::Error err_;
  bool open_ = true;  // the body has not been closed yet
};

}  // namespace hdcore
