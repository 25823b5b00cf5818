#include "web/routes.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "util/base64.h"
#include "util/fold.h"
#include "web/static_page.h"

namespace {

// The password of the request's Basic credentials, or nullopt when the
// "Authorization" header is missing or malformed.
std::optional<std::string> BasicPassword(const Request& r) {
  constexpr std::string_view kScheme = "basic ";
  std::string_view auth = r.headers.Get("Authorization");
  if (!EqualFoldAscii(auth.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  auto decoded = DecodeBase64(auth.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// Equal-length texts compared in time that does not depend on where they
// differ. Hand-written: libsodium's sodium_memcmp is not in the Windows build.
bool EqualInSteadyTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

Handler withPassword(const std::string& admin_pass, Handler next) {
  if (admin_pass.empty()) return next;
  return [expected = admin_pass, next = std::move(next)](const Request& r, ResponseWriter& w) {
    auto given = BasicPassword(r);
    // A password of another length fails at once; equal lengths compare in
    // time that does not depend on where they differ.
    bool ok = given && EqualInSteadyTime(*given, expected);
    if (ok) return next(r, w);
    w.header().Set("WWW-Authenticate", "Basic realm=\"Kalvion\"");
    // A client without the password keeps no connection open.
    w.header().Set("Connection", "close");
    SendError(w, 401, "Prihlásenie");
  };
}

Handler routeTable(const Routes& routes, const std::string& admin_pass) {
  std::array<std::pair<std::string_view, Handler>, 12> api = {{
      {"/api/info", withPassword(admin_pass, routes.info)},
      {"/api/calls", withPassword(admin_pass, routes.calls)},
      {"/api/summary", withPassword(admin_pass, routes.summary)},
      {"/api/extnames", withPassword(admin_pass, routes.extnames)},
      {"/api/export.csv", withPassword(admin_pass, routes.export_csv)},
      {"/api/summary/trunks", withPassword(admin_pass, routes.summary_trunks)},
      {"/api/summary/destinations", withPassword(admin_pass, routes.summary_destinations)},
      {"/api/summary/days", withPassword(admin_pass, routes.summary_days)},
      {"/api/export.xlsx", withPassword(admin_pass, routes.export_xlsx)},
      {"/api/unpriced", withPassword(admin_pass, routes.unpriced)},
      {"/api/price", withPassword(admin_pass, routes.price)},
      {"/api/export/status", withPassword(admin_pass, routes.export_status)},
  }};
  Handler page = withPassword(admin_pass, routes.page);
  return [api = std::move(api), page = std::move(page)](const Request& r, ResponseWriter& w) {
    for (const auto& [path, handler] : api) {
      if (r.path == path) return handler(r, w);
    }
    page(r, w);
  };
}

void servePage(const Request&, ResponseWriter& w) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(kIndexHtml);
}
