/*
 * Implements the library-free HTTP pieces: header fields kept in arrival order and compared
 * without ASCII case, the plain-text error answer, query and path percent-decoding, and the
 * default streaming loop that pulls a body source turn by turn through Write. Query parts are
 * decoded strictly and a pair with a bad escape is dropped, while a path keeps a bad escape as
 * literal text.
 */
#include "web/http.h"

#include <algorithm>
#include <optional>

#include "util/fold.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL-form decoding of one key or value; nullopt on a malformed escape.
std::optional<std::string> UnescapeQueryPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the "%": for "%4" at the end, i + 2 reaches the size and the
      // whole part is rejected.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example "%2B" gives 2 * 16 + 11 = 43, a literal "+", unlike a bare "+", which became a
      // blank.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void ResponseWriter::Stream(BodySource source) {
  std::string turn;
  // The loop runs until a turn says kDone or kBroken. A failed Write returns at once and leaves
  // the source unread, and kBroken aborts only after that turn's bytes were written.
  for (Turn step = Turn::kMore; step == Turn::kMore;) {
    turn.clear();
    step = source(turn);
    if (!turn.empty() && !Write(turn)) return;
    if (step == Turn::kBroken) Abort();
  }
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualFoldAscii(field.first, name); });
}

// Del removes every match before Add appends, so the field moves to the end of the arrival order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualFoldAscii(field.first, name); });
}

void SendError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  // Any length set earlier is dropped, so it cannot disagree with the message body.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Pairs holding ";" are skipped whole rather than split on it, and the empty segments of "&&"
    // are ignored.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = UnescapeQueryPart(pair.substr(0, eq));
    // Keys are compared after decoding, so "f%72om" matches "from". A pair whose value has a bad
    // escape is passed over, and a later pair with the same name can still answer.
    if (!key || *key != name) continue;
    auto value = UnescapeQueryPart(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (value) return *value;
  }
  return {};
}

std::string DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // A "%" with fewer than two characters after it, or with non-hex ones, is copied literally, so
    // "%zz" stays "%zz".
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = HexValue(path[i + 1]), lo = HexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}
