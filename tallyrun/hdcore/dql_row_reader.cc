#include "hdcore/dql_row_reader.h"

#include "hdcore/dql_errors.h"
#include "hdcore/error_records.h"

namespace hdcore {

base::Error DQLRowReader::Err() const {
  if (base::Error err = streamer_->Err()) return err;
  base::Result<std::string> meta = streamer_->MetaData();
  if (!meta.ok()) return meta.error();
  ParsedDQLError parsed = ParseDQLError(*meta);
  if (!parsed.Err && parsed.Errors.empty()) return base::Error();
  DQLError rec;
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
