#include "hdcore/dql_row_reader.h"

#include <nlohmann/json.hpp>

#include "hdcore/dql_errors.h"
#include "hdcore/error_records.h"

namespace hdcore {

namespace {

// The metadata's "status" when it is there and not "success".
std::optional<std::string> FailedQueryStatus(const std::string& meta) {
  const nlohmann::json doc = nlohmann::json::parse(meta, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("status");
  if (it == doc.end() || !it->is_string() || *it == "success") return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// A "status" other than "success" fails the result even without "errors".

base::Error DQLRowReader::Err() const {
  if (base::Error err = streamer_->Err()) return err;
  base::Result<std::string> meta = streamer_->MetaData();
  if (!meta.ok()) return meta.error();
  ParsedDQLError parsed = ParseDQLError(*meta);
  DQLError rec;
  if (!parsed.Err && parsed.Errors.empty()) {
    // A failed status without descriptors would otherwise pass as a result.
    std::optional<std::string> status = FailedQueryStatus(*meta);
    if (!status) return base::Error();
    parsed.Err = base::Errorf("query ended with status \"{}\"", *status);
  }
  rec.InnerError = parsed.Err ? parsed.Err : base::New("query error");
  rec.Errors = std::move(parsed.Errors);
  rec.ErrorText = std::move(parsed.ErrorText);
  rec.Statement = statement_;
  rec.HTTPResponseCode = status_code_;
  return base::Error(std::make_shared<const DQLError>(std::move(rec)));
}

base::Result<std::string> DQLRowReader::PreparedName() const {
  std::optional<std::string> raw = streamer_->EarlyMetadata("prepared");
  auto fail = [](const char* text) {
    DQLError rec;
    rec.InnerError = base::New(text);
    return base::Error(std::make_shared<const DQLError>(std::move(rec)));
  };
  if (!raw) return fail("prepared name not found in metadata");
  base::Result<std::string> name = JsonTokenReader::DecodeString(*raw);
  if (!name.ok()) return fail("failed to parse prepared name");
  return std::move(*name);
}

}  // namespace hdcore
