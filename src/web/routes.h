#pragma once
// The route table of the web interface and its password check.

#include <string>

#include "web/http.h"

// The handlers of the routes.
struct Routes {
  Handler page;                  // "/" and every path that no other route takes
  Handler info;                  // "/api/info"
  Handler calls;                 // "/api/calls"
  Handler summary;               // "/api/summary"
  Handler extnames;              // "/api/extnames"
  Handler export_csv;            // "/api/export.csv"
  Handler summary_trunks;        // "/api/summary/trunks"
  Handler summary_destinations;  // "/api/summary/destinations"
  Handler summary_days;          // "/api/summary/days"
  Handler export_xlsx;           // "/api/export.xlsx"
  Handler unpriced;              // "/api/unpriced"
  Handler price;                 // "/api/price"
  Handler export_status;         // "/api/export/status"
};

// `next` itself when `admin_pass` is empty. Otherwise a handler that lets a
// request through only with Basic credentials ("Basic" in any letter case)
// whose password, as bytes, equals `admin_pass` (compared in constant time;
// any user name passes), and answers every other request 401 with
// WWW-Authenticate: Basic realm="Kalvion" and "Prihlásenie", closing the
// connection.
Handler withPassword(const std::string& admin_pass, Handler next);

// One handler over the table: the API paths match exactly, everything
// else goes to the page. Every route is wrapped by withPassword.
Handler routeTable(const Routes& routes, const std::string& admin_pass);

// The page route: static/index.html as "text/html; charset=utf-8", any method.
void servePage(const Request& r, ResponseWriter& w);
