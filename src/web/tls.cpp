/*
 * Loads a PEM certificate, the chain after it and a key into a Boost.Asio TLS server context,
 * reports the loaded certificate's SHA-256 fingerprint and whether it has expired, and makes and
 * writes a self-signed P-256 pair. OpenSSL objects are held in unique_ptrs whose deleter calls the
 * matching free function, so each early return releases them. OpenSSL failures become text through
 * OpenSslReason, which takes the first queued error and empties the queue. The self-signed
 * certificate's subject alternative names come from AltNames, and both files are written only
 * after key and certificate are encoded in memory.
 */
#include "web/tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <optional>

#include <boost/asio/ssl/context.hpp>

// On Windows OpenSSL's headers bring in <windows.h>, whose ReplaceFile macro
// would rename util/file.h's function.
#undef ReplaceFile

#include "util/file.h"

namespace {

// The free function is a template parameter, so the deleter is stateless and each unique_ptr alias
// stays the size of a plain pointer.
template <class T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using BigNumber = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;

constexpr int kValidDays = 3650;

// The reason of OpenSSL's first error, and the queue cleared.
std::string OpenSslReason() {
  // The oldest queued error usually names the cause; later ones tend to describe its consequences.
  // When OpenSSL has no text for the code, the fallback names the number instead.
  unsigned long code = ERR_peek_error();
  const char* reason = ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : fmt::format("chyba OpenSSL {}", code);
}

// What `write` puts into a memory BIO; nullopt when it fails.
template <class Write>
std::optional<std::string> Pem(Write write) {
  // The memory BIO grows as it is written; BIO_get_mem_data points into its buffer, which is
  // copied out before the BIO is freed.
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return std::nullopt;
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// The subject alternative names: DNS names, then addresses (those with a zone
// cannot be named in a certificate).
std::string AltNames(const MachineNames& machine) {
  std::string names;
  // Empty values and values with ',' or '%' are skipped: a comma would split the comma-separated
  // list, and '%' marks an IPv6 zone. The comma-wrapped search matches whole entries only, so with
  // names "DNS:pc.lan" adding "DNS:pc" is kept, while a second "DNS:pc" finds ",DNS:pc," and is
  // dropped.
  auto add = [&](std::string_view kind, const std::string& value) {
    std::string entry = fmt::format("{}:{}", kind, value);
    if (value.empty() || value.find_first_of(",%") != std::string::npos) return;
    if (("," + names + ",").find("," + entry + ",") != std::string::npos) return;
    if (!names.empty()) names += ',';
    names += entry;
  };
  // The host name may be empty or equal to the fully qualified name; add drops both cases.
  add("DNS", machine.host_name);
  add("DNS", machine.fqdn);
  add("DNS", "localhost");
  for (const std::string& address : machine.addresses) add("IP", address);
  return names;
}

Status AddExtension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  // The value uses OpenSSL's configuration syntax, e.g. "critical,CA:FALSE"; -1 appends the
  // extension after the existing ones.
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) return Fail(fmt::format("{}: {}", value, OpenSslReason()));
  return {};
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> LoadTlsContext(const std::string& cert_file,
                                                                  const std::string& key_file) {
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tls->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::single_dh_use);
  // Clears errors queued earlier on this thread so that OpenSslReason reports this load's first
  // error, not an older one.
  ERR_clear_error();
  // Read here, not by OpenSSL, so that a path is a path on every system;
  // OpenSSL's reason is its first error, the one that says what is wrong.
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem)
    return Fail(fmt::format("certifikat {} sa nepodarilo nacitat: {}", cert_file, cert_pem.error().message));
  // The BIO reads cert_pem's buffer in place; cert_pem is declared first, so it outlives cert_bio.
  Bio cert_bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  // The context takes its own reference to the certificate, so freeing `cert` at return leaves the
  // context's copy in place.
  Certificate cert(PEM_read_bio_X509_AUX(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
    return Fail(fmt::format("certifikat {} sa nepodarilo nacitat: {}", cert_file, OpenSslReason()));
  }
  // The chain of authorities that may follow it.
  while (Certificate next{PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add1_chain_cert(ctx, next.get()) != 1) {
      return Fail(fmt::format("certifikat {} sa nepodarilo nacitat: {}", cert_file, OpenSslReason()));
    }
  }
  // The read that ends the chain loop fails at the end of the file and leaves an error queued; it
  // is not a failure.
  ERR_clear_error();  // the end of the file
  auto key_pem = ReadFile(key_file);
  if (!key_pem) return Fail(fmt::format("kluc {} sa nepodarilo nacitat: {}", key_file, key_pem.error().message));
  Bio key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(fmt::format("kluc {} sa nepodarilo nacitat: {}", key_file, OpenSslReason()));
  // This is reached for either a key the context rejects or one that does not match the
  // certificate; OpenSSL's reason is dropped and the message names both files.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(fmt::format("kluc {} nepatri k certifikatu {}", key_file, cert_file));
  }
  return tls;
}

