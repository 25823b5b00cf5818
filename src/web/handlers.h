#pragma once
// The route handlers, each a closure over the shared context, and the table
// that puts them on their paths (internal to the web unit; webRoutes builds
// the table). A new route is one handler declared here and one row below.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conversation_record.h"
#include "store/store.h"
#include "web/http.h"
#include "web/web.h"

using Context = std::shared_ptr<const WebContext>;

Handler infoHandler(Context ctx);
Handler callsHandler(Context ctx);
Handler summaryHandler(Context ctx);
Handler extNamesHandler(Context ctx);
Handler exportHandler(Context ctx);
Handler unpricedHandler(Context ctx);
Handler priceHandler(Context ctx);
Handler trunkSummaryHandler(Context ctx);
Handler destinationSummaryHandler(Context ctx);
Handler daySummaryHandler(Context ctx);
Handler xlsxExportHandler(Context ctx);
// "/api/summary/departments": per department (SummarizeByDepartment) with the
// filter of "/api/summary"; only the department of "dept" when it is set.
// {dept, calls, answered, billsec, cost}, with conversations and missed when
// the filter holds any counted conversation.
Handler departmentSummaryHandler(Context ctx);
// "/api/budgets?month=YYYY-MM" (the current local month by default; 400 for
// another text): BudgetsOfMonth as {dept or ext, spent, budget, share}.
Handler budgetsHandler(Context ctx);
// "/api/departments/files": GET {editable, departments, budgets} with the two
// files' texts ("" for a missing one); POST of a JSON object with the whole
// text of one of them, {"departments": text} or {"budgets": text}, saved
// through DepartmentStore (400 with its error, line included, when refused).
Handler departmentFilesHandler(Context ctx);
// "/api/export/status?job=<id>": how far the workbook asked for with the same
// "job" has come: {"calls":<calls, or conversations, written so far>,
// "stage":"building"} while it is
// built, "sending" while it goes out, "none" before, after, and for an id
// that no running export has.
Handler exportStatusHandler(Context ctx);

// The conversations (conversations_api.cpp): "/api/conversations" (the
// filter of parseConversationFilter), "/api/conversations/legs?id=N" (one
// conversation and its calls, each with "charged"; 404 "Rozhovor neexistuje"
// for an id without one), "/api/conversations/summary" (per extension, the
// filter of "/api/summary").
Handler conversationsHandler(Context ctx);
Handler conversationLegsHandler(Context ctx);
Handler conversationSummaryHandler(Context ctx);
// "/api/conversations/export.csv" and ".xlsx": the conversations of the
// filter as the calls' exports write the calls (export.cpp, xlsx_export.cpp),
// with conversationColumnTitles.
Handler conversationExportHandler(Context ctx);
Handler conversationXlsxHandler(Context ctx);

// The filter of the request (parseFilter, parseConversationFilter) over the
// departments of `ctx` as they are now.
CallFilter requestFilter(const WebContext& ctx, const Request& r);
ConversationFilter requestConversationFilter(const WebContext& ctx, const Request& r);

// The API: a request whose path is exactly `path` goes to the handler that
// `make` builds; the page takes every other path.
struct ApiRoute {
  std::string_view path;
  Handler (*make)(Context ctx);
};
inline constexpr ApiRoute kApiRoutes[] = {
    {"/api/info", infoHandler},
    {"/api/calls", callsHandler},
    {"/api/summary", summaryHandler},
    {"/api/extnames", extNamesHandler},
    {"/api/export.csv", exportHandler},
    {"/api/summary/trunks", trunkSummaryHandler},
    {"/api/summary/destinations", destinationSummaryHandler},
    {"/api/summary/days", daySummaryHandler},
    {"/api/export.xlsx", xlsxExportHandler},
    {"/api/unpriced", unpricedHandler},
    {"/api/price", priceHandler},
    {"/api/export/status", exportStatusHandler},
    {"/api/conversations", conversationsHandler},
    {"/api/conversations/legs", conversationLegsHandler},
    {"/api/conversations/summary", conversationSummaryHandler},
    {"/api/conversations/export.csv", conversationExportHandler},
    {"/api/conversations/export.xlsx", conversationXlsxHandler},
    {"/api/summary/departments", departmentSummaryHandler},
    {"/api/budgets", budgetsHandler},
    {"/api/departments/files", departmentFilesHandler},
};

// A slot among the running exports of `ctx`; when every slot is taken, the
// answer 503 with "Práve beží priveľa exportov naraz. Skúste to o chvíľu
// znova." and nullopt. A user who gets it knows at once what to do, where
// waiting in a queue behind slow downloads could leave the browser showing
// nothing for minutes.
std::optional<ExportSlots::Slot> takeExportSlot(const WebContext& ctx, ResponseWriter& w);

// The operator that the configuration names for `trunk`; empty when none.
std::string trunkOperator(const WebSettings& settings, const std::string& trunk);

// The column titles of the exported calls, in the CSV file and in the
// workbook's "Hovory" sheet alike; the last is costTitle's.
std::vector<std::string> callColumnTitles(const std::string& currency);
// The column titles of the exported conversations, in the CSV file and the
// workbook alike.
std::vector<std::string> conversationColumnTitles(const std::string& currency);
// The result of `c` in words: "spojený" (answered), "hlasová schránka"
// (VOICEMAIL), "obsadené" (BUSY), "zlyhal" (FAILED, CONGESTION), "zmeškaný"
// (any other incoming), "nedovolaný" (any other outgoing or internal).
std::string_view conversationResult(const Conversation& c);
// The title of a column of prices: "Cena (<currency>)".
std::string costTitle(const std::string& currency);

// One field of the CSV export appended to `out` (no separator). A field that
// begins with "=", "@", a tab or a carriage return, or with "+" or "-" without
// being a plain number, gets a leading apostrophe, so that a spreadsheet does
// not take it for a formula. Then it is put in double quotes (inner quotes
// doubled) when it contains ";", a double quote, CR or LF, begins with white
// space, or is exactly "\."; any other field, the empty one included, is
// written bare.
void AppendCsvField(std::string& out, std::string_view field);
