#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/slog.h"

namespace backup::utils::logging {

// A structured-logging handler that writes each record as one hdlog line:
// the prefix, the message and, when the record has attributes, " | " and
// their JSON object. Handlers derived through WithAttrs/WithGroup share the
// lock and the buffer, so their records are handled one at a time.
class HdlogHandler : public base::slog::Handler {
 public:
  bool Enabled(const base::Context& ctx, int level) const override;
  base::Error Handle(const base::Context& ctx, const base::slog::Record& record) override;
  std::shared_ptr<base::slog::Handler> WithAttrs(
      std::vector<base::slog::Attr> attrs) const override;
  std::shared_ptr<base::slog::Handler> WithGroup(std::string name) const override;

  struct Shared {
    std::mutex mu;  // guards buf's use by Handle
    std::shared_ptr<base::BufferWriter> buf = std::make_shared<base::BufferWriter>();
  };
  HdlogHandler(std::string prefix, std::shared_ptr<Shared> shared,
               std::shared_ptr<base::slog::Handler> inner);

 private:
  const std::string prefix_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<base::slog::Handler> inner_;
};

// A non-empty prefix gets one blank added.
std::shared_ptr<HdlogHandler> NewHdlogHandler(std::string_view prefix);
base::slog::Logger NewHdlogSlogger(std::string_view prefix);

// Structured level to hdlog level; 5 (above ERROR) is never written.
int slogToHdlogLevel(int level);
// Whether hdlog with `threshold` would write a record of structured `level`.
bool EnabledAt(int threshold, int level);

}  // namespace backup::utils::logging
