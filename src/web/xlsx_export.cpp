// "/api/export.xlsx": the filtered calls as an Excel workbook with the sheets
// "Hovory" (the calls, the columns of the CSV export), "Klapky" and "Linky"
// (totals of those calls per extension and per trunk);
// "/api/conversations/export.xlsx": the filtered conversations in the sheet
// "Rozhovory".
//
// libxlsxwriter writes a file, not a stream: the workbook is built in a
// temporary file in its constant-memory mode (each row goes to disk as soon as
// the next one begins), then sent in chunks and removed. Memory holds one turn
// of calls and one row, whatever the number of calls; an error before the
// first byte is sent still gets a proper error answer.

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "departments/departments.h"
#include "extnames/extnames.h"
#include "store/store.h"
#include "util/file.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "web/export_reader.h"
#include "web/filter.h"
#include "web/handlers.h"
#include "web/json_writer.h"
#include "web/workbook.h"

namespace {

constexpr size_t kSendChunk = 64 << 10;
constexpr double kMaxWidth = 60;  // columns never grow wider than this many characters

// A workbook being built in constant-memory mode. The rows of each sheet wait
// in a temporary file that libxlsxwriter (1.1) closes only as it copies them
// into the package: a close that fails on the way (a full disk) or a workbook
// given up leaves them open, each holding a descriptor and its space in the
// folder. Whatever the library has left open is closed once it is done with
// the workbook, whichever way that went.
class Workbook {
 public:
  Workbook(const std::string& path, const std::string& tmpdir) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = const_cast<char*>(tmpdir.c_str());
    wb_ = workbook_new_opt(path.c_str(), &options);
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  ~Workbook() {
    if (wb_ != nullptr) lxw_workbook_free(wb_);
    CloseLeftOpen();
  }

  lxw_workbook* get() const { return wb_; }

  // A new sheet; null when it cannot be made.
  lxw_worksheet* AddSheet(const char* name) {
    lxw_worksheet* ws = workbook_add_worksheet(wb_, name);
    if (ws != nullptr && ws->optimize_tmpfile != nullptr) {
      int fd = fileno(ws->optimize_tmpfile);
      scratch_.push_back({ws->optimize_tmpfile, fd, IdentifyOpenFile(fd)});
    }
    return ws;
  }

  // Writes the package; the workbook is gone afterwards. On failure `err`
  // is the system's error code of the failing step, 0 when there was none.
  lxw_error Close(int& err) {
    errno = 0;
    lxw_error e = workbook_close(std::exchange(wb_, nullptr));
    err = e == LXW_NO_ERROR ? 0 : errno;
    CloseLeftOpen();
    return e;
  }

 private:
  struct Scratch {
    FILE* file;
    int fd;
    std::optional<OpenFileIdentity> id;
  };

  // A descriptor that still refers to its sheet's file has not been closed
  // by the library, so neither has its FILE; one closed meanwhile may carry
  // another file now and is left alone.
  void CloseLeftOpen() {
    for (const Scratch& s : scratch_) {
      if (s.id && IdentifyOpenFile(s.fd) == s.id) std::fclose(s.file);
    }
    scratch_.clear();
  }

  lxw_workbook* wb_ = nullptr;
  std::vector<Scratch> scratch_;
};

// Why a workbook could not be written, for the user: a full disk names the
// folder of the temporary files.
std::string WriteFailure(lxw_error e, int err, const std::string& tmpdir) {
  if (err == ENOSPC) return fmt::format("Na disku v {} nie je miesto", tmpdir);
  if (err != 0) return fmt::format("súbory v {} sa nepodarilo zapísať: {}", tmpdir, std::strerror(err));
  return lxw_strerror(e);
}

// `text` as valid UTF-8: each byte that does not start a valid sequence
// becomes U+FFFD (an invalid byte would make the whole sheet unreadable).
// Returns `text` itself when it is valid already.
std::string_view ValidUtf8(std::string_view text, std::string& scratch) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) break;
    i += len;
  }
  if (i == text.size()) return text;
  scratch.assign(text.substr(0, i));
  while (i < text.size()) {
    size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : Utf8SequenceLength(text.substr(i));
    if (len == 0) {
      scratch += "\xEF\xBF\xBD";
      ++i;
    } else {
      scratch.append(text.substr(i, len));
      i += len;
    }
  }
  return scratch;
}

