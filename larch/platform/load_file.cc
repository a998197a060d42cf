#include "platform/load_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace hd::io {

namespace {

// Reads the whole file, at most `limit` bytes; 0 or the failing call's errno.
int ReadWhole(const std::string& name, size_t limit, std::string* out) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int error = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else {
    // The reported size only sizes the first buffer: proc files report 0.
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
    if (capacity > limit) capacity = limit;
    out->clear();
    out->resize(capacity);
    size_t used = 0;
    while (used < limit) {
      if (used == out->size()) out->resize(std::min(limit, out->size() * 2));
      const ssize_t n = ::read(fd, out->data() + used, out->size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    out->resize(used);
  }
  ::close(fd);
  return error;
}

void SleepFully(std::chrono::milliseconds pause) {
  // sleep_until resumes after signals until the time has come.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + pause);
}

}  // namespace

std::string loadFile(const std::string& name, std::chrono::microseconds wait, size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string failed = "hd::io::loadFile(" + name + ") failed";
  for (;;) {
    std::string content;
    const int error = ReadWhole(name, limit, &content);
    if (error == 0) return content;
    if (error != ENOENT) throw std::system_error(error, std::system_category(), failed);
    if (wait.count() != 0) SleepFully(std::chrono::milliseconds(10));
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::system_error(ENOENT, std::system_category(),
                              wait.count() > 0 ? failed + " (with retry)" : failed);
    }
  }
}

FieldList splitFields(std::string_view text, char delimiter, bool keep_empty) {
  FieldList fields;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t next = text.find(delimiter, pos);
    if (next == std::string_view::npos) {
      fields.push_back(text.substr(pos));
      break;
    }
    fields.push_back(text.substr(pos, next - pos));
    pos = next + 1;
    if (!keep_empty) {
      while (pos < text.size() && text[pos] == delimiter) ++pos;
    }
  }
  return fields;
}

void tokenizeLines(const std::string& path, const std::function<bool(const FieldList&)>& callback,
                   char separator, bool keep_empty) {
  const std::string content = loadFile(path, std::chrono::microseconds(0));
  for (std::string_view line : splitFields(content, '\n', true)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!callback(splitFields(line, separator, keep_empty))) return;
  }
}

}  // namespace hd::io
