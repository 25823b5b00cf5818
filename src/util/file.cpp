// The parts of util/file that are the same on every system.

#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "util/file.h"

namespace {

// u8string yields char8_t text, copied byte for byte into a std::string, so non-ASCII names come
// out as UTF-8 on every system.
std::string Utf8Of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

// The bytes are taken as char8_t so that the path type decodes them as UTF-8 rather than in the
// platform's narrow code page.
std::filesystem::path NativePath(std::string_view path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

Result<std::string> ReadOptionalFile(const std::string& path) {
  if (path.empty()) return std::string();
  auto content = ReadRegularFile(path);
  // Only a missing file (ENOENT) counts as empty; any other failure, such as EINVAL for a FIFO, is
  // passed on.
  if (!content && content.error().code == ENOENT) return std::string();
  return content;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  std::u8string joined = (NativePath(folder) / NativePath(name)).lexically_normal().generic_u8string();
  return std::string(joined.begin(), joined.end());
}

std::string SiblingPath(const std::string& path, std::string_view name) {
  // A bare name has an empty parent_path, and joining that with `name` gives `name` alone.
  return JoinPath(Utf8Of(NativePath(path).parent_path()), name);
}

std::string ResolvedPath(const std::string& path) {
  std::error_code unresolved;
  std::filesystem::path resolved = std::filesystem::canonical(NativePath(path), unresolved);
  // canonical fails on a path that does not exist, and the input is then returned unchanged.
  return unresolved ? path : Utf8Of(resolved);
}

Result<ScratchFile> ScratchFile::Create(std::string_view prefix, std::string_view suffix) {
  std::error_code failed;
  std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
  if (failed) return Fail(failed.message(), failed.value());
  std::random_device random;
  // A name already taken (EEXIST) is retried with a new random number, up to 101 attempts; any
  // other error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    std::string path = Utf8Of(folder / NativePath(fmt::format("{}{}{}", prefix, random(), suffix)));
    auto created = CreateNewFile(path);
    if (created) return ScratchFile(Utf8Of(folder), std::move(path));
    if (created.error().code != EEXIST || attempt >= 100) return std::unexpected(created.error());
  }
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::exchange(other.path_, std::string())) {}

ScratchFile::~ScratchFile() {
  // The result of RemoveFile is dropped, as a destructor cannot return it.
  if (!path_.empty()) RemoveFile(path_);
}
