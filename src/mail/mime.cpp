// The MIME form of a message. Written here rather than through libcurl's
// MIME API: that one writes neither RFC 2231 file names nor the message as
// text, which -dry-run keeps in a file.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "mail/mail.h"
#include "util/base64.h"
#include "util/json_text.h"

namespace {

constexpr size_t kLine = 76;

// Random hex digits for the Message-ID and the boundary.
std::string RandomHex(size_t digits) {
  std::random_device device;
  std::string out;
  while (out.size() < digits) out += fmt::format("{:08x}", device());
  out.resize(digits);
  return out;
}

bool IsPrintableAscii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// `bytes` in base64, in lines of 76 characters, each ended by CR LF.
void AppendBase64Lines(std::string& out, std::string_view bytes) {
  std::string encoded = EncodeBase64(bytes);
  for (size_t at = 0; at < encoded.size(); at += kLine) {
    out.append(encoded, at, kLine);
    out += "\r\n";
  }
}

// The RFC 5322 date: English names whatever the locale, the local offset.
std::string MailDate(TimePoint now) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  LocalFields f = ToLocalFields(now);
  std::chrono::year_month_day ymd{std::chrono::year(f.year) / f.month / f.day};
  unsigned weekday = std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding();
  int64_t offset = LocalOffset(now).count() / 60;
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[weekday], f.day, kMonths[f.month - 1], f.year,
                     f.hour, f.minute, f.second, sign, offset / 60, offset % 60);
}

// RFC 5987's attr-char: what stands unescaped in filename*=.
bool IsAttrChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string PercentEncoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    out += IsAttrChar(byte) ? std::string(1, c) : fmt::format("%{:02X}", byte);
  }
  return out;
}

void AppendAttachment(std::string& out, const MailAttachment& a) {
  std::string ascii = AsciiFileName(a.file_name);
  out += fmt::format("Content-Type: {};\r\n name=\"{}\"\r\n", a.content_type, ascii);
  out += "Content-Transfer-Encoding: base64\r\n";
  // The RFC 2231 name first: readers that know it prefer it, and so do those
  // that take the first name they meet; the others skip it.
  out += "Content-Disposition: attachment;\r\n";
  if (ascii != a.file_name) out += fmt::format(" filename*=UTF-8''{};\r\n", PercentEncoded(a.file_name));
  out += fmt::format(" filename=\"{}\"\r\n\r\n", ascii);
  AppendBase64Lines(out, a.bytes);
}

// The body's text with CR LF line ends.
std::string CrLfLines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string_view DomainOf(std::string_view address) {
  size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view("localhost") : address.substr(at + 1);
}

}  // namespace

std::string EncodeHeaderWord(std::string_view text) {
  if (IsPrintableAscii(text)) return std::string(text);
  // 75 characters a word: "=?UTF-8?B?" and "?=" take 12, leaving 63 for
  // base64, which carries 45 bytes in 60 characters.
  constexpr size_t kBytesPerWord = 45;
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size()) {
      size_t len = static_cast<unsigned char>(text[end]) < 0x80 ? 1 : Utf8SequenceLength(text.substr(end));
      if (len == 0) len = 1;  // a stray byte goes as it is
      if (end + len - at > kBytesPerWord) break;
      end += len;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + EncodeBase64(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string AsciiFileName(std::string_view name) {
  // Slovak (and Czech) letters with marks, as UTF-8, and their bare letter.
  static constexpr std::array<std::pair<std::string_view, char>, 36> kLetters = {{
      {"á", 'a'}, {"ä", 'a'}, {"č", 'c'}, {"ď", 'd'}, {"é", 'e'}, {"ě", 'e'}, {"í", 'i'}, {"ĺ", 'l'}, {"ľ", 'l'},
      {"ň", 'n'}, {"ó", 'o'}, {"ô", 'o'}, {"ŕ", 'r'}, {"ř", 'r'}, {"š", 's'}, {"ť", 't'}, {"ú", 'u'}, {"ý", 'y'},
      {"ž", 'z'}, {"Á", 'A'}, {"Ä", 'A'}, {"Č", 'C'}, {"Ď", 'D'}, {"É", 'E'}, {"Í", 'I'}, {"Ľ", 'L'}, {"Ň", 'N'},
      {"Ó", 'O'}, {"Ô", 'O'}, {"Ŕ", 'R'}, {"Š", 'S'}, {"Ť", 'T'}, {"Ú", 'U'}, {"Ý", 'Y'}, {"Ž", 'Z'}, {"ů", 'u'},
  }};
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += byte == '"' || byte == '\\' ? '_' : name[i];
      ++i;
      continue;
    }
    size_t len = byte < 0x80 ? 1 : std::max<size_t>(1, Utf8SequenceLength(name.substr(i)));
    char bare = '_';
    for (auto [letter, ascii] : kLetters) {
      if (name.substr(i, len) == letter) bare = ascii;
    }
    out += bare;
    i += len;
  }
  return out;
}

std::string BuildMime(const MailMessage& message, TimePoint now) {
  std::string out;
  out += "Date: " + MailDate(now) + "\r\n";
  out += "From: " + message.from + "\r\n";
  std::string to;
  for (const std::string& address : message.to) to += (to.empty() ? "" : ",\r\n ") + address;
  out += "To: " + to + "\r\n";
  out += "Subject: " + EncodeHeaderWord(message.subject) + "\r\n";
  out += fmt::format("Message-ID: <{}.{}@{}>\r\n", RandomHex(24),
                     std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
                     DomainOf(message.from));
  out += "MIME-Version: 1.0\r\n";
  const std::string text_headers =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  if (message.attachments.empty()) {
    out += text_headers;
    AppendBase64Lines(out, CrLfLines(message.body));
    return out;
  }
  // "=_" never occurs in base64, so no part can hold the boundary.
  std::string boundary = "=_kalvion_" + RandomHex(32);
  out += fmt::format("Content-Type: multipart/mixed;\r\n boundary=\"{}\"\r\n\r\n", boundary);
  out += "--" + boundary + "\r\n" + text_headers;
  AppendBase64Lines(out, CrLfLines(message.body));
  for (const MailAttachment& attachment : message.attachments) {
    out += "--" + boundary + "\r\n";
    AppendAttachment(out, attachment);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}