// Sets `out` to `text` as a cell's text for the file: Excel reads "_xHHHH_"
// (four hex digits) in a text as the character HHHH, so the underscore that
// begins such a sequence is written as its own escape "_x005F_", and the
// text shows as written. libxlsxwriter 1.1 has no setting for this.
void SetExcelText(std::string& out, std::string_view text) {
  auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && text[i + 6] == '_' &&
        std::all_of(text.begin() + static_cast<ptrdiff_t>(i) + 2, text.begin() + static_cast<ptrdiff_t>(i) + 6,
                    is_hex)) {
      out += "_x005F";
    }
    out += text[i];
  }
}

// "DD.MM.YYYY HH:MM:SS" as Excel's serial date-time.
double ExcelDateTime(std::string_view stamp) {
  auto field = [&](size_t at, size_t len) { return static_cast<int>(ParseDecimal(stamp.substr(at, len)).value_or(0)); };
  lxw_datetime dt{field(6, 4), field(3, 2), field(0, 2), field(11, 2), field(14, 2), static_cast<double>(field(17, 2))};
  return lxw_datetime_to_excel_datetime(&dt);
}

struct Totals {
  int64_t calls = 0;
  int64_t answered = 0;
  int64_t billsec = 0;
  Money cost;  // exact sums, as the store's totals

  void Add(const Call& call) {
    ++calls;
    answered += call.Status == "ANSWERED";
    billsec += call.BillSec;
    cost += Money::FromPrice(call.Cost);
  }
  void Add(const Totals& t) {
    calls += t.calls;
    answered += t.answered;
    billsec += t.billsec;
    cost += t.cost;
  }
};

// One sheet written row by row, in order, as constant-memory mode demands.
// Remembers the widest text of each column, so that the widths fit at the end;
// the first error of libxlsxwriter sticks.
class Sheet {
 public:
  Sheet(Workbook& wb, const char* name, size_t columns) : ws_(wb.AddSheet(name)), widths_(columns) {
    if (ws_ == nullptr) error_ = LXW_ERROR_MEMORY_MALLOC_FAILED;
  }

  void Text(size_t col, std::string_view text, lxw_format* format = nullptr) {
    if (text.empty() || error_ != LXW_NO_ERROR) return;
    std::string_view valid = ValidUtf8(text, scratch_);
    SetExcelText(cell_, valid);
    Check(worksheet_write_string(ws_, row_, static_cast<lxw_col_t>(col), cell_.c_str(), format));
    Fit(col, static_cast<double>(CountCodePoints(valid)));
  }
  // `shown` is the number of characters the value takes in its format.
  void Number(size_t col, double value, lxw_format* format, double shown) {
    if (error_ != LXW_NO_ERROR) return;
    Check(worksheet_write_number(ws_, row_, static_cast<lxw_col_t>(col), value, format));
    Fit(col, shown);
  }
  void Count(size_t col, int64_t value, lxw_format* format = nullptr) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Number(col, static_cast<double>(value), format, static_cast<double>(end - digits));
  }
  void Money(size_t col, double value, lxw_format* format) {
    double whole = std::max(1.0, std::ceil(std::log10(std::abs(value) + 1)));  // digits before the point
    Number(col, value, format, whole + 5 + (value < 0));
  }
  void NextRow() { ++row_; }

  // The header row frozen, the widths fitted (room for the filter button in
  // the header), a filter over the rows written when `filter`.
  lxw_error Finish(bool filter) {
    if (error_ != LXW_NO_ERROR) return error_;
    worksheet_freeze_panes(ws_, 1, 0);
    for (size_t col = 0; col < widths_.size(); ++col) {
      Check(worksheet_set_column(ws_, static_cast<lxw_col_t>(col), static_cast<lxw_col_t>(col),
                                 std::min(widths_[col] + 2, kMaxWidth), nullptr));
    }
    if (filter)
      Check(worksheet_autofilter(ws_, 0, 0, std::max<lxw_row_t>(row_, 1) - 1,
                                 static_cast<lxw_col_t>(widths_.size() - 1)));
    return error_;
  }
  // The header row: its texts in `format`, with room for the filter button.
  void Header(const std::vector<std::string>& titles, lxw_format* format) {
    for (size_t col = 0; col < titles.size(); ++col) {
      Text(col, titles[col], format);
      Fit(col, static_cast<double>(CountCodePoints(titles[col])) + 2);
    }
    NextRow();
  }

 private:
  void Check(lxw_error e) {
    if (error_ == LXW_NO_ERROR) error_ = e;
  }
  void Fit(size_t col, double chars) { widths_[col] = std::max(widths_[col], chars); }

  lxw_worksheet* ws_;
  lxw_row_t row_ = 0;
  std::vector<double> widths_;
  lxw_error error_ = LXW_NO_ERROR;
  std::string cell_, scratch_;
};

