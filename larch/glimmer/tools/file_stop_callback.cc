#include "glimmer/tools/file_stop_callback.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "glimmer/tools/trace_json_exporter.h"
#include "glimmer/trace_log.h"
#include "glimmer/utils.h"

namespace glimmer::tools {

std::string FileStopCallback::generateFilePath() const {
  std::string path = filePattern_;
  utils::replace_first(path, "%p", std::to_string(currentProcessId()));
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc;
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y.%m.%dT%H.%M.%SZ", &utc);
  utils::replace_first(path, "%d", stamp);
  return path;
}

void FileStopCallback::operator()(TraceLog& log, const std::lock_guard<TraceLog>& guard) {
  const std::string path = generateFilePath();
  const utils::FileHandle file = utils::open_file(path, "w");
  if (!file) {
    throw std::system_error(
        errno, std::system_category(),
        "glimmer::tools::ToFileStoppedCallback(): Couldn't Couldn't open file: " + path);
  }
  const TraceContext context = log.getTraceContext(guard);
  TraceJsonExporter exporter(context);
  char piece[4096];
  for (;;) {
    const uint64_t count = exporter.read(piece, sizeof(piece));
    if (count == 0) break;
    const size_t written = std::fwrite(piece, 1, count, file.get());
    if (written < count) {
      throw std::runtime_error(
          "glimmer::tools::ToFileStoppedCallback(): Couldn't write entire chunk: " +
          std::to_string(written));
    }
  }
  // What stdio still buffers must reach the file too, or the trace would be
  // cut short without a word.
  if (std::fflush(file.get()) != 0) {
    throw std::system_error(
        errno, std::system_category(),
        "glimmer::tools::ToFileStoppedCallback(): Couldn't write file: " + path);
  }
}

}  // namespace glimmer::tools
