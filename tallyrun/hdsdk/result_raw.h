#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "hdsdk/error_translation.h"

// Reading the core's row readers from the SDK's streaming results, and the
// raw form those results hand their stream to.
namespace hdsdk {

// The answer of a result whose stream was handed on; made afresh at each
// call.
base::Error ResultNoLongerValid();

// A reader's outcome with the core's errors translated; a null reader (one
// handed on) answers ResultNoLongerValid.
template <typename Reader>
base::Error ReaderErr(const std::shared_ptr<Reader>& r) {
  return r ? MaybeEnhanceCoreErr(r->Err()) : ResultNoLongerValid();
}
template <typename Reader>
base::Error ReaderClose(const std::shared_ptr<Reader>& r) {
  return r ? MaybeEnhanceCoreErr(r->Close()) : ResultNoLongerValid();
}
// The trailing metadata's text; the reader's error unchanged.
template <typename Reader>
base::Result<std::string> ReaderMetaData(const std::shared_ptr<Reader>& r) {
  if (!r) return ResultNoLongerValid();
  return r->MetaData();
}
// The next row; null once none is left.
template <typename Reader>
std::optional<std::string> ReaderNextBytes(const std::shared_ptr<Reader>& r) {
  if (!r) return std::nullopt;
  return r->NextRow();
}

// A result's stream handed over: rows as their JSON texts, the trailing
// metadata as it came. Used by one task at a time.
template <typename Reader>
class ResultRaw {
 public:
  explicit ResultRaw(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {}
  // The next row's bytes (a zero-length row too); null once the stream has
  // ended.
  std::optional<std::string> NextBytes() { return ReaderNextBytes(reader_); }
  base::Error Err() { return ReaderErr(reader_); }
  base::Error Close() { return ReaderClose(reader_); }
  base::Result<std::string> MetaData() { return ReaderMetaData(reader_); }

 private:
  std::shared_ptr<Reader> reader_;
};

}  // namespace hdsdk