struct Formats {
  lxw_format* header;
  lxw_format* date;
  lxw_format* cost;
  lxw_format* bold;
  lxw_format* bold_cost;
};

Formats MakeFormats(lxw_workbook* wb) {
  Formats f{};
  f.header = workbook_add_format(wb);
  format_set_bold(f.header);
  format_set_bg_color(f.header, 0xE6ECF3);
  f.date = workbook_add_format(wb);
  format_set_num_format(f.date, "d.m.yyyy hh:mm:ss");
  f.cost = workbook_add_format(wb);
  format_set_num_format(f.cost, "0.0000");
  f.bold = workbook_add_format(wb);
  format_set_bold(f.bold);
  f.bold_cost = workbook_add_format(wb);
  format_set_bold(f.bold_cost);
  format_set_num_format(f.bold_cost, "0.0000");
  return f;
}

// A totals sheet: one row per key, highest cost first, then a bold "Spolu".
// `label` gives the first two cells of a key.
template <class Label>
void WriteTotals(Sheet& sheet, const Formats& f, std::vector<std::string> titles,
                 const std::map<std::string, Totals>& by_key, Label label) {
  sheet.Header(titles, f.header);
  std::vector<const std::pair<const std::string, Totals>*> rows;
  for (const auto& entry : by_key) rows.push_back(&entry);
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->second.cost > b->second.cost; });
  Totals all;
  auto counts = [&sheet](const Totals& t, lxw_format* number, lxw_format* cost) {
    sheet.Count(2, t.calls, number);
    sheet.Count(3, t.answered, number);
    sheet.Count(4, t.billsec, number);
    sheet.Money(5, t.cost.Value(), cost);
    sheet.NextRow();
  };
  for (const auto* entry : rows) {
    auto [first, second] = label(entry->first);
    sheet.Text(0, first);
    sheet.Text(1, second);
    counts(entry->second, nullptr, f.cost);
    all.Add(entry->second);
  }
  sheet.Text(0, "Spolu", f.bold);
  counts(all, f.bold, f.bold_cost);
}

// The error code of a build that stopped because its client had gone.
constexpr int kClientGone = -1;

// Writes a row of `sheet` per record of `reader` (`records` holds its first
// turn, read already) with `write_row`; after each turn `go_on(records
// written so far)` says whether to go on; when it says no, the build stops
// with kClientGone.
template <class Reader, class Record, class WriteRow>
Status WriteRecords(Sheet& sheet, Reader& reader, std::vector<Record>& records,
                    const std::function<bool(int64_t)>& go_on, WriteRow write_row) {
  while (!records.empty()) {
    for (const Record& record : records) {
      write_row(record);
      sheet.NextRow();
    }
    if (!go_on(reader.Given())) return Fail("klient odišiel", kClientGone);
    if (auto st = reader.Next(records); !st) return st;
  }
  return {};
}

// The totals of the departments of `by_ext`'s extensions; with `only`, that
// department's alone.
std::map<std::string, Totals> ByDepartment(const Departments& departments, const std::map<std::string, Totals>& by_ext,
                                           const std::string& only) {
  std::vector<ExtSummary> extensions;
  for (const auto& [ext, t] : by_ext) {
    extensions.push_back(ExtSummary{
        .Ext = ext, .Name = "", .Calls = t.calls, .Answered = t.answered, .BillSec = t.billsec, .Cost = t.cost});
  }
  std::map<std::string, Totals> by_dept;
  for (const DepartmentTotals& d : SummarizeByDepartment(extensions, {}, departments)) {
    if (only.empty() || d.Dept == only) {
      by_dept[d.Dept] = Totals{.calls = d.Calls, .answered = d.Answered, .billsec = d.BillSec, .cost = d.Cost};
    }
  }
  return by_dept;
}

