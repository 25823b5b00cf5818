// Files on Windows, through the wide API so that any UTF-8 path works.
// System errors are reported as the matching errno value with the text the C
// library on Linux gives it, so that callers test one set of codes and the
// messages read alike on both systems; an error without a match keeps the
// system's own text, with EIO.

#include <io.h>
#include <windows.h>
// The system's ReplaceFile is a macro for ReplaceFileW; this file defines ours.
#undef ReplaceFile

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "util/file.h"
#include "util/windows_text.h"

namespace {

struct KnownError {
  DWORD system;
  int errno_value;
  const char* text;
};

constexpr KnownError kKnownErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, ENOENT, "No such file or directory"},
    {ERROR_INVALID_DRIVE, ENOENT, "No such file or directory"},
    {ERROR_BAD_NETPATH, ENOENT, "No such file or directory"},
    {ERROR_INVALID_NAME, ENOENT, "No such file or directory"},
    {ERROR_ACCESS_DENIED, EACCES, "Permission denied"},
    {ERROR_SHARING_VIOLATION, EACCES, "Permission denied"},
    {ERROR_LOCK_VIOLATION, EACCES, "Permission denied"},
    {ERROR_FILE_EXISTS, EEXIST, "File exists"},
    {ERROR_ALREADY_EXISTS, EEXIST, "File exists"},
    {ERROR_DIRECTORY, ENOTDIR, "Not a directory"},
    {ERROR_DISK_FULL, ENOSPC, "No space left on device"},
    {ERROR_HANDLE_DISK_FULL, ENOSPC, "No space left on device"},
    {ERROR_WRITE_PROTECT, EROFS, "Read-only file system"},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG, "File name too long"},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY, "Directory not empty"},
};

std::unexpected<Error> ErrnoError(const std::string& path, int errno_value, const char* text) {
  return std::unexpected(Error{fmt::format("{}: {}", path, text), errno_value});
}

struct SystemText {
  int errno_value;
  std::string text;
};

SystemText Describe(DWORD code) {
  for (const KnownError& known : kKnownErrors) {
    if (known.system == code) return {known.errno_value, known.text};
  }
  return {EIO, SystemMessage(code)};
}

std::unexpected<Error> SystemError(const std::string& path, DWORD code) {
  SystemText said = Describe(code);
  return ErrnoError(path, said.errno_value, said.text.c_str());
}

std::unexpected<Error> LastError(const std::string& path) { return SystemError(path, ::GetLastError()); }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes now; false when closing failed (GetLastError tells why).
  bool Close() {
    if (!valid()) return true;
    bool ok = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

HANDLE Open(const std::string& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(WideFromUtf8(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Status WriteAll(const Handle& file, const std::string& path, std::string_view content) {
  while (!content.empty()) {
    DWORD chunk = content.size() > (1u << 30) ? (1u << 30) : DWORD(content.size());
    DWORD written = 0;
    if (!::WriteFile(file.get(), content.data(), chunk, &written, nullptr)) return LastError(path);
    content.remove_prefix(written);
  }
  return {};
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The folder part of `path` ("." when there is none).
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Renames `from` over `to`; false with the system's error. A handle open on
// `to` or `from` (a reader without FILE_SHARE_DELETE, a virus scanner or an
// indexer; under Wine any handle on the file, FILE_SHARE_DELETE or not)
// refuses the rename for a moment: retried for about two seconds.
bool MoveOver(const std::wstring& from, const std::wstring& to) {
  constexpr DWORD kPatienceMs = 2000;
  DWORD waited = 0;
  for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 100)) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD code = ::GetLastError();
    if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || waited >= kPatienceMs) {
      ::SetLastError(code);
      return false;
    }
    ::Sleep(pause);
    waited += pause;
  }
}

}  // namespace

namespace {

// Opens `path` for reading; a folder fails as on POSIX systems.
Result<std::unique_ptr<Handle>> OpenForReading(const std::string& path) {
  auto file = std::make_unique<Handle>(Open(path, GENERIC_READ, OPEN_EXISTING));
  if (file->valid()) return file;
  DWORD code = ::GetLastError();
  DWORD attributes = ::GetFileAttributesW(WideFromUtf8(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return ErrnoError(path, EISDIR, "Is a directory");
  }
  return SystemError(path, code);
}

Result<std::string> ReadAll(const Handle& file, const std::string& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return LastError(path);
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto file = OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  return ReadAll(**file, path);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  auto file = OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  // A pipe, a console or a device would block or never end.
  if (::GetFileType((*file)->get()) != FILE_TYPE_DISK) {
    return Fail(fmt::format("{}: nie je obycajny subor", path), EINVAL);
  }
  return ReadAll(**file, path);
}

Status WriteFile(const std::string& path, std::string_view content, mode_t) {
  Handle file(Open(path, GENERIC_WRITE, CREATE_ALWAYS));
  if (!file.valid()) return LastError(path);
  if (auto st = WriteAll(file, path, content); !st) return st;
  if (!file.Close()) return LastError(path);
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view content, std::string_view temp_prefix, mode_t) {
  std::string folder = FolderOf(path);
  std::random_device seed;
  std::mt19937 random(seed());
  std::string temp;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; created == INVALID_HANDLE_VALUE; ++attempt) {
    temp = fmt::format("{}\\{}{}.tmp", folder, temp_prefix, random());
    created = Open(temp, GENERIC_WRITE, CREATE_NEW);
    if (created == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 10000) {
        return SystemError(temp, code);
      }
    }
  }
  Handle file(created);
  // Removed on every way out unless renamed.
  struct Remover {
    std::wstring path;
    ~Remover() {
      if (!path.empty()) ::DeleteFileW(path.c_str());
    }
  } remover{WideFromUtf8(temp)};
  if (auto st = WriteAll(file, temp, content); !st) return st;
  if (!::FlushFileBuffers(file.get())) return LastError(temp);
  if (!file.Close()) return LastError(temp);
  if (!MoveOver(remover.path, WideFromUtf8(path))) {
    SystemText said = Describe(::GetLastError());
    return std::unexpected(
        Error{fmt::format("{}: nahradenie suborom {} zlyhalo: {}", path, temp, said.text), said.errno_value});
  }
  remover.path.clear();
  return {};
}

Status MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return ErrnoError(path, ENOENT, "No such file or directory");
  std::wstring wide = WideFromUtf8(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return ErrnoError(path, ENOTDIR, "Not a directory");
  }
  size_t last = path.find_last_not_of("/\\");
  size_t slash = last == std::string::npos ? std::string::npos : path.find_last_of("/\\", last);
  // A parent of "C:" or of "\\server\share" is not made.
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':') && !IsSeparator(path[slash - 1])) {
    if (auto parent = MakeFolders(path.substr(0, slash), mode); !parent) return parent;
  }
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    attributes = ::GetFileAttributesW(wide.c_str());
    // Made by someone else meanwhile.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return SystemError(path, code);
  }
  return {};
}

mode_t ModeOfFile(const std::string&, mode_t missing) { return missing; }

Status CreateNewFile(const std::string& path) {
  Handle file(Open(path, GENERIC_WRITE, CREATE_NEW));
  if (!file.valid()) return LastError(path);
  if (!file.Close()) return LastError(path);
  return {};
}

Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(WideFromUtf8(path).c_str())) return LastError(path);
  return {};
}

std::optional<OpenFileIdentity> IdentifyOpenFile(int fd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return OpenFileIdentity{info.dwVolumeSerialNumber,
                          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
