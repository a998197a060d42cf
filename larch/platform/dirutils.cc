#include "platform/dirutils.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace hd::io {

namespace fs = std::filesystem;

std::string dirname(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string basename(const fs::path& path) { return path.filename().string(); }

bool isDirectory(std::string_view path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

bool isFile(std::string_view path) {
  std::error_code ec;
  const fs::path p(path);
  if (fs::is_symlink(fs::symlink_status(p, ec))) return true;
  return fs::is_regular_file(fs::status(p, ec));
}

void mkdirp(std::string_view path) {
  const fs::path p(path);
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("mkdirp: cannot read status", p, ec);
  }
  if (fs::is_directory(status)) return;
  fs::create_directories(p);
}

void rmrf(std::string_view path) { fs::remove_all(fs::path(path)); }

namespace {

template <typename Match>
std::vector<std::string> ListMatching(const fs::path& dir, std::error_code& ec, Match match) {
  std::vector<std::string> found;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw fs::filesystem_error("cannot list directory", dir, ec);
    const std::string name = it->path().filename().string();
    if (match(name)) found.push_back((dir / name).string());
  }
  if (ec) throw fs::filesystem_error("cannot list directory", dir, ec);
  return found;
}

// The directory and prefix a "dir/prefix" path stands for.
std::pair<fs::path, std::string> SplitPrefix(const fs::path& path_with_prefix) {
  if (path_with_prefix.has_parent_path()) {
    return {path_with_prefix.parent_path(), basename(path_with_prefix)};
  }
  return {fs::path("."), path_with_prefix.string()};
}

}  // namespace

std::vector<std::string> findFilesWithPrefix(const fs::path& dir, std::string_view prefix,
                                             std::error_code& ec) {
  return ListMatching(dir, ec, [prefix](const std::string& name) {
    return name.compare(0, prefix.size(), prefix) == 0;
  });
}

std::vector<std::string> findFilesWithPrefix(const fs::path& dir, std::string_view prefix) {
  std::error_code ignored;
  return findFilesWithPrefix(dir, prefix, ignored);
}

std::vector<std::string> findFilesWithPrefix(const fs::path& path_with_prefix,
                                             std::error_code& ec) {
  const auto [dir, prefix] = SplitPrefix(path_with_prefix);
  return findFilesWithPrefix(dir, prefix, ec);
}

std::vector<std::string> findFilesWithPrefix(const fs::path& path_with_prefix) {
  std::error_code ignored;
  return findFilesWithPrefix(path_with_prefix, ignored);
}

std::vector<std::string> findFilesContaining(const fs::path& dir, std::string_view pattern,
                                             std::error_code& ec) {
  if (pattern.empty()) throw std::invalid_argument("findFilesContaining: pattern can't be empty");
  return ListMatching(dir, ec, [pattern](const std::string& name) {
    return name.find(pattern) != std::string::npos;
  });
}

std::vector<std::string> findFilesContaining(const fs::path& dir, std::string_view pattern) {
  std::error_code ignored;
  return findFilesContaining(dir, pattern, ignored);
}

namespace {

// Attempts before a temporary name is given up: a million names, so a
// thousand random tries all finding their name taken means something else
// is wrong (or someone is racing us on purpose).
constexpr int kTempAttempts = 1000;

// Tries `create` on names from `prefix` with six random digits until it
// answers 0 (created) or an errno other than EEXIST.
template <typename Create>
std::string MakeTemp(std::string_view prefix, const char* what, Create create) {
  std::string name(prefix);
  size_t at = name.find("XXXXXX");
  if (at == std::string::npos) {
    at = name.size();
    name += "XXXXXX";
  }
  std::random_device seed;
  std::mt19937_64 random(static_cast<uint64_t>(seed()) << 32 | seed());
  std::uniform_int_distribution<int> digit(0, 9);
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempAttempts && error == EEXIST; ++attempt) {
    for (size_t i = 0; i < 6; ++i) name[at + i] = static_cast<char>('0' + digit(random));
    error = create(name);
    if (error == 0) return name;
  }
  throw std::system_error(error, std::system_category(), what);
}

}  // namespace

std::string mktemp(std::string_view prefix) {
  return MakeTemp(prefix, "Failed to create temporary file", [](const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
}

std::string mkdtemp(std::string_view prefix) {
  return MakeTemp(prefix, "Failed to create temporary directory", [](const std::string& name) {
    return ::mkdir(name.c_str(), 0777) == 0 ? 0 : errno;
  });
}

std::string getExecutablePath() {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "Failed to read /proc/self/exe");
  return target.string();
}

uint64_t raiseOpenFileLimit(uint64_t wanted) {
  struct rlimit rlim;
  if (getrlimit(RLIMIT_NOFILE, &rlim) != 0) {
    throw std::system_error(errno, std::system_category(),
                            "getrlimit(RLIMIT_NOFILE, &rlim) failed");
  }
  if (rlim.rlim_cur >= wanted) return rlim.rlim_cur;
  const rlim_t hard = rlim.rlim_max;
  const auto try_soft = [hard](rlim_t soft) {
    struct rlimit want = {soft, soft > hard ? soft : hard};
    return setrlimit(RLIMIT_NOFILE, &want) == 0;
  };
  if (try_soft(wanted)) return wanted;
  // Without the privilege to raise the hard limit, find the highest soft
  // limit we may have. The hard limit is never lowered, so later callers
  // (and other libraries in the process) keep their headroom.
  uint64_t low = rlim.rlim_cur;
  uint64_t high = wanted;
  uint64_t best = 0;
  while (low <= high) {
    const uint64_t probe = low + (high - low) / 2;
    if (try_soft(probe)) {
      best = probe;
      low = probe + 1;
    } else {
      if (probe == 0) break;
      high = probe - 1;
    }
  }
  if (best != 0) return best;
  if (getrlimit(RLIMIT_NOFILE, &rlim) != 0) {
    throw std::system_error(errno, std::system_category(),
                            "getrlimit(RLIMIT_NOFILE, &rlim) failed");
  }
  return rlim.rlim_cur;
}

}  // namespace hd::io
