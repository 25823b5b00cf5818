// The platform-neutral part of the protected form: prefix, base64, messages.

#include "secret/secret.h"

#include "secret/secret_platform.h"
#include "util/base64.h"

bool IsEncrypted(std::string_view value) { return value.starts_with(kSecretPrefix); }

Result<std::string> EncryptSecret(std::string_view plain) {
  // The same fixed entropy goes into every seal, so UnprotectBytes must be given the same entropy
  // to open it.
  auto sealed = ProtectBytes(plain, kDpapiEntropy);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kSecretPrefix) + EncodeBase64(*sealed);
}

Result<std::string> DecryptSecret(std::string_view value) {
  // A value without the prefix passes through as plain text, so a configuration may hold either
  // form.
  if (!IsEncrypted(value)) return std::string(value);
  auto sealed = DecodeBase64(value.substr(kSecretPrefix.size()));
  if (!sealed) return Fail("zasifrovane heslo ma chybny format (base64)");
  auto plain = UnprotectBytes(*sealed, kDpapiEntropy);
  if (!plain) {
    // The platform's error code is kept alongside the longer message.
    return Fail("heslo sa nepodarilo desifrovat (" + plain.error().message +
                    ") - zasifrovane bolo pod inym pouzivatelskym uctom alebo na inom pocitaci",
                plain.error().code);
  }
  return std::move(*plain);
}
