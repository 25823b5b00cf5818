#pragma once
// What keeps other web pages out (internal to the web unit): the check of
// the Host a request names (a page elsewhere may point a name of its own at
// this server, DNS rebinding), the refusal of a change asked from a page of
// another origin, and the header fields of every answer.

#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"
#include "web/server.h"

// The names a request's Host may name: IP literals of any kind, "localhost"
// and the names given. Names compare without regard to ASCII case and to one
// trailing dot; a port is not compared.
class HostCheck {
 public:
  explicit HostCheck(std::vector<std::string> names);
  // `host` is a Host header's value: a name, an IPv4 address or a bracketed
  // IPv6 address, each optionally with ":port".
  bool Allows(std::string_view host) const;

 private:
  std::vector<std::string> names_;  // in lower case, without a trailing dot
};

// The name of a Host value without its port (an IPv6 address in brackets);
// empty when malformed.
std::string HostName(std::string_view host);

// Whether `head` was sent by a page of another origin than the server's own,
// which is `scheme` ("http" or "https") with the request's Host: its Origin
// names another origin (another scheme, host or port, or "null"), or it has
// no Origin and its Referer is a URL of another origin. A request with
// neither header (a script, curl) is not.
bool FromOtherSite(const Request& head, std::string_view scheme);

// Header fields of every answer: "X-Content-Type-Options: nosniff", the
// Content-Security-Policy of the page (its own sources only, the hashes of
// its inline scripts and styles, never framed), "Referrer-Policy: no-referrer".
Headers securityHeaders();

// `next`, after "Cache-Control: no-store" on the answers of "/api/" paths.
Handler withNoStore(Handler next);

// The policy of the web interface's server: securityHeaders on every answer,
// 421 for a Host that `hosts` refuses, 403 for a request other than GET and
// HEAD from another site (FromOtherSite with `scheme`), before its body is
// read. A request without a Host is not refused for it: browsers always send
// one.
ServerPolicy webPolicy(HostCheck hosts, std::string scheme);