// What a workbook of calls is built of besides its calls.
struct CallsSource {
  const WebSettings& settings;
  const ExtNameStore& names;
  const CallsWorkbookOptions& options;
};

// Builds the workbook of `reader`'s calls into the file at `path`; the first
// turn of calls has been read already into `calls`. After each turn
// `go_on(calls written so far)` says whether to go on; when it says no, the
// build stops with kClientGone. `all` gets the totals of the calls written.
Status BuildWorkbook(const CallsSource& src, const std::string& path, const std::string& tmpdir, ExportReader& reader,
                     std::vector<Call>& calls, const std::function<bool(int64_t)>& go_on, Totals* all = nullptr) {
  Workbook wb(path, tmpdir);
  if (wb.get() == nullptr) return Fail("zošit sa nepodarilo vytvoriť");
  Formats f = MakeFormats(wb.get());
  const WebSettings& settings = src.settings;
  std::string cost_title = costTitle(settings.Currency);

  Sheet hovory(wb, "Hovory", 13);
  hovory.Header(callColumnTitles(settings.Currency), f.header);
  std::map<std::string, Totals> by_ext, by_trunk;
  const Departments* departments = src.options.departments;
  LocalStampFormatter stamps;
  auto written = WriteRecords(hovory, reader, calls, go_on, [&](const Call& call) {
    hovory.Number(0, ExcelDateTime(stamps.Format(call.Start)), f.date, 19);
    hovory.Text(1, call.Ext);
    hovory.Text(2, src.names.Name(call.Ext));
    hovory.Text(3, call.Src);
    hovory.Text(4, call.Dst);
    hovory.Text(5, DirectionText(call));
    hovory.Text(6, call.Trunk);
    hovory.Text(7, call.DstName);
    hovory.Text(8, call.Operator);
    hovory.Count(9, call.Duration);
    hovory.Count(10, call.BillSec);
    hovory.Text(11, call.Status);
    if (!std::isnan(call.Cost)) hovory.Money(12, call.Cost, f.cost);  // a stored price that is not a number: empty
    by_ext[call.Ext].Add(call);
    by_trunk[call.Trunk].Add(call);
    if (all) all->Add(call);
  });
  if (!written) return written;

  std::optional<Sheet> oddelenia;
  if (departments) {
    oddelenia.emplace(wb, "Oddelenia", 6);
    WriteTotals(*oddelenia, f, {"Oddelenie", "Klapky", "Hovorov", "Prijatých/spojených", "Účtované (s)", cost_title},
                ByDepartment(*departments, by_ext, src.options.dept), [departments](const std::string& name) {
                  const Department* dept = departments->Find(name);
                  std::string items;
                  for (const std::string& item : dept ? dept->extensions : std::vector<std::string>{}) {
                    items += (items.empty() ? "" : ", ") + item;
                  }
                  return std::pair<std::string, std::string>(name, items);
                });
  }
  Sheet klapky(wb, "Klapky", 6);
  WriteTotals(klapky, f, {"Klapka", "Meno", "Hovorov", "Prijatých/spojených", "Účtované (s)", cost_title}, by_ext,
              [&src](const std::string& ext) {
                return std::pair<std::string, std::string>(ext.empty() ? "bez klapky" : ext, src.names.Name(ext));
              });
  Sheet linky(wb, "Linky", 6);
  WriteTotals(linky, f, {"Linka", "Operátor", "Hovorov", "Prijatých/spojených", "Účtované (s)", cost_title}, by_trunk,
              [&settings](const std::string& trunk) {
                return std::pair<std::string, std::string>(trunk.empty() ? "bez linky" : trunk,
                                                           trunkOperator(settings, trunk));
              });

  std::vector<std::pair<Sheet*, bool>> sheets = {{&hovory, true}, {&klapky, false}, {&linky, false}};
  if (oddelenia) sheets.emplace_back(&*oddelenia, false);
  for (auto [sheet, filter] : sheets) {
    if (lxw_error e = sheet->Finish(filter); e != LXW_NO_ERROR) return Fail(lxw_strerror(e), e);
  }
  int err = 0;
  if (lxw_error e = wb.Close(err); e != LXW_NO_ERROR) return Fail(WriteFailure(e, err, tmpdir), e);
  return {};
}

