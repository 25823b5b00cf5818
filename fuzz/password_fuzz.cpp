// The protected password of config.json: "dpapi:" and base64 of sealed
// bytes. Checked: the base64 reading against a plain decoder; what decodes
// is encoded back the same; the input as a plain password is sealed and
// opened again unchanged. The key file lives in a private folder.

#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "secret/secret.h"
#include "secret/secret_platform.h"
#include "util/base64.h"

namespace {

int Digit(char c) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Standard base64: line breaks dropped first, then whole groups of four, only
// the last of them ending in "=" or "==" after at least two digits.
std::optional<std::string> PlainDecode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t g = 0; g < clean.size(); g += 4) {
    std::string_view group = std::string_view(clean).substr(g, 4);
    size_t pad = group.ends_with("==") ? 2 : group.ends_with('=') ? 1 : 0;
    if (pad > 0 && g + 4 != clean.size()) return std::nullopt;
    uint32_t bits = 0;
    for (size_t i = 0; i < 4 - pad; ++i) {
      int d = Digit(group[i]);
      if (d < 0) return std::nullopt;
      bits |= uint32_t(d) << (18 - 6 * i);
    }
    out += char(bits >> 16);
    if (pad < 2) out += char(bits >> 8);
    if (pad < 1) out += char(bits);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietLog();
  ::setenv("XDG_CONFIG_HOME", FuzzFolder().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  auto decoded = DecodeBase64(text);
  auto plain = PlainDecode(text);
  FUZZ_CHECK(decoded.has_value() == plain.has_value(), decoded ? "decoded, the plain decoder refused" : "refused");
  if (decoded) {
    FUZZ_CHECK(*decoded == *plain, "decoded bytes differ from the plain decoder's");
    FUZZ_CHECK(DecodeBase64(EncodeBase64(*decoded)) == decoded, "encoded and decoded again, the bytes differ");
  }

  auto opened = DecryptSecret(std::string(kSecretPrefix) + std::string(text));
  if (opened) FUZZ_CHECK(decoded.has_value(), "opened a value that is no base64");
  if (!opened) FUZZ_CHECK(!opened.error().message.empty(), "an error without text");

  auto sealed = EncryptSecret(text);
  FUZZ_CHECK(sealed.has_value(), sealed.error().message);
  FUZZ_CHECK(IsEncrypted(*sealed), *sealed);
  auto back = DecryptSecret(*sealed);
  FUZZ_CHECK(back.has_value(), back.error().message);
  FUZZ_CHECK(*back == text, "sealed and opened again, the password differs");
  return 0;
}
