#pragma once

#include <string>

#include "glimmer/tracing_interfaces.h"

namespace glimmer::tools {

// The stopped callback of "save-on-stop": writes the stopped run to a file as
// one Trace Event Format document. In the pattern the first "%p" becomes the
// process id and the first "%d" the UTC time of the stop
// (year.month.dayThour.minute.secondZ).
class FileStopCallback : public TracingStoppedCallback {
 public:
  explicit FileStopCallback(std::string filePattern) : filePattern_(std::move(filePattern)) {}

  std::string generateFilePath() const;

  // Throws std::system_error when the file cannot be opened (the trace then
  // stays in the log) and std::runtime_error when it cannot be written whole.
  void operator()(TraceLog& log, const std::lock_guard<TraceLog>& guard) override;

  const std::string& filePattern() const { return filePattern_; }

 private:
  const std::string filePattern_;
};

}  // namespace glimmer::tools