// The calls' workbook of the export, without the sheets of the reports.
Status BuildWorkbook(const WebContext& ctx, const std::string& path, const std::string& tmpdir, ExportReader& reader,
                     std::vector<Call>& calls, const std::function<bool(int64_t)>& go_on) {
  static const CallsWorkbookOptions kExport;
  return BuildWorkbook(CallsSource{ctx.settings, ctx.names, kExport}, path, tmpdir, reader, calls, go_on);
}

// The workbook of `reader`'s conversations: one sheet "Rozhovory", as
// BuildWorkbook of the calls builds their sheet.
Status BuildWorkbook(const WebContext& ctx, const std::string& path, const std::string& tmpdir,
                     ConversationReader& reader, std::vector<Conversation>& conversations,
                     const std::function<bool(int64_t)>& go_on) {
  Workbook wb(path, tmpdir);
  if (wb.get() == nullptr) return Fail("zošit sa nepodarilo vytvoriť");
  Formats f = MakeFormats(wb.get());
  std::vector<std::string> titles = conversationColumnTitles(ctx.settings.Currency);
  Sheet sheet(wb, "Rozhovory", titles.size());
  sheet.Header(titles, f.header);
  LocalStampFormatter stamps;
  auto written = WriteRecords(sheet, reader, conversations, go_on, [&](const Conversation& c) {
    sheet.Number(0, ExcelDateTime(stamps.Format(c.start)), f.date, 19);
    sheet.Text(1, DirectionText(c.direction));
    sheet.Text(2, c.ext);
    sheet.Text(3, ctx.names.Name(c.ext));
    sheet.Text(4, c.number);
    sheet.Text(5, c.trunk);
    sheet.Text(6, conversationResult(c));
    sheet.Count(7, c.wait);
    sheet.Count(8, c.billsec);
    sheet.Money(9, c.cost.Value(), f.cost);
    sheet.Count(10, c.legs);
    sheet.Text(11, c.complete ? "áno" : "nie");
  });
  if (!written) return written;
  if (lxw_error e = sheet.Finish(true); e != LXW_NO_ERROR) return Fail(lxw_strerror(e), e);
  int err = 0;
  if (lxw_error e = wb.Close(err); e != LXW_NO_ERROR) return Fail(WriteFailure(e, err, tmpdir), e);
  return {};
}

// The built workbook on its way to the client, a chunk per turn; the file is
// removed and the progress unlisted when the sending ends.
struct SendFile {
  SendFile(Context c, ExportSlots::Slot s, ScratchFile f, std::shared_ptr<ExportProgress::Entry> p)
      : ctx(std::move(c)),
        slot(std::move(s)),
        progress(std::move(p)),
        file(std::move(f)),
        in(NativePath(file.path()), std::ios::binary) {}

  Turn Next(std::string& out) {
    size_t at = out.size();
    out.resize(at + kSendChunk);
    in.read(out.data() + at, static_cast<std::streamsize>(kSendChunk));
    out.resize(at + static_cast<size_t>(in.gcount()));
    if (in.bad()) {  // the built file could not be read to its end
      Logf("Export XLSX preruseny: subor {} sa nepodarilo docitat", file.path());
      return Turn::kBroken;
    }
    return in ? Turn::kMore : Turn::kDone;
  }

  Context ctx;  // before the slot and the progress: it holds their lists
  ExportSlots::Slot slot;
  std::shared_ptr<ExportProgress::Entry> progress;  // null when the page gave no id
  ScratchFile file;
  std::ifstream in;
};

}  // namespace

