#include "backup/internal/utils/logging/handler.h"

#include <climits>

#include "hdlog/hdlog.h"

namespace backup::utils::logging {

int slogToHdlogLevel(int level) {
  if (level < -4) return hdlog::kTrace;
  if (level == -4) return hdlog::kDebug;
  if (level <= 0) return hdlog::kInfo;
  if (level <= 4) return hdlog::kWarn;
  if (level <= 8) return hdlog::kError;
  return 5;
}

bool EnabledAt(int threshold, int level) {
  switch (threshold) {
    case 0:
      return level >= -5;
    case 1:
      return level >= -4;
    case 3:
      return level >= 4;
    case 4:
      return level >= 8;
    case 5:
      return level >= 9;
    default:
      return level >= 0;
  }
}

HdlogHandler::HdlogHandler(std::string prefix, std::shared_ptr<Shared> shared,
                           std::shared_ptr<base::slog::Handler> inner)
    : prefix_(std::move(prefix)), shared_(std::move(shared)), inner_(std::move(inner)) {}

bool HdlogHandler::Enabled(const base::Context&, int level) const {
  return EnabledAt(hdlog::GetLevel(), level);
}

base::Error HdlogHandler::Handle(const base::Context& ctx, const base::slog::Record& record) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (base::Error err = inner_->Handle(ctx, record)) return err;
  const std::string attrs = shared_->buf->str();
  const size_t start = attrs.find_first_not_of(" \t\r\n");
  const size_t end = attrs.find_last_not_of(" \t\r\n");
  const bool empty = start != std::string::npos && attrs.compare(start, end - start + 1, "{}") == 0;
  const std::string message = prefix_ + record.message + (empty ? "" : " | " + attrs);
  const int level = slogToHdlogLevel(record.level);
  if (level <= hdlog::kError && hdlog::GetLevel() <= level) {
    hdlog::Write(level, message, std::source_location::current());
  }
  shared_->buf->Clear();
  return base::Error();
}

std::shared_ptr<base::slog::Handler> HdlogHandler::WithAttrs(
    std::vector<base::slog::Attr> attrs) const {
  return std::make_shared<HdlogHandler>(prefix_, shared_, inner_->WithAttrs(std::move(attrs)));
}

std::shared_ptr<base::slog::Handler> HdlogHandler::WithGroup(std::string name) const {
  return std::make_shared<HdlogHandler>(prefix_, shared_, inner_->WithGroup(std::move(name)));
}

std::shared_ptr<HdlogHandler> NewHdlogHandler(std::string_view prefix) {
  std::string p(prefix);
  if (!p.empty()) p += ' ';
  auto shared = std::make_shared<HdlogHandler::Shared>();
  base::slog::HandlerOptions options;
  options.level = INT_MIN;  // hdlog's threshold filters, not the JSON writer
  options.replace_attr = [](const std::vector<std::string>&, base::slog::Attr a) {
    if (a.key == "msg" || a.key == "time" || a.key == "level") return base::slog::Attr{};
    return a;
  };
  auto inner = base::slog::NewJSONHandler(shared->buf, std::move(options));
  return std::make_shared<HdlogHandler>(std::move(p), std::move(shared), std::move(inner));
}

base::slog::Logger NewHdlogSlogger(std::string_view prefix) {
  return base::slog::Logger(NewHdlogHandler(prefix));
}

}  // namespace backup::utils::logging