std::string CertificateFingerprint(boost::asio::ssl::context& tls) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256, `size` is set to 32, giving 32 hex pairs.
  X509_digest(SSL_CTX_get0_certificate(tls.native_handle()), EVP_sha256(), digest, &size);
  std::string text = "sha256 Fingerprint=";
  // Each byte becomes two uppercase hex digits, with a colon before every byte but the first:
  // bytes 0xAB, 0x0C give "AB:0C".
  for (unsigned int i = 0; i < size; ++i) text += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
  return text;
}

bool CertificateExpired(boost::asio::ssl::context& tls) {
  // A negative result means notAfter lies before the current time.
  return X509_cmp_current_time(X509_get0_notAfter(SSL_CTX_get0_certificate(tls.native_handle()))) < 0;
}

Status MakeSelfSignedCertificate(const std::string& cert_file, const std::string& key_file,
                                 const MachineNames& machine) {
  auto fail = [](std::string_view step) {
    return Fail(fmt::format("certifikat sa nepodarilo vytvorit: {}: {}", step, OpenSslReason()));
  };
  // A named-curve P-256 key; EVP_EC_gen returns null on failure.
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail("kluc");
  Certificate cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return fail("certifikat");
  // The bytes are read big-endian, so clearing the first byte's top bit keeps the serial positive.
  serial[0] &= 0x7f;  // a positive number
  BigNumber number(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string common_name = machine.host_name.empty() ? "localhost" : machine.host_name;
  // Version 2 is X.509 v3, which the extensions below need. notBefore is a day back, so a client
  // whose clock runs somewhat behind still accepts it. Issuer equals subject, as the certificate
  // signs itself.
  if (!number || !X509_set_version(cert.get(), 2) ||
      !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 60 * 60) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) ||
      !X509_set_pubkey(cert.get(), key.get()) ||
      !X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kalvion"), -1, -1,
                                  0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name)) {
    return fail("certifikat");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both the certificate itself; "hash" for the subject key identifier is
  // computed from the public key set above.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Trusted as it is (no authority signs it), it serves as the server's own
  // certificate only.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_subject_key_identifier, std::string("hash")},
                            std::pair{NID_subject_alt_name, AltNames(machine)}}) {
    // The message from AddExtension names the extension value that failed.
    if (auto added = AddExtension(cert.get(), ctx, nid, value); !added) {
      return Fail("certifikat sa nepodarilo vytvorit: " + added.error().message);
    }
  }
  // Signing comes last, because the signature covers the extensions and adding one afterwards
  // would invalidate it.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return fail("podpis");
  auto key_pem = Pem(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  auto cert_pem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; });
  if (!key_pem || !cert_pem) return fail("PEM");
  // The key goes first, readable only by its owner (0600), then the certificate (0644).
  if (auto st = ReplaceFile(key_file, *key_pem, ".kalvion-key-", 0600); !st) return st;
  return ReplaceFile(cert_file, *cert_pem, ".kalvion-cert-", 0644);
}
