#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace hd::io {

// The path without its last element (a trailing "/" counts as an empty last
// element), or "." without a parent: "a/b" -> "a", "/a" -> "/", "a" -> ".".
std::string dirname(const std::filesystem::path& path);
// The last element when it is a file name, else "": "a/b" -> "b", "a/" -> "".
std::string basename(const std::filesystem::path& path);

// Never throw; errors answer false. Both follow symbolic links, but isFile is
// also true for any symbolic link itself, dangling ones included.
bool isDirectory(std::string_view path);
bool isFile(std::string_view path);

// Creates the directory and its missing parents unless it exists. Throws
// std::filesystem::filesystem_error.
void mkdirp(std::string_view path);
// Removes the path and everything below it, not following links; a missing
// path is no error. Throws std::filesystem::filesystem_error.
void rmrf(std::string_view path);

// Entries of `dir` whose names begin with `prefix` (every entry for an empty
// prefix), as `dir` joined with the name, in directory order. A directory
// that cannot be opened gives an empty list, with the error in `ec` for the
// forms that take one; an error while listing throws
// std::filesystem::filesystem_error.
std::vector<std::string> findFilesWithPrefix(const std::filesystem::path& dir,
                                             std::string_view prefix, std::error_code& ec);
std::vector<std::string> findFilesWithPrefix(const std::filesystem::path& dir,
                                             std::string_view prefix);
// The same for a path whose last element is the prefix ("dir/sst"; "sst"
// lists the current directory; "dir/" lists all of dir).
std::vector<std::string> findFilesWithPrefix(const std::filesystem::path& path_with_prefix,
                                             std::error_code& ec);
std::vector<std::string> findFilesWithPrefix(const std::filesystem::path& path_with_prefix);

// Entries whose names contain `pattern`. Throws std::invalid_argument
// "findFilesContaining: pattern can't be empty" for an empty pattern.
std::vector<std::string> findFilesContaining(const std::filesystem::path& dir,
                                             std::string_view pattern, std::error_code& ec);
std::vector<std::string> findFilesContaining(const std::filesystem::path& dir,
                                             std::string_view pattern);

// A new empty file (mode 0600) or directory named after `prefix`, whose first
// "XXXXXX" (appended when missing) is replaced by six random digits. Throws
// std::system_error "Failed to create temporary file" / "... directory" when
// creation fails for another reason than a taken name, or when every one of a
// bounded number of attempts found the name taken.
std::string mktemp(std::string_view prefix);
std::string mkdtemp(std::string_view prefix);

// The target of /proc/self/exe. Throws std::system_error
// "Failed to read /proc/self/exe".
std::string getExecutablePath();

// Raises the soft open-file limit towards `wanted`, never lowering the hard
// limit, and returns the soft limit reached. Throws std::system_error
// "getrlimit(RLIMIT_NOFILE, &rlim) failed" when the limits cannot be read.
uint64_t raiseOpenFileLimit(uint64_t wanted);

}  // namespace hd::io
