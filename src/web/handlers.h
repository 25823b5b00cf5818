#pragma once
// The route handlers, each a closure over the shared context (internal to the
// web unit; webRoutes puts them together).

#include <memory>
#include <optional>

#include "web/http.h"
#include "web/web.h"

using Context = std::shared_ptr<const WebContext>;

Handler infoHandler(Context ctx);                // "/api/info"
Handler callsHandler(Context ctx);               // "/api/calls"
Handler summaryHandler(Context ctx);             // "/api/summary"
Handler extNamesHandler(Context ctx);            // "/api/extnames"
Handler exportHandler(Context ctx);              // "/api/export.csv"
Handler unpricedHandler(Context ctx);            // "/api/unpriced"
Handler priceHandler(Context ctx);               // "/api/price"
Handler trunkSummaryHandler(Context ctx);        // "/api/summary/trunks"
Handler destinationSummaryHandler(Context ctx);  // "/api/summary/destinations"
Handler daySummaryHandler(Context ctx);          // "/api/summary/days"
Handler xlsxExportHandler(Context ctx);          // "/api/export.xlsx"
// "/api/export/status?job=<id>": how far the workbook asked for with the same
// "job" has come: {"calls":<written so far>,"stage":"building"} while it is
// built, "sending" while it goes out, "none" before, after, and for an id
// that no running export has.
Handler exportStatusHandler(Context ctx);  // "/api/export/status"

// A slot among the running exports of `ctx`; when every slot is taken, the
// answer 503 with "Práve beží priveľa exportov naraz. Skúste to o chvíľu
// znova." and nullopt. A user who gets it knows at once what to do, where
// waiting in a queue behind slow downloads could leave the browser showing
// nothing for minutes.
std::optional<ExportSlots::Slot> takeExportSlot(const WebContext& ctx, ResponseWriter& w);

// The operator that the configuration names for `trunk`; empty when none.
std::string trunkOperator(const WebSettings& settings, const std::string& trunk);

// One field of the CSV export appended to `out` (no separator). A field that
// begins with "=", "@", a tab or a carriage return, or with "+" or "-" without
// being a plain number, gets a leading apostrophe, so that a spreadsheet does
// not take it for a formula. Then it is put in double quotes (inner quotes
// doubled) when it contains ";", a double quote, CR or LF, begins with white
// space, or is exactly "\."; any other field, the empty one included, is
// written bare.
void AppendCsvField(std::string& out, std::string_view field);
