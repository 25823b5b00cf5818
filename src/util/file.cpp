// The parts of util/file that are the same on every system.

#include <filesystem>

#include "util/file.h"

namespace {

std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

std::string JoinPath(const std::string& folder, std::string_view name) {
  std::u8string joined = (PathOf(folder) / PathOf(name)).lexically_normal().generic_u8string();
  return std::string(joined.begin(), joined.end());
}

std::string ResolvedPath(const std::string& path) {
  std::error_code unresolved;
  std::u8string resolved = std::filesystem::canonical(PathOf(path), unresolved).u8string();
  if (unresolved) return path;
  return std::string(resolved.begin(), resolved.end());
}
