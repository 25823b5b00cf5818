// Files on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "util/file.h"
#include "util/posix_fd.h"

namespace {

// Reads `fd` to its end.
Result<std::string> ReadAll(const FileDescriptor& fd, const std::string& path) {
  std::string content;
  char buffer[65536];
  // Reads in 64 KiB chunks until read returns 0, retrying a read interrupted by a signal (EINTR).
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(path, errno);
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SystemError(path, errno);
  return ReadAll(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // Opening a FIFO for reading would wait for a writer; on an ordinary file
  // O_NONBLOCK changes nothing.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SystemError(path, errno);
  // The type is checked on the descriptor already open, so the file checked is the very one read.
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return SystemError(path, errno);
  // A folder can be opened read-only, so it is refused here with EISDIR.
  if (S_ISDIR(info.st_mode)) return SystemError(path, EISDIR);
  // A FIFO, device or socket is refused before any read could block or run without end.
  if (!S_ISREG(info.st_mode)) return Fail(fmt::format("{}: nie je obycajny subor", path), EINVAL);
  return ReadAll(fd, path);
}

namespace {

// An open temporary file, closed and removed by name when this goes out of
// scope unless it has been renamed.
class TempFile {
 public:
  // Takes ownership of `fd`; the FileDescriptor member closes it.
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // The descriptor is closed before the unlink; an empty path means RenameTo succeeded, and the
  // renamed file is left alone.
  ~TempFile() {
    fd_.Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Closes the descriptor; returns errno of a failed close, else 0.
  int Close() { return fd_.Close(); }
  // Renames the closed file over `target`; afterwards it is no longer ours.
  Status RenameTo(const std::string& target) {
    // On failure path_ stays set, so the destructor still removes the temporary file.
    if (::rename(path_.c_str(), target.c_str()) != 0) return SystemError(target, errno);
    path_.clear();
    return {};
  }

 private:
  std::string path_;
  FileDescriptor fd_;
};

// Creates "<prefix><random decimal>.tmp" in `dir` exclusively, trying another
// number while the name is taken.
Result<std::unique_ptr<TempFile>> CreateTemp(const std::filesystem::path& dir, std::string_view prefix) {
  std::random_device seed;
  // One Mersenne Twister seeded from random_device supplies a fresh 32-bit number for each
  // attempt.
  std::mt19937 random(seed());
  for (int attempt = 0;; ++attempt) {
    std::string path = (dir / fmt::format("{}{}.tmp", prefix, random())).string();
    // O_EXCL fails when the name exists, so a file made by anyone else is never taken over.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<TempFile>(std::move(path), fd);
    // Gives up on any error but EEXIST, or after 10001 attempts.
    if (errno != EEXIST || attempt >= 10000) return SystemError(path, errno);
  }
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view content, std::string_view temp_prefix, mode_t mode) {
  // The temporary file goes into the target's own folder so that rename stays within one file
  // system; a bare file name has an empty parent, hence ".".
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  auto temp = CreateTemp(dir, temp_prefix);
  if (!temp) return std::unexpected(temp.error());
  TempFile& file = **temp;
  // fchmod sets `mode` exactly, free of the umask that applied to open's 0600.
  if (::fchmod(file.fd(), mode) != 0) return SystemError(file.path(), errno);
  if (int err = WriteAll(file.fd(), content); err != 0) return SystemError(file.path(), err);
  // The data reaches stable storage before the rename makes it visible under `path`.
  if (::fsync(file.fd()) != 0) return SystemError(file.path(), errno);
  // A close error can report a failed delayed write, so it fails the replacement; every early
  // return leaves the removal to TempFile's destructor.
  if (int err = file.Close(); err != 0) return SystemError(file.path(), err);
  return file.RenameTo(path);
}

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_TRUNC overwrites in place; `mode` applies, less the umask, only when the file is created.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return SystemError(path, errno);
  if (int err = WriteAll(fd.get(), content); err != 0) return SystemError(path, err);
  // Close is checked because it can report a failed write.
  if (int err = fd.Close(); err != 0) return SystemError(path, err);
  return {};
}

Status MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return SystemError(path, ENOENT);
  struct stat info;
  // An existing path ends the recursion: a folder is success, anything else fails with ENOTDIR.
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? Status{} : SystemError(path, ENOTDIR);
  // Trailing slashes are skipped before the parent is found: "a/b/" gives parent "a"; for "/x" the
  // slash sits at 0, so the root is not made.
  size_t last = path.find_last_not_of('/');
  size_t slash = last == std::string::npos ? std::string::npos : path.rfind('/', last);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeFolders(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before stat can change it; when a concurrent creator made the folder
    // meanwhile, the failed mkdir is not an error.
    int err = errno;
    // Made by someone else meanwhile.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return SystemError(path, err);
  }
  return {};
}

mode_t ModeOfFile(const std::string& path, mode_t missing) {
  struct stat info;
  // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type bits.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : missing;
}

Status CreateNewFile(const std::string& path) {
  // An existing name fails with EEXIST, the code ScratchFile::Create retries on.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return SystemError(path, errno);
  if (int err = fd.Close(); err != 0) return SystemError(path, err);
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError(path, errno);
  return {};
}

std::optional<OpenFileIdentity> IdentifyOpenFile(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::nullopt;
  // Device and inode identify the file itself, so a descriptor number reused for another file
  // compares unequal.
  return OpenFileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}
