#pragma once
// The route table of the web interface and its password check.

#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

// One row of a route table: requests whose percent-decoded path is exactly
// `path` (letter case included, query aside) go to `handler`.
struct Route {
  std::string path;
  Handler handler;
};

// The routes of the web interface: the API rows, and the page for every
// path that no row takes.
struct Routes {
  std::vector<Route> api;
  Handler page;

  // The handler of the row whose path is `path`, else the page.
  const Handler& Find(std::string_view path) const;
};

// `next` itself when `admin_pass` is empty. Otherwise a handler that lets a
// request through only with Basic credentials ("Basic" in any letter case)
// whose password, as bytes, equals `admin_pass` (compared in constant time;
// any user name passes), and answers every other request 401 with
// WWW-Authenticate: Basic realm="Kalvion" and "Prihlásenie", closing the
// connection.
Handler withPassword(const std::string& admin_pass, Handler next);

// One handler over the table (Routes::Find), every route the page included
// wrapped by withPassword.
Handler routeTable(const Routes& routes, const std::string& admin_pass);

// The page route: static/index.html as "text/html; charset=utf-8", any method.
void servePage(const Request& r, ResponseWriter& w);
