#include "hdcore/row_streamer.h"

#include <nlohmann/json.hpp>

#include "hdcore/logging.h"

namespace hdcore {

namespace {

// The value without white space outside its strings.
std::string Compact(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<RowStreamer>> RowStreamer::New(ReadCloser* body,
                                                            std::string rows_attrib) {
  std::unique_ptr<RowStreamer> s(new RowStreamer(body, std::move(rows_attrib)));
  if (base::Error err = s->Begin()) return err;
  return s;
}

bool RowStreamer::AtObjectEnd() {
  std::optional<char> c = decoder_.PeekNonBlank();
  return !c || *c == '}' || *c == ']';
}

base::Result<bool> RowStreamer::ReadMembers(bool stop_at_rows) {
  for (;;) {
    if (AtObjectEnd()) {
      state_ = State::kEnd;
      return true;
    }
    base::Result<JsonTokenReader::Token> name = decoder_.ReadToken();
    if (!name.ok()) return name.error();
    if (!name->IsString()) return base::New("expected an object property name");
    base::Result<std::string> key = JsonTokenReader::DecodeString(name->raw);
    if (!key.ok()) return key.error();
    if (stop_at_rows && *key == rows_attrib_) {
      base::Result<JsonTokenReader::Token> open = decoder_.ReadToken();
      if (!open.ok()) return open.error();
      if (open->IsNull()) continue;
      if (open->delim != '[') return base::New("expected an opening bracket for the rows");
      state_ = State::kInRows;
      return false;
    }
    base::Result<std::string> value = decoder_.ReadRaw();
    if (!value.ok()) return value.error();
    attribs_[*key] = std::move(*value);
  }
}

base::Error RowStreamer::Begin() {
  if (state_ != State::kStart) return base::New("unexpected parsing state during begin");
  base::Result<JsonTokenReader::Token> open = decoder_.ReadToken();
  if (!open.ok()) return open.error();
  if (open->delim != '{') return base::New("expected an opening brace for the result");
  base::Result<bool> done = ReadMembers(true);
  return done.ok() ? base::Error() : done.error();
}

base::Result<std::optional<std::string>> RowStreamer::NextRowBytes() {
  switch (state_) {
    case State::kStart:
      return base::New("unexpected parsing state during readRow");
    case State::kInRows:
      break;
    default:
      return std::optional<std::string>();
  }
  if (AtObjectEnd()) {
    state_ = State::kRowsEnded;
    return std::optional<std::string>();
  }
  base::Result<std::string> row = decoder_.ReadRaw();
  if (!row.ok()) return row.error();
  return std::optional<std::string>(std::move(*row));
}

base::Error RowStreamer::End() {
  if (state_ == State::kEnd) return base::Error();
  if (state_ != State::kRowsEnded) return base::New("unexpected parsing state during end");
  base::Result<JsonTokenReader::Token> close = decoder_.ReadToken();
  if (!close.ok()) return close.error();
  if (close->delim != ']') return base::New("expected an ending bracket for the rows");
  base::Result<bool> done = ReadMembers(false);
  return done.ok() ? base::Error() : done.error();
}

base::Result<std::string> RowStreamer::Finalize() {
  for (;;) {
    base::Result<std::optional<std::string>> row = NextRowBytes();
    if (!row.ok()) return row.error();
    if (!*row) break;
  }
  if (base::Error err = End()) return err;
  std::string out = "{";
  for (const auto& [name, raw] : attribs_) {
    if (out.size() > 1) out += ',';
    out += nlohmann::json(name).dump();
    out += ':';
    out += Compact(raw);
  }
  out += '}';
  return out;
}

std::optional<std::string> RowStreamer::EarlyAttrib(const std::string& name) const {
  auto it = attribs_.find(name);
  if (it == attribs_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::unique_ptr<QueryStreamer>> QueryStreamer::New(std::shared_ptr<ReadCloser> body,
                                                                std::string rows_attrib) {
  base::Result<std::unique_ptr<RowStreamer>> rows =
      RowStreamer::New(body.get(), std::move(rows_attrib));
  if (!rows.ok()) {
    if (base::Error err = body->Close()) {
      LogExf(LogDebug, 1, "query stream close failed after error: {}", err.Message());
    }
    return rows.error();
  }
  std::unique_ptr<QueryStreamer> q(new QueryStreamer());
  q->early_ = (*rows)->attribs();
  q->streamer_ = std::move(*rows);
  q->body_ = std::move(body);
  return q;
}

QueryStreamer::~QueryStreamer() {
  streamer_.reset();
  Close();
}

void QueryStreamer::Finish(base::Error err) {
  if (!err) {
    base::Result<std::string> meta = streamer_->Finalize();
    if (meta.ok()) {
      metadata_ = std::move(*meta);
    } else {
      err = meta.error();
    }
  }
  streamer_.reset();
  bool was_open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err) err_ = err;
    was_open = open_;
    open_ = false;
  }
  if (!was_open) return;
  if (base::Error close_err = body_->Close()) {
    if (err) {
      LogExf(LogDebug, 1, "query stream close failed after error: {}", close_err.Message());
    } else {
      LogExf(LogWarn, 1, "query stream close failed after meta-data: {}", close_err.Message());
    }
  }
}

std::optional<std::string> QueryStreamer::NextRow() {
  if (!streamer_) return std::nullopt;
  base::Result<std::optional<std::string>> row = streamer_->NextRowBytes();
  if (!row.ok()) {
    Finish(row.error());
    return std::nullopt;
  }
  if (*row) return std::move(*row);
  Finish(base::Error());
  return std::nullopt;
}

base::Error QueryStreamer::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

base::Error QueryStreamer::Close() {
  if (base::Error err = Err()) return err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) return base::Error();
    open_ = false;
  }
  return body_->Close();
}

base::Result<std::string> QueryStreamer::One() {
  std::optional<std::string> first = NextRow();
  if (!first) {
    if (base::Error err = Err()) return Close();
    return base::New("no rows available");
  }
  while (NextRow()) {
  }
  if (base::Error err = Err()) return err;
  return std::move(*first);
}

base::Result<std::string> QueryStreamer::MetaData() const {
  if (streamer_) return base::New("the result must be closed before accessing the meta-data");
  if (metadata_) return *metadata_;
  return base::New("an error occurred during querying which has made the meta-data unavailable");
}

std::optional<std::string> QueryStreamer::EarlyMetadata(const std::string& name) const {
  auto it = early_.find(name);
  if (it == early_.end()) return std::nullopt;
  return it->second;
}

}  // namespace hdcore
