// Sealing on Windows: data protection (crypt32) bound to the current user
// account, no prompt, with the fixed entropy.

// windows.h first: wincrypt.h needs its types.
#include <windows.h>

#include <wincrypt.h>

#include <memory>

#include "secret/secret_platform.h"
#include "util/windows_text.h"

namespace {

// Buffers that the system allocated are released with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) ::LocalFree(p);
  }
};
template <class T>
using LocalBuffer = std::unique_ptr<T, LocalFreeDeleter>;

DATA_BLOB newBlob(std::string_view bytes) {
  DATA_BLOB blob;
  blob.cbData = DWORD(bytes.size());
  blob.pbData = bytes.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

// The error of the last failed call: its code, and the system's message for it.
std::unexpected<Error> LastError() {
  DWORD code = ::GetLastError();
  return std::unexpected(Error{SystemMessage(code), int(code)});
}

bool FitsBlob(std::string_view bytes) { return bytes.size() <= MAXDWORD; }

// Copies an output blob's bytes and releases its buffer.
std::string TakeBytes(DATA_BLOB& out) {
  LocalBuffer<BYTE> owner(out.pbData);
  out.pbData = nullptr;
  if (owner == nullptr || out.cbData == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(owner.get()), out.cbData);
}

}  // namespace

Result<std::string> ProtectBytes(std::string_view plain, std::string_view entropy) {
  if (!FitsBlob(plain)) return Fail("heslo je prilis dlhe");
  DATA_BLOB in = newBlob(plain);
  DATA_BLOB extra = newBlob(entropy);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, 0, &out)) return LastError();
  return TakeBytes(out);
}

Result<std::string> UnprotectBytes(std::string_view sealed, std::string_view entropy) {
  if (!FitsBlob(sealed)) return Fail("zasifrovane data su prilis dlhe");
  DATA_BLOB in = newBlob(sealed);
  DATA_BLOB extra = newBlob(entropy);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, 0, &out)) return LastError();
  return TakeBytes(out);
}