namespace {

// Answers with the workbook "<stem>_YYYYMMDD.xlsx" of `reader`'s records
// (BuildWorkbook), its build listed under the request's "job".
template <class Reader, class Record>
void SendWorkbook(const Context& ctx, const Request& r, ResponseWriter& w, Reader reader, std::string_view stem,
                  std::string_view noun) {
  auto slot = takeExportSlot(*ctx, w);
  if (!slot) return;
  // Listed from here, so that the page sees the build begin.
  std::shared_ptr<ExportProgress::Entry> progress = ctx->progress->Track(QueryValue(r.query, "job"));
  std::vector<Record> records;
  if (auto st = reader.Next(records); !st) return SendError(w, 500, st.error().message);

  auto file = ScratchFile::Create("kalvion-export-", ".xlsx");
  if (!file) return SendError(w, 500, "Zošit sa nepodarilo vytvoriť: " + file.error().message);
  // A client that has gone (a closed tab, another click) frees its slot at
  // once instead of after a build of many seconds that no one would take.
  auto go_on = [&](int64_t written) {
    if (progress) progress->calls = written;
    return !w.ClientGone();
  };
  if (auto built = BuildWorkbook(*ctx, file->path(), file->folder(), reader, records, go_on); !built) {
    if (built.error().code == kClientGone) {
      Logf("Export XLSX zastaveny po {} {}: klient odisiel", reader.Given(), noun);
      return w.Abort();
    }
    return SendError(w, 500, "Zošit sa nepodarilo vytvoriť: " + built.error().message);
  }
  if (progress) progress->stage = ExportProgress::Stage::kSending;
  auto run = std::make_shared<SendFile>(ctx, std::move(*slot), std::move(*file), std::move(progress));
  if (!run->in) return SendError(w, 500, "Zošit sa nepodarilo vytvoriť: " + run->file.path());

  std::string file_name = fmt::format("{}_{}.xlsx", stem, FormatLocal(std::chrono::system_clock::now(), "%Y%m%d"));
  w.header().Set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  w.header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file_name));
  w.WriteHeader(200);
  // The file goes out a chunk per turn, each turn once the one before has gone.
  w.Stream([run](std::string& out) { return run->Next(out); });
}

}  // namespace

Result<CallsWorkbook> BuildCallsWorkbook(const WebSettings& settings, const ExtNameStore& names, ReportReader& store,
                                         const CallFilter& filter, const CallsWorkbookOptions& options) {
  CallFilter narrowed = filter;
  if (!options.dept.empty()) {
    static const Departments kNone;
    narrowed.Dept = (options.departments ? *options.departments : kNone).Members(options.dept);
  }
  ExportReader reader(store, narrowed);
  std::vector<Call> calls;
  if (auto st = reader.Next(calls); !st) return std::unexpected(st.error());
  auto file = ScratchFile::Create("kalvion-report-", ".xlsx");
  if (!file) return std::unexpected(file.error());
  Totals all;
  auto built = BuildWorkbook(
      CallsSource{settings, names, options}, file->path(), file->folder(), reader, calls, [](int64_t) { return true; },
      &all);
  if (!built) return std::unexpected(built.error());
  auto bytes = ReadFile(file->path());
  if (!bytes) return std::unexpected(bytes.error());
  return CallsWorkbook{
      .bytes = std::move(*bytes),
      .totals = {.calls = all.calls, .answered = all.answered, .billsec = all.billsec, .cost = all.cost}};
}

Handler xlsxExportHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    SendWorkbook<ExportReader, Call>(ctx, r, w, ExportReader(ctx->store, requestFilter(*ctx, r)), "hovory", "hovoroch");
  };
}

Handler conversationXlsxHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    SendWorkbook<ConversationReader, Conversation>(
        ctx, r, w, ConversationReader(ctx->store, requestConversationFilter(*ctx, r)), "rozhovory", "rozhovoroch");
  };
}

Handler exportStatusHandler(Context ctx) {
  return [ctx](const Request& r, ResponseWriter& w) {
    ExportProgress::Seen seen = ctx->progress->Get(QueryValue(r.query, "job"));
    const char* stage = seen.stage == ExportProgress::Stage::kBuilding  ? "building"
                        : seen.stage == ExportProgress::Stage::kSending ? "sending"
                                                                        : "none";
    JsonWriter j;
    j.BeginObject().Key("calls").Int(seen.calls).Key("stage").String(stage).EndObject();
    writeJSON(w, j.text());
  };
}
