// Windows data protection through the secret unit, built with MinGW-w64 and
// run under Wine by run_secret_roundtrip.sh. Prints one line per failed
// check; the exit status is the number of failures.

#include <cstdio>
#include <string>

#include "secret/secret.h"
#include "secret/secret_platform.h"
#include "util/base64.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

void roundTrip(const std::string& plain) {
  auto sealed = EncryptSecret(plain);
  if (!sealed) return check(false, "EncryptSecret(" + plain + "): " + sealed.error().message);
  check(IsEncrypted(*sealed), "protected form begins with the prefix: " + *sealed);
  check(sealed->find('\n') == std::string::npos, "no line breaks in " + *sealed);
  auto opened = DecryptSecret(*sealed);
  if (!opened) return check(false, "DecryptSecret(" + *sealed + "): " + opened.error().message);
  check(*opened == plain, "round trip of " + plain + " gave " + *opened);
}

void refused(const std::string& name, const std::string& value) {
  auto got = DecryptSecret(value);
  if (got) return check(false, name + ": opened as " + *got);
  const std::string& message = got.error().message;
  const std::string head = "heslo sa nepodarilo desifrovat (";
  const std::string tail = ") - zasifrovane bolo pod inym pouzivatelskym uctom alebo na inom pocitaci";
  bool framed = message.size() > head.size() + tail.size() && message.starts_with(head) && message.ends_with(tail);
  check(framed, name + ": " + message);
  check(got.error().code != 0, name + ": the system's code is kept");
  std::printf("%s: %s\n", name.c_str(), message.c_str());
}

}  // namespace

int main() {
  roundTrip("tajne heslo");
  roundTrip(" medzery na krajoch ");
  roundTrip("Žltý kôň úpel ďábelské ódy");
  roundTrip("dpapi:AQID");

  auto sealed = EncryptSecret("tajne heslo");
  auto bytes = sealed ? DecodeBase64(sealed->substr(kSecretPrefix.size())) : std::nullopt;
  check(bytes.has_value(), "protected form decodes");
  if (bytes) {
    // Some header bytes of a protected blob are not checked; its closing
    // bytes (the signature) always are.
    std::string damaged = *bytes;
    damaged.back() ^= 0x01;
    refused("damaged bytes", std::string(kSecretPrefix) + EncodeBase64(damaged));
    refused("cut short", std::string(kSecretPrefix) + EncodeBase64(bytes->substr(0, bytes->size() - 1)));
  }
  std::string other_entropy(kDpapiEntropy);
  other_entropy[0] ^= 0x01;
  auto other = ProtectBytes("tajne heslo", other_entropy);
  check(other.has_value(), "protect with another entropy");
  if (other) {
    auto back = UnprotectBytes(*other, other_entropy);
    check(back && *back == "tajne heslo", "unprotect with the same other entropy");
    refused("another entropy", std::string(kSecretPrefix) + EncodeBase64(*other));
  }
  refused("nothing after the prefix", std::string(kSecretPrefix));

  std::printf("%s: %d failed\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures;
}
