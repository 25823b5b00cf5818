// Validation, ordering and the atomic write of the names file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <unordered_set>

#include <fmt/format.h>

#include "extnames/extnames.h"
#include "extnames/header_word.h"
#include "util/csv.h"
#include "util/json_text.h"
#include "util/quote.h"

namespace {

constexpr size_t kMaxExtBytes = 32;

constexpr std::string_view kFileHeader =
    "# Kalvion - mená ku klapkám\n"
    "# Formát: klapka;meno    (oddeľovač bodkočiarka, riadky s # sú komentáre)\n"
    "# Meno sa zobrazí v prehľade hovorov, v rozúčtovaní aj v exporte do Excelu.\n"
    "# Súbor sa dá upraviť aj vo web rozhraní - záložka \"Klapky\".\n"
    "# Klapky bez mena zostávajú v súbore ako pripomienka, že meno chýba.\n"
    "klapka;meno\n";

// Characters that would break a record of the file, which is written unquoted.
bool hasForbidden(std::string_view text) {
  return text.find_first_of(";\r\n\"") != std::string_view::npos;
}

// Code points; a byte that is not valid UTF-8 counts as one.
size_t codePoints(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(std::max<size_t>(1, Utf8SequenceLength(text)));
    ++count;
  }
  return count;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::unexpected<Error> SystemError(const std::string& path, int err) {
  return std::unexpected(Error{fmt::format("{}: {}", path, std::strerror(err)), err});
}

// An open temporary file, closed and removed by name when this goes out of
// scope unless it has been renamed.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Closes the descriptor; returns errno of a failed close, else 0.
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  // Renames the closed file over `target`; afterwards it is no longer ours.
  Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return SystemError(target, errno);
    path_.clear();
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

// Creates ".klapky-<random decimal>.tmp" in `dir` exclusively, mode 0600,
// trying another number while the name is taken.
Result<std::unique_ptr<TempFile>> CreateTemp(const std::filesystem::path& dir) {
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0;; ++attempt) {
    std::string path = (dir / fmt::format(".klapky-{}.tmp", random())).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<TempFile>(std::move(path), fd);
    if (errno != EEXIST || attempt >= 10000) return SystemError(path, errno);
  }
}

Status WriteAll(int fd, const std::string& path, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(path, errno);
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

bool extLess(std::string_view a, std::string_view b) {
  bool a_digits = isDigits(a);
  bool b_digits = isDigits(b);
  if (a_digits && b_digits && a.size() != b.size()) return a.size() < b.size();
  if (a_digits != b_digits) return a_digits;
  return a < b;
}

Result<NormalizedExtNames> normalizeExtNameRows(const std::vector<ExtNameRow>& rows) {
  NormalizedExtNames out;
  std::unordered_set<std::string_view> seen;
  for (const ExtNameRow& row : rows) {
    std::string_view ext = TrimSpace(row.Ext);
    std::string_view name = TrimSpace(row.Name);
    if (ext.empty()) continue;
    // A leading "#" or the header word would be skipped when the file is read
    // again: refused so that nothing reported as saved is lost.
    if (ext.size() > kMaxExtBytes || hasForbidden(ext) || ext.starts_with('#') || isHeaderExt(ext)) {
      return Fail(fmt::format("neplatná klapka {}", Quote(ext)));
    }
    if (hasForbidden(name)) {
      return Fail(fmt::format(
          "meno klapky {} nesmie obsahovať bodkočiarku, úvodzovky ani zalomenie riadka", ext));
    }
    if (codePoints(name) > maxExtNameLen) {
      return Fail(fmt::format("meno klapky {} je dlhšie ako {} znakov", ext, maxExtNameLen));
    }
    if (!seen.insert(ext).second) return Fail(fmt::format("klapka {} je v zozname dvakrát", ext));
    out.rows.push_back({std::string(ext), std::string(name)});
    out.names.Set(std::string(ext), std::string(name));
  }
  std::sort(out.rows.begin(), out.rows.end(),
            [](const ExtNameRow& a, const ExtNameRow& b) { return extLess(a.Ext, b.Ext); });
  return out;
}

Status SaveExtNames(const std::string& path, const std::vector<ExtNameRow>& rows) {
  std::string content(kFileHeader);
  for (const ExtNameRow& row : rows) {
    content += row.Ext;
    content += ';';
    content += row.Name;
    content += '\n';
  }

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  auto temp = CreateTemp(dir);
  if (!temp) return std::unexpected(temp.error());
  TempFile& file = **temp;
  if (auto st = WriteAll(file.fd(), file.path(), content); !st) return st;
  if (::fsync(file.fd()) != 0) return SystemError(file.path(), errno);
  if (int err = file.Close(); err != 0) return SystemError(file.path(), err);
  return file.RenameTo(path);
}
