// The status and call-report API, and RunWeb.

#include <utility>

#include "core/build_info.h"
#include "extnames/extnames.h"
#include "importing/status.h"
#include "rating/rating.h"
#include "store/store.h"
#include "util/log.h"
#include "util/time.h"
#include "web/call_json.h"
#include "web/export_reader.h"
#include "web/filter.h"
#include "web/handlers.h"
#include "web/json_writer.h"
#include "web/server.h"

// The departments are read from the current set at each request, not once at start-up.
CallFilter requestFilter(const WebContext& ctx, const Request& r) {
  return parseFilter(r, *ctx.departments->CurrentDepartments());
}

ConversationFilter requestConversationFilter(const WebContext& ctx, const Request& r) {
  return parseConversationFilter(r, *ctx.departments->CurrentDepartments());
}

// Fills each call's ExtName in place from `names`, looked up by the call's extension.
void withNames(const ExtNameStore& names, std::vector<Call>& calls) {
  for (Call& call : calls) call.ExtName = names.Name(call.Ext);
}

// Builds one choice per extension the store reports, in the store's order. Label and name are
// looked up before the extension text is moved out of the vector, so these three lines must stay
// in this order.
std::vector<ExtensionChoice> extensionList(ReportReader& store, const ExtNameStore& names) {
  std::vector<ExtensionChoice> list;
  for (std::string& ext : store.Extensions()) {
    ExtensionChoice choice;
    choice.label = names.Label(ext);
    choice.name = names.Name(ext);
    choice.ext = std::move(ext);
    list.push_back(std::move(choice));
  }
  return list;
}

Handler infoHandler(Context ctx) {
  return [ctx](const Request&, ResponseWriter& w) {
    // The connection state and the trunk list are each read once, before any JSON is written.
    InfoPripojenia connection = ctx->stav.Info();
    std::vector<std::string> trunks = ctx->store.Trunks();
    JsonWriter j;
    // The keys are written in alphabetical order at every level, both in the outer object and in
    // "connection".
    j.BeginObject();
    j.Key("build_date").String(kBuildDate);
    j.Key("connection").BeginObject();
    j.Key("chyba").String(connection.chyba);
    j.Key("kolektor").String(connection.kolektor);
    j.Key("ok").Bool(connection.ok);
    // The last import time is left out entirely when there is none, rather than written as null.
    if (connection.posledny_import) j.Key("posledny_import").String(FormatRFC3339Local(*connection.posledny_import));
    j.Key("zdroj_chyby").String(connection.zdroj_chyby);
    j.EndObject();
    j.Key("currency").String(ctx->settings.Currency);
    j.Key("extensions").BeginArray();
    for (const ExtensionChoice& choice : extensionList(ctx->store, ctx->names)) {
      j.BeginObject().Key("ext").String(choice.ext).Key("label").String(choice.label);
      j.Key("name").String(choice.name).EndObject();
    }
    j.EndArray();
    j.Key("language").String(ctx->settings.Language);
    j.Key("pbx").String(ctx->settings.PBXType);
    j.Key("pricelist").String(ctx->rater.Name());
    j.Key("trunks");
    // An empty trunk list goes out as null, not [], like the empty lists of the other answers.
    if (trunks.empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const std::string& trunk : trunks) j.String(trunk);
      j.EndArray();
    }
    j.Key("version").String(kVersion);
    j.EndObject();
    writeJSON(w, j.text());
  };
}

namespace {

// Pages up to this size are read whole; longer ones in turns.
constexpr int64_t kWholePage = ExportReader::kCallsPerRead;

// The answer of "/api/calls" for a long page, byte for byte as one read whole,
// read from the store and sent in turns, so that memory holds one turn
// whatever the limit asks. A store failure after the head has gone out breaks
// the transfer off and is logged.
void streamCalls(const WebContext& ctx, const CallFilter& f, ResponseWriter& w) {
  // The total is counted before anything is sent, so a failure here can still become a 500 answer.
  auto total = ctx.store.CountCalls(f);
  if (!total) return SendError(w, 500, total.error().message);
  ExportReader reader(ctx.store, f, f.Limit);
  std::vector<Call> calls;
  // The first turn is also read before the head goes out, for the same reason; only failures in
  // later turns have to break the transfer off.
  if (auto st = reader.Next(calls); !st) return SendError(w, 500, st.error().message);

  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  JsonWriter j;
  j.BeginObject().Key("calls");
  // When no calls match, the answer is "calls":null, as in the whole-page answer.
  if (calls.empty()) {
    j.Null();
  } else {
    j.BeginArray();
    // Each pass names the calls of one turn, writes them, sends them and then reads the next turn;
    // an empty turn ends the array.
    while (!calls.empty()) {
      withNames(ctx.names, calls);
      for (const Call& call : calls) WriteCall(j, call);
      // The text of this turn goes out before the next turn is read. A failed write means the
      // client has left, so nothing more is written.
      if (!w.Write(j.TakeWritten())) return;  // the client is gone
      if (auto st = reader.Next(calls); !st) {
        Logf("Zoznam hovorov preruseny chybou databazy po {} hovoroch: {}", reader.Given(), st.error().message);
        w.Abort();
        return;
      }
    }
    j.EndArray();
  }
  // The total counted before the first turn closes the object after the array.
  j.Key("total").Int(*total).EndObject();
  w.Write(j.text());
  w.Write("\n");
}

}  // namespace

Handler callsHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    CallFilter f = requestFilter(*ctx, r);
    // A limit above kWholePage is streamed. For example, with kWholePage at N, a limit of N is
    // read whole and a limit of N+1 goes to streamCalls.
    if (f.Limit > kWholePage) return streamCalls(*ctx, f, w);
    auto page = ctx->store.QueryCalls(f);
    if (!page) return SendError(w, 500, page.error().message);
    withNames(ctx->names, page->calls);
    JsonWriter j;
    j.BeginObject().Key("calls");
    if (page->calls.empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const Call& call : page->calls) WriteCall(j, call);
      j.EndArray();
    }
    j.Key("total").Int(page->total).EndObject();
    writeJSON(w, j.text());
  };
}

Handler summaryHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    auto totals = ctx->store.Summary(requestFilter(*ctx, r));
    if (!totals) return SendError(w, 500, totals.error().message);
    JsonWriter j;
    // The summary answer is a bare array, or null when no extension has totals.
    if (totals->empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (ExtSummary& entry : *totals) {
        // Each total's name is filled in from the name store just before it is written.
        entry.Name = ctx->names.Name(entry.Ext);
        WriteExtSummary(j, entry);
      }
      j.EndArray();
    }
    writeJSON(w, j.text());
  };
}

Status RunWeb(WebSettings settings, Store& store, const Rater& rater, ExtNameStore& names, const StavPripojenia& stav,
              const TrunkRating& rating, std::shared_ptr<DepartmentStore> departments) {
  // Every handler copies this shared pointer, so the context lives as long as any handler holds
  // it. The rating is stored by address, so `rating` must outlive the handlers.
  auto ctx = std::make_shared<const WebContext>(
      WebContext{std::move(settings), store, rater, names, stav, &rating, std::move(departments)});
  // A failure to listen is returned at once; otherwise the result of Run is returned.
  auto server = HttpServer::Listen(ctx->settings.Listen, routeTable(webRoutes(ctx), ctx->settings.AdminPass));
  if (!server) return std::unexpected(server.error());
  return (*server)->Run();
}
