#pragma once
// Mail: a MIME message (UTF-8 text, attachments) and its sending over SMTP
// through libcurl. Pure functions and one blocking send; any thread may call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "util/error.h"
#include "util/time.h"

struct MailAttachment {
  std::string file_name;     // UTF-8, may hold letters beyond ASCII
  std::string content_type;  // e.g. "application/pdf"
  std::string bytes;
};

struct MailMessage {
  std::string from;             // an address (IsMailAddress)
  std::vector<std::string> to;  // addresses (IsMailAddress)
  std::string subject;          // UTF-8
  std::string body;             // UTF-8 plain text; line ends LF or CR LF
  std::vector<MailAttachment> attachments;
};

// The message as sent: CR LF line ends; headers Date (local time with its
// offset, `now`), From, To, Subject (RFC 2047 encoded-words when it holds
// anything but printable ASCII), Message-ID (random, at the sender's domain),
// MIME-Version. Without attachments the body is the one part; with them a
// multipart/mixed of the body and each attachment as
// `Content-Disposition: attachment` with, when the name holds more than
// printable ASCII, its RFC 2231 form filename*=UTF-8'' first, then the
// ASCII filename (AsciiFileName). Body and attachments are
// base64 in lines of 76 characters; the body's charset is utf-8.
std::string BuildMime(const MailMessage& message, TimePoint now);

// The RFC 2047 form of a header value: the value itself when it is printable
// ASCII, else "=?UTF-8?B?...?=" words of at most 75 characters, never
// splitting a character, folded with CR LF and a blank.
std::string EncodeHeaderWord(std::string_view text);

// The ASCII stand-in of a file name: Slovak letters without their marks, any
// other character beyond printable ASCII, the double quote and the backslash
// as "_".
std::string AsciiFileName(std::string_view name);

enum class MailTls : uint8_t {
  kStartTls,  // smtp:// and STARTTLS, required
  kTls,       // smtps://, TLS from the first byte
  kNone,      // smtp:// in the clear
};

struct SmtpSettings {
  std::string host;
  int64_t port = 587;
  MailTls tls = MailTls::kStartTls;
  std::string user;      // empty: no authentication
  std::string password;  // plain
  std::string ca_file;   // PEM certificates to trust besides the system's; empty: the system's
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds timeout{120};  // the whole session
};

// "starttls" (also the empty text), "tls" or "none"; nothing for any other.
std::optional<MailTls> ParseMailTls(std::string_view text);

// A server's name or address as it may stand in an smtp:// address: letters,
// digits, "." and "-", or an IPv6 address in brackets.
bool IsMailHost(std::string_view host);

// The settings of a checked `mail` section (config_file.h): the port of its
// kind of TLS when none is set (587, 465, 25); the password as it stands.
SmtpSettings SmtpSettingsOf(const MailConfig& mail);

// Hands `message` (BuildMime's text) to the server in one session with one
// envelope: MAIL FROM `from` and a RCPT TO per address of `to`, so that each
// recipient gets one copy; a recipient refused fails the whole send, so a
// retry never gives anyone a second copy. Success once the server has
// accepted the data. The error's text is Slovak without diacritics and ends
// with libcurl's description.
Status SendMail(const SmtpSettings& smtp, const std::string& from, const std::vector<std::string>& to,
                std::string_view message);

// Whether this build can check certificates against `ca_file` (off where
// the system's TLS takes only its own certificate store).
bool MailCaFileSupported();
