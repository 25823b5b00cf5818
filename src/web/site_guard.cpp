/*
 * Decides which requests the server refuses, and builds the security headers every answer carries.
 * webPolicy joins the two parts. Its check runs on each request head. It returns a refusal
 * handler: 421 for a Host whose name is neither allowed nor an IP literal, and 403 for a method
 * other than GET or HEAD whose Origin or Referer names another origin. Otherwise it returns null.
 * Host names and origins are compared after SplitAuthority lowers them and MakeOrigin drops a
 * trailing dot. The Content-Security-Policy allows the inline code of kIndexHtml by the SHA-256
 * hashes of its exact bytes.
 */
#include "web/site_guard.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "util/base64.h"
#include "util/fold.h"
#include "web/static_page.h"

namespace {

constexpr std::string_view kOtherHost =
    "Táto adresa nepatrí tomuto serveru. Otvorte stránku cez názov alebo IP adresu počítača, na ktorom beží; "
    "iný názov môže správca doplniť do allowed_hosts v config.json.";
constexpr std::string_view kOtherSite = "Zmenu z inej stránky server odmieta.";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), FoldAscii);
  return out;
}

// Name and port of an authority ("name", "name:port", "[v6]" or "[v6]:port");
// the name in lower case with its brackets, the port as written (empty when
// absent). Nullopt when malformed.
std::optional<std::pair<std::string, std::string_view>> SplitAuthority(std::string_view authority) {
  // Examples: "[::1]:8080" gives "[::1]" and "8080", and "Example.com" gives "example.com" with no
  // port. "a:b:c" splits at the first colon, and its port "b:c" then fails the digit check.
  std::string_view name = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    name = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An empty port passes the digit check, so "name:" is taken as a name without a port.
  if (name.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::pair{Lower(name), port};
}

bool IsIpLiteral(std::string_view name) {
  boost::system::error_code ec;
  if (name.starts_with('[') && name.ends_with(']')) {
    // The brackets are stripped before the text is parsed as IPv6.
    boost::asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
  } else {
    boost::asio::ip::make_address_v4(std::string(name), ec);
  }
  return !ec;
}

std::string_view WithoutTrailingDot(std::string_view name) {
  // A lone "." keeps its dot, so that it does not become an empty name.
  return name.size() > 1 && name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

// Scheme, name and port of an origin; a missing port is the scheme's.
struct Origin {
  std::string scheme;
  std::string name;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> MakeOrigin(std::string scheme, std::string_view authority) {
  auto split = SplitAuthority(authority);
  if (!split) return std::nullopt;
  Origin origin{std::move(scheme), std::string(WithoutTrailingDot(split->first)), 0};
  std::string_view port = split->second;
  if (port.empty()) {
    // A scheme other than http or https gets port 0.
    origin.port = origin.scheme == "https" ? 443 : origin.scheme == "http" ? 80 : 0;
  } else if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
             ec != std::errc() || origin.port > 65535) {
    return std::nullopt;
  }
  return origin;
}

// The origin of a URL (an Origin header is one without a path); nullopt for
// "null" and anything malformed.
std::optional<Origin> UrlOrigin(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return MakeOrigin(Lower(url.substr(0, scheme_end)), authority);
}

std::string CspHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The 32-byte SHA-256 digest is base64-encoded into the CSP source form.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" + EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), size)) + "'";
}

// The hashes of the contents of the page's inline elements `tag` (those
// without a "src").
std::string InlineHashes(std::string_view page, std::string_view tag) {
  std::string open = "<" + std::string(tag), close = "</" + std::string(tag);
  std::string hashes;
  for (size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at + 1)) {
    size_t head_end = page.find('>', at);
    if (head_end == std::string_view::npos) break;
    std::string_view head = page.substr(at + open.size(), head_end - at - open.size());
    // The head must be empty or start with a space, so "<scripts" or "<style-x" is skipped.
    if (!head.empty() && head.front() != ' ') continue;  // another tag that begins alike
    size_t end = page.find(close, head_end);
    if (end == std::string_view::npos) break;
    // Elements with src are skipped. The hash covers exactly the bytes between '>' and the closing
    // tag, whitespace included.
    if (head.find("src=") == std::string_view::npos)
      hashes += " " + CspHash(page.substr(head_end + 1, end - head_end - 1));
  }
  return hashes;
}

