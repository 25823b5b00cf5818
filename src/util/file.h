#pragma once
// Whole-file reads and writes, a file per platform. Paths are UTF-8. Errors
// carry the system's code (errno; on Windows the system error code) and read
// "<path>: <system text>". Modes are POSIX permission bits; on Windows a file
// gets its folder's access rules instead and modes are not kept.

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

Result<std::string> ReadFile(const std::string& path);

// ReadFile for a file that must be an ordinary one (a pricelist, the names
// file): a FIFO, a device or a socket is refused at once, with the code EINVAL
// and "<path>: nie je obycajny subor", instead of waiting for a writer or
// reading without end. A folder fails with EISDIR.
Result<std::string> ReadRegularFile(const std::string& path);

// ReadRegularFile for a file that may be absent: an empty path or a missing
// file gives empty text and no error.
Result<std::string> ReadOptionalFile(const std::string& path);

// Writes `content` over the file at `path`, creating it with `mode` (less the
// umask) when missing; an existing file keeps its mode.
Status WriteFile(const std::string& path, std::string_view content, mode_t mode);

// Replaces the file at `path` by `content` whole: a new file
// "<temp_prefix><random decimal>.tmp" beside it, created exclusively, gets
// `mode` exactly, one write, a flush to stable storage, and is renamed over
// `path`; the temporary file is removed on every way out. Readers see the old
// content or the new one, never a part.
Status ReplaceFile(const std::string& path, std::string_view content, std::string_view temp_prefix, mode_t mode);

// Creates the folder `path` with its missing parents, each with `mode` (less
// the umask). An existing folder is fine; an existing file, or an empty path,
// is an error.
Status MakeFolders(const std::string& path, mode_t mode);

// The permission bits of the file at `path`, or `missing` when there is none.
mode_t ModeOfFile(const std::string& path, mode_t missing);

// `folder`/`name` in lexically normal form with "/" between the parts, as
// UTF-8 on every system ("data/../db" and "x.db" give "db/x.db").
std::string JoinPath(const std::string& folder, std::string_view name);

// The file `name` in the folder of the file `path` ("name" alone for a bare
// file name), as JoinPath gives it.
std::string SiblingPath(const std::string& path, std::string_view name);

// `path` with every symbolic link in it resolved, as an absolute UTF-8 path;
// `path` itself when it cannot be resolved (it does not exist, say).
std::string ResolvedPath(const std::string& path);

// Creates an empty file at `path`, failing with EEXIST when one is there;
// mode 0600 where the system has modes.
Status CreateNewFile(const std::string& path);

// Removes the file at `path`.
Status RemoveFile(const std::string& path);

// Which file an open descriptor refers to, so that a descriptor that a
// library may have closed meanwhile (its number then free for another file)
// is told apart from one still open on the same file.
struct OpenFileIdentity {
  uint64_t device = 0, file = 0;
  bool operator==(const OpenFileIdentity&) const = default;
};
// nullopt when `fd` is not open.
std::optional<OpenFileIdentity> IdentifyOpenFile(int fd);

// An empty file in the system's folder for temporary files, with a fresh name
// "<prefix><random decimal><suffix>", created exclusively and, where the
// system has modes, readable by its owner alone; removed by name when the
// owner goes.
class ScratchFile {
 public:
  static Result<ScratchFile> Create(std::string_view prefix, std::string_view suffix);
  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile();
  const std::string& path() const { return path_; }      // UTF-8
  const std::string& folder() const { return folder_; }  // UTF-8

 private:
  ScratchFile(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  std::string folder_, path_;
};

// `path` (UTF-8) as the system's path type, for the standard library's files.
std::filesystem::path NativePath(std::string_view path);
