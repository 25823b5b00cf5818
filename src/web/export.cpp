// "/api/export.csv" and "/api/conversations/export.csv": the filtered calls
// or conversations as a CSV file for a spreadsheet.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "extnames/extnames.h"
#include "store/store.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "web/export_reader.h"
#include "web/filter.h"
#include "web/handlers.h"

namespace {

// Digits with at most one decimal point after the sign, at least one digit.
bool IsPlainNumber(std::string_view rest) {
  bool digit = false, point = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

bool LooksLikeFormula(std::string_view field) {
  if (field.empty()) return false;
  switch (field[0]) {
    case '=':
    case '@':
    case '\t':
    case '\r': return true;
    case '+':
    case '-': return !IsPlainNumber(field.substr(1));
    default: return false;
  }
}

// Integers as decimal text in a buffer of the caller.
std::string_view Decimal(char (&buffer)[24], int64_t value) {
  return {buffer, static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr - buffer)};
}

// The fields of one row; a braced list of texts or a vector of them.
template <class Fields = std::initializer_list<std::string_view>>
void AppendRow(std::string& line, const Fields& fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line += ';';
    first = false;
    AppendCsvField(line, field);
  }
  line += '\n';
}

}  // namespace

void AppendCsvField(std::string& out, std::string_view field) {
  std::string guarded;
  if (LooksLikeFormula(field)) {
    guarded = "'";
    guarded += field;
    field = guarded;
  }
  bool quote =
      field == "\\." || LeadingSpaceLength(field) > 0 || field.find_first_of(";\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::optional<ExportSlots::Slot> takeExportSlot(const WebContext& ctx, ResponseWriter& w) {
  auto slot = ctx.exports->Take();
  if (!slot) {
    w.header().Set("Retry-After", "10");
    SendError(w, 503, "Práve beží priveľa exportov naraz. Skúste to o chvíľu znova.");
  }
  return slot;
}

namespace {

// One CSV export between its turns: each turn writes the rows of the records
// (calls or conversations) read last and reads the next ones.
template <class Reader, class Record>
struct CsvExport {
  CsvExport(Context c, ExportSlots::Slot s, Reader r, std::string_view n)
      : ctx(std::move(c)), slot(std::move(s)), reader(std::move(r)), noun(n) {}

  Turn WriteRows(std::string& out) {
    for (const Record& record : records) AppendRecord(out, record);
    if (auto st = reader.Next(records); !st) {
      // The head has gone out already: the transfer is broken off, so that
      // the browser marks the download failed instead of keeping a short
      // file that looks whole.
      Logf("Export CSV preruseny chybou databazy po {} {}: {}", reader.Given(), noun, st.error().message);
      return Turn::kBroken;
    }
    return records.empty() ? Turn::kDone : Turn::kMore;
  }

  void AppendRecord(std::string& out, const Call& call) {
    char duration[24], billsec[24], cost[320];  // %.4f of any double fits
    // A stored price that is not a number (the store reads it as NaN) goes
    // out empty, the first of an export logged.
    char* cost_end = cost;
    if (!std::isnan(call.Cost)) {
      cost_end = fmt::format_to_n(cost, sizeof cost, "{:.4f}", call.Cost).out;
    } else if (!unreadable_cost_logged) {
      unreadable_cost_logged = true;
      Logf("Export CSV: cena hovoru {} nie je cislo, v subore je prazdna (dalsie take v tomto exporte sa nehlasia)",
           call.UniqueID);
    }
    AppendRow(
        out, {stamps.Format(call.Start), call.Ext, ctx->names.Name(call.Ext), call.Src, call.Dst, DirectionText(call),
              call.Trunk, call.DstName, call.Operator, Decimal(duration, call.Duration), Decimal(billsec, call.BillSec),
              call.Status, std::string_view(cost, static_cast<size_t>(cost_end - cost))});
  }

  void AppendRecord(std::string& out, const Conversation& c) {
    char wait[24], billsec[24], legs[24];
    AppendRow(out, {stamps.Format(c.start), DirectionText(c.direction), c.ext, ctx->names.Name(c.ext), c.number,
                    c.trunk, conversationResult(c), Decimal(wait, c.wait), Decimal(billsec, c.billsec),
                    fmt::format("{:.4f}", c.cost.Value()), Decimal(legs, c.legs), c.complete ? "áno" : "nie"});
  }

  Context ctx;  // before the slot: it holds the slots
  ExportSlots::Slot slot;
  Reader reader;
  std::string_view noun;        // of the records in the log: "hovoroch", "rozhovoroch"
  std::vector<Record> records;  // read, not yet written
  LocalStampFormatter stamps;
  bool unreadable_cost_logged = false;
};

// Answers with the CSV file "<stem>_YYYYMMDD.csv" of `reader`'s records under
// the header `titles`.
template <class Reader, class Record>
void SendCsv(Context ctx, ResponseWriter& w, Reader reader, std::string_view stem, std::string_view noun,
             const std::vector<std::string>& titles) {
  auto slot = takeExportSlot(*ctx, w);
  if (!slot) return;
  auto run = std::make_shared<CsvExport<Reader, Record>>(ctx, std::move(*slot), std::move(reader), noun);
  if (auto st = run->reader.Next(run->records); !st) return SendError(w, 500, st.error().message);

  std::string file_name = fmt::format("{}_{}.csv", stem, FormatLocal(std::chrono::system_clock::now(), "%Y%m%d"));
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file_name));
  w.WriteHeader(200);
  w.Write("\xEF\xBB\xBF");
  std::string line;
  AppendRow(line, titles);
  if (!w.Write(line)) return;
  // The rows follow turn by turn, each turn once the one before has gone.
  w.Stream([run](std::string& out) { return run->records.empty() ? Turn::kDone : run->WriteRows(out); });
}

}  // namespace

std::string costTitle(const std::string& currency) { return "Cena (" + currency + ")"; }

std::vector<std::string> callColumnTitles(const std::string& currency) {
  return {"Dátum a čas", "Klapka",      "Meno",         "Zdroj", "Volané číslo",     "Smer", "Linka", "Destinácia",
          "Operátor",    "Trvanie (s)", "Účtované (s)", "Stav",  costTitle(currency)};
}

std::vector<std::string> conversationColumnTitles(const std::string& currency) {
  return {"Začiatok",          "Smer",   "Klapka", "Meno", "Číslo", "Linka", "Výsledok", "Zvonenie (s)", "Hovor (s)",
          costTitle(currency), "Úsekov", "Úplný"};
}

std::string_view conversationResult(const Conversation& c) {
  if (c.answered) return "spojený";
  if (c.status == "VOICEMAIL") return "hlasová schránka";
  if (c.status == "BUSY") return "obsadené";
  if (c.status == "FAILED" || c.status == "CONGESTION") return "zlyhal";
  if (c.direction == CallDirection::kIn) return "zmeškaný";
  return "nedovolaný";
}

Handler exportHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    SendCsv<ExportReader, Call>(ctx, w, ExportReader(ctx->store, requestFilter(*ctx, r)), "hovory", "hovoroch",
                                callColumnTitles(ctx->settings.Currency));
  };
}

Handler conversationExportHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    SendCsv<ConversationReader, Conversation>(
        ctx, w, ConversationReader(ctx->store, requestConversationFilter(*ctx, r)), "rozhovory", "rozhovoroch",
        conversationColumnTitles(ctx->settings.Currency));
  };
}
