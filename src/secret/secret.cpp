// The platform-neutral part of the protected form: prefix, base64, messages.
// Kept free of libraries other than the standard one so that it builds
// unchanged with the Windows cross compiler, which has no libsodium.

#include "secret/secret.h"

#include <cstdint>

#include "secret/secret_platform.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Hand-written rather than libsodium's sodium_base642bin: that one treats a
// NUL byte as one of the characters to skip and refuses leftover bits, and
// this file must also build where libsodium is not available.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int digits = 0;   // alphabet characters in the current quantum
  int padding = 0;  // "=" seen so far; once one is seen only "=" may follow
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (digits < 2 || digits + padding == 4) return std::nullopt;
      ++padding;
      continue;
    }
    int value = alphabetValue(c);
    if (value < 0 || padding > 0) return std::nullopt;
    group = group << 6 | uint32_t(value);
    if (++digits == 4) {
      out += char(group >> 16);
      out += char(group >> 8);
      out += char(group);
      group = 0;
      digits = 0;
    }
  }
  if (digits == 0) return out;
  if (digits + padding != 4) return std::nullopt;
  if (digits == 2) {
    out += char(group >> 4);
  } else {
    out += char(group >> 10);
    out += char(group >> 2);
  }
  return out;
}

bool IsEncrypted(std::string_view value) { return value.starts_with(kSecretPrefix); }

Result<std::string> EncryptSecret(std::string_view plain) {
  auto sealed = protectBytes(plain, kDpapiEntropy);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kSecretPrefix) + encodeBase64(*sealed);
}

Result<std::string> DecryptSecret(std::string_view value) {
  if (!IsEncrypted(value)) return std::string(value);
  auto sealed = decodeBase64(value.substr(kSecretPrefix.size()));
  if (!sealed) return Fail("zasifrovane heslo ma chybny format (base64)");
  auto plain = unprotectBytes(*sealed, kDpapiEntropy);
  if (!plain) {
    return Fail("heslo sa nepodarilo desifrovat (" + plain.error().message +
                    ") - zasifrovane bolo pod inym pouzivatelskym uctom alebo na inom pocitaci",
                plain.error().code);
  }
  return std::move(*plain);
}