// The hashes of the page's style attributes, which only 'unsafe-hashes' lets
// a hash allow.
std::string StyleAttributeHashes(std::string_view page) {
  constexpr std::string_view kAttribute = " style=\"";
  std::string hashes;
  for (size_t at = page.find(kAttribute); at != std::string_view::npos; at = page.find(kAttribute, at + 1)) {
    size_t start = at + kAttribute.size(), end = page.find('"', start);
    if (end == std::string_view::npos) break;
    // Only double-quoted values are found, and each value is hashed as written.
    hashes += " " + CspHash(page.substr(start, end - start));
  }
  // 'unsafe-hashes' is added only when the page has at least one style attribute.
  return hashes.empty() ? hashes : " 'unsafe-hashes'" + hashes;
}

// The page carries its script and styles inline: hashes allow exactly those.
std::string PagePolicy() {
  return "default-src 'self'; script-src 'self'" + InlineHashes(kIndexHtml, "script") + "; style-src 'self'" +
         InlineHashes(kIndexHtml, "style") + StyleAttributeHashes(kIndexHtml) +
         "; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

Handler Refusal(int status, std::string_view message) {
  return withNoStore([status, message](const Request&, ResponseWriter& w) { SendError(w, status, message); });
}

}  // namespace

HostCheck::HostCheck(std::vector<std::string> names) {
  for (const std::string& name : names) {
    // Empty names are skipped. The rest are lowered and lose a trailing dot, the same as the Host
    // they are matched against.
    if (!name.empty()) names_.push_back(std::string(WithoutTrailingDot(Lower(name))));
  }
  // "localhost" is allowed whatever the configured list holds.
  names_.emplace_back("localhost");
}

bool HostCheck::Allows(std::string_view host) const {
  auto split = SplitAuthority(host);
  if (!split) return false;
  std::string_view name = WithoutTrailingDot(split->first);
  // Any IPv4 or bracketed IPv6 literal passes without a lookup in the list.
  return IsIpLiteral(name) || std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::string HostName(std::string_view host) {
  auto split = SplitAuthority(host);
  // A malformed Host gives the empty string.
  return split ? split->first : std::string();
}

bool FromOtherSite(const Request& head, std::string_view scheme) {
  std::string_view source;
  // Origin wins over Referer. A request with neither header is not treated as coming from another
  // site.
  if (head.headers.Has("Origin")) {
    source = head.headers.Get("Origin");
  } else if (head.headers.Has("Referer")) {
    source = head.headers.Get("Referer");
  } else {
    return false;
  }
  auto theirs = UrlOrigin(source);
  auto own = MakeOrigin(std::string(scheme), head.headers.Get("Host"));
  // An unparsable source (such as "null") or an unparsable Host counts as another site.
  return !theirs || !own || *theirs != *own;
}

Headers securityHeaders() {
  // Built once, on the first call, because the page's hashes do not change.
  static const std::string policy = PagePolicy();
  Headers headers;
  headers.Set("X-Content-Type-Options", "nosniff");
  headers.Set("Content-Security-Policy", policy);
  headers.Set("Referrer-Policy", "no-referrer");
  return headers;
}

Handler withNoStore(Handler next) {
  return [next = std::move(next)](const Request& r, ResponseWriter& w) {
    // Only answers under /api/ are marked not to be stored.
    if (r.path.starts_with("/api/")) w.header().Set("Cache-Control", "no-store");
    next(r, w);
  };
}

ServerPolicy webPolicy(HostCheck hosts, std::string scheme) {
  ServerPolicy policy;
  policy.headers = securityHeaders();
  policy.check = [hosts = std::move(hosts), scheme = std::move(scheme), other_host = Refusal(421, kOtherHost),
                  other_site = Refusal(403, kOtherSite)](const Request& head) -> Handler {
    std::string_view host = head.headers.Get("Host");
    // A request without a Host passes this check.
    if (!host.empty() && !hosts.Allows(host)) return other_host;
    // GET and HEAD are never refused for their origin.
    if (head.method != "GET" && head.method != "HEAD" && FromOtherSite(head, scheme)) return other_site;
    return nullptr;
  };
  return policy;
}
