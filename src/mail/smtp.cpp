// Sending through libcurl's SMTP.

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "mail/mail.h"

namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The message handed to libcurl piece by piece.
struct Upload {
  std::string_view rest;
};

// libcurl calls this until it returns 0: each call copies at most size times count bytes from the
// front of rest and drops them, so a 10-byte message read into 4-byte buffers goes as 4, 4, 2,
// then 0, which ends the upload.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  size_t n = std::min(size * count, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), n);
  upload->rest.remove_prefix(n);
  return n;
}

// libcurl's global set-up, once per process, before the first handle.
void InitCurl() {
  // call_once makes concurrent first senders wait for a single curl_global_init, which has to come
  // before any handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<MailTls> ParseMailTls(std::string_view text) {
  if (text.empty() || text == "starttls") return MailTls::kStartTls;
  if (text == "tls") return MailTls::kTls;
  if (text == "none") return MailTls::kNone;
  return std::nullopt;
}

bool IsMailHost(std::string_view host) {
  // A bracketed address needs something between the brackets and only hex digits, colons and dots
  // there; "[]" falls through to the name check, which refuses brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  return !host.empty() && host.size() <= 253 &&
         host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
             std::string_view::npos;
}

SmtpSettings SmtpSettingsOf(const MailConfig& mail) {
  SmtpSettings smtp;
  smtp.host = mail.Host;
  smtp.tls = ParseMailTls(mail.Tls).value_or(MailTls::kStartTls);
  // A port of 0 means none is set: 465 for tls, 25 for none, else 587; a Tls text that
  // ParseMailTls refuses counts as starttls.
  smtp.port = mail.Port != 0 ? mail.Port : smtp.tls == MailTls::kTls ? 465 : smtp.tls == MailTls::kNone ? 25 : 587;
  smtp.user = mail.User;
  smtp.password = mail.Password;
  smtp.ca_file = mail.CaFile;
  return smtp;
}

bool MailCaFileSupported() {
  InitCurl();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Schannel checks against the system's store alone.
  return info->ssl_version == nullptr || std::strstr(info->ssl_version, "Schannel") == nullptr;
}

Status SendMail(const SmtpSettings& smtp, const std::string& from, const std::vector<std::string>& to,
                std::string_view message) {
  InitCurl();
  std::string server = fmt::format("{}:{}", smtp.host, smtp.port);
  auto fail = [&](std::string_view cause) {
    return Fail(fmt::format("odoslanie posty cez {} zlyhalo: {}", server, cause));
  };
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) return fail("libcurl sa nepodarilo pripravit");
  curl_slist* raw = nullptr;
  for (const std::string& address : to) {
    curl_slist* longer = curl_slist_append(raw, ("<" + address + ">").c_str());
    // On a failed append the list built so far stays valid and is freed here, since the owner
    // below does not hold it yet.
    if (longer == nullptr) {
      curl_slist_free_all(raw);
      return fail("nedostatok pamate");
    }
    raw = longer;
  }
  std::unique_ptr<curl_slist, ListFree> recipients(raw);

  std::string url = fmt::format("{}://{}/", smtp.tls == MailTls::kTls ? "smtps" : "smtp", server);
  std::string envelope_from = "<" + from + ">";
  Upload upload{message};
  // Empty at first, so an empty text after a failure means libcurl wrote no detail, and
  // curl_easy_strerror gives the description instead.
  char error[CURL_ERROR_SIZE] = "";
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no alarm signals in a threaded service
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(smtp.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(smtp.timeout.count()));
  // CURLUSESSL_ALL makes the session fail unless STARTTLS succeeds; tls gets TLS from the smtps
  // scheme instead, and none sets neither.
  if (smtp.tls == MailTls::kStartTls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!smtp.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, smtp.ca_file.c_str());
  if (!smtp.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, smtp.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, smtp.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, envelope_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  // The size given ahead is the whole message, which is exactly what ReadUpload hands over before
  // returning 0.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
  // upload, url, envelope_from and recipients are locals that libcurl reads during
  // curl_easy_perform, so they live until it returns.
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return fail(error[0] != '\0' ? error : curl_easy_strerror(rc));
  return {};
}
