#pragma once
// The certificate and key of HTTPS (internal to the web unit): loading a
// given pair, and a self-signed pair made for this machine.

#include <memory>
#include <string>

#include "util/error.h"
#include "util/machine.h"

namespace boost::asio::ssl {
class context;
}

// A server's TLS context (TLS 1.2 and later) with the certificate of
// `cert_file` (PEM, the chain may follow it) and the key of `key_file` (PEM).
// Errors name the file: "certifikat <file> sa nepodarilo nacitat: <reason>",
// "kluc <file> ...", also when the key is not the certificate's.
Result<std::shared_ptr<boost::asio::ssl::context>> LoadTlsContext(const std::string& cert_file,
                                                                  const std::string& key_file);

// The SHA-256 fingerprint of the context's certificate as
// "openssl x509 -fingerprint -sha256 -noout" prints it:
// "sha256 Fingerprint=AB:CD:...".
std::string CertificateFingerprint(boost::asio::ssl::context& tls);

// Whether the context's certificate has expired.
bool CertificateExpired(boost::asio::ssl::context& tls);

// Writes a new P-256 key to `key_file` (mode 0600) and a self-signed
// certificate for it to `cert_file`, valid for ten years from yesterday, for
// the host name, its fully qualified name, "localhost" and every address of
// `machine`; each file replaced whole.
Status MakeSelfSignedCertificate(const std::string& cert_file, const std::string& key_file,
                                 const MachineNames& machine);
