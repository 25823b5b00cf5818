// Sealing off Windows: a random key kept in the user's configuration folder
// ($XDG_CONFIG_HOME/kalvion/secret.key, else ~/.config/kalvion/secret.key),
// made on first protect, readable by the account alone, and
// XChaCha20-Poly1305 with the entropy as associated data. Sealed bytes are
// the nonce followed by the ciphertext with its tag. Like Windows data
// protection this binds a value to the account (to its key file), not to the
// configuration file that holds it.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "secret/secret_platform.h"
#include "util/file.h"
#include "util/posix_fd.h"

namespace {

constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Wiped when it goes out of scope.
struct SecretKey {
  unsigned char bytes[kKeySize];
  ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
};

Status InitSodium() {
  if (sodium_init() < 0) return Fail("kniznicu libsodium sa nepodarilo inicializovat");
  return {};
}

// $XDG_CONFIG_HOME/kalvion when that is an absolute path, else
// $HOME/.config/kalvion.
Result<std::string> KeyFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kalvion";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/kalvion";
  return Fail("priecinok konfiguracie pouzivatela nie je znamy (nie je nastavene HOME)");
}

Status ReadKey(const std::string& path, SecretKey& key) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError("kluc " + path, errno);
  // One byte more than a key, to tell a longer file from a key.
  unsigned char buffer[kKeySize + 1];
  size_t have = 0;
  int err = 0;
  while (have < sizeof buffer) {
    ssize_t n = ::read(fd.get(), buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    have += size_t(n);
  }
  if (err == 0 && have == kKeySize) std::memcpy(key.bytes, buffer, kKeySize);
  sodium_memzero(buffer, sizeof buffer);
  if (err != 0) return SystemError("kluc " + path, err);
  if (have != kKeySize) return Fail("kluc " + path + " ma chybnu dlzku");
  return {};
}

// Writes a new random key to `path`, created exclusively with mode 0600; a
// key that another process made meanwhile is kept. A half-written key is
// removed so that the next attempt starts afresh.
Status CreateKey(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {};
    return SystemError("kluc " + path, errno);
  }
  SecretKey key;
  randombytes_buf(key.bytes, sizeof key.bytes);
  int err = WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(key.bytes), kKeySize));
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (int closed = fd.Close(); closed != 0 && err == 0) err = closed;
  if (err != 0) {
    ::unlink(path.c_str());
    return SystemError("kluc " + path, err);
  }
  return {};
}

}  // namespace

Result<std::string> ProtectBytes(std::string_view plain, std::string_view entropy) {
  if (auto ok = InitSodium(); !ok) return std::unexpected(ok.error());
  auto folder = KeyFolder();
  if (!folder) return std::unexpected(folder.error());
  std::string path = *folder + "/secret.key";
  if (auto ok = MakeFolders(*folder, 0700); !ok) return std::unexpected(ok.error());
  if (auto ok = CreateKey(path); !ok) return std::unexpected(ok.error());
  SecretKey key;
  if (auto ok = ReadKey(path, key); !ok) return std::unexpected(ok.error());

  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, kNonceSize);
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kNonceSize, &sealed_size, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size(), nullptr, out, key.bytes);
  sealed.resize(kNonceSize + sealed_size);
  return sealed;
}

Result<std::string> UnprotectBytes(std::string_view sealed, std::string_view entropy) {
  if (auto ok = InitSodium(); !ok) return std::unexpected(ok.error());
  if (sealed.size() < kNonceSize + kTagSize) return Fail("zasifrovane data su prilis kratke");
  auto folder = KeyFolder();
  if (!folder) return std::unexpected(folder.error());
  SecretKey key;
  if (auto ok = ReadKey(*folder + "/secret.key", key); !ok) return std::unexpected(ok.error());

  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kNonceSize - kTagSize, '\0');
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
                                                 in + kNonceSize, sealed.size() - kNonceSize,
                                                 reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size(),
                                                 in, key.bytes) != 0) {
    return Fail("overenie zlyhalo: iny kluc alebo poskodene data");
  }
  plain.resize(plain_size);
  return plain;
}
