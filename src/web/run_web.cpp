// RunWeb: the server of the web interface, with HTTPS when configured and
// the plain HTTP listener that redirects to it.

#include <fmt/format.h>

#include <boost/asio/ssl/context.hpp>

#include "store/store.h"
#include "util/log.h"
#include "web/handlers.h"
#include "web/server.h"
#include "web/site_guard.h"
#include "web/tls.h"

namespace {

// Answers every request with a permanent redirect to the same path on the
// same host over HTTPS on `port`. The Host has passed the server's check.
Handler redirectToHttps(int port) {
  return [port](const Request& r, ResponseWriter& w) {
    std::string host = HostName(r.headers.Get("Host"));
    if (host.empty()) return SendError(w, 400, "Stránka je dostupná cez https:// na názve alebo adrese servera.");
    std::string location = "https://" + host + (port == 443 ? "" : fmt::format(":{}", port)) +
                           (r.target.starts_with('/') ? r.target : "/");
    w.header().Set("Location", location);
    // Under HTTP, 308 keeps the method and body on the redirected request.
    SendError(w, 308, "Stránka je na " + location);
  };
}

}  // namespace

Result<TlsContext> prepareTls(const WebSettings& settings) {
  // No certificate path means an empty context, so the server runs plain HTTP.
  if (settings.TlsCert.empty()) return TlsContext();
  auto tls = LoadTlsContext(settings.TlsCert, settings.TlsKey);
  // With self-signing enabled, a certificate that fails to load or has expired is made anew and
  // then loaded again.
  if (settings.TlsSelfSigned && (!tls || CertificateExpired(**tls))) {
    if (tls) Logf("HTTPS: certifikat {} vyprsal - vytvara sa novy", settings.TlsCert);
    if (auto made = MakeSelfSignedCertificate(settings.TlsCert, settings.TlsKey, settings.Machine); !made) {
      return std::unexpected(made.error());
    }
    Logf("HTTPS: vytvoreny certifikat {} s klucom {} pre tento pocitac", settings.TlsCert, settings.TlsKey);
    tls = LoadTlsContext(settings.TlsCert, settings.TlsKey);
  }
  // A load failure without self-signing, or after making a new certificate, stops startup.
  if (!tls) return std::unexpected(tls.error());
  Logf("HTTPS certifikat {}: {}", settings.TlsCert, CertificateFingerprint(**tls));
  // Without self-signing, an expired certificate is still served; it is only logged.
  if (CertificateExpired(**tls)) Logf("UPOZORNENIE: certifikat {} vyprsal - prehliadace ho odmietnu", settings.TlsCert);
  return *tls;
}

Status RunWeb(WebSettings settings, TlsContext tls, Store& store, const Rater& rater, ExtNameStore& names,
              const StavPripojenia& stav, const TrunkRating& rating, std::shared_ptr<DepartmentStore> departments) {
  // The host check accepts the configured hosts plus the machine's host name and fully qualified
  // name.
  std::vector<std::string> own_names = settings.AllowedHosts;
  own_names.push_back(settings.Machine.host_name);
  own_names.push_back(settings.Machine.fqdn);
  HostCheck hosts(std::move(own_names));
  auto ctx = std::make_shared<const WebContext>(
      WebContext{std::move(settings), store, rater, names, stav, &rating, std::move(departments)});

  // The scheme given to the policy follows whether TLS is set.
  ServerPolicy policy = webPolicy(hosts, tls ? "https" : "http");
  policy.tls = tls;
  auto server = HttpServer::Listen(ctx->settings.Listen,
                                   withNoStore(routeTable(webRoutes(ctx), ctx->settings.AdminPass)), {}, policy);
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<HttpServer> redirect;
  // The redirect listener exists only with TLS and a configured address. It points to the main
  // server's bound port, so binding port 0 still redirects correctly.
  if (tls && !ctx->settings.HttpRedirect.empty()) {
    auto listening = HttpServer::Listen(ctx->settings.HttpRedirect, withNoStore(redirectToHttps((*server)->port())), {},
                                        webPolicy(hosts, "http"));
    if (!listening) return std::unexpected(listening.error());
    redirect = std::move(*listening);
    // It serves on background threads while Run below blocks. It is destroyed when RunWeb returns.
    redirect->Start();
  }
  // Returns only when accepting on the main listener has failed for good.
  return (*server)->Run();
}
