/*
 * Converts text between UTF-8 and the UTF-16 of the Windows API, and turns system error codes into
 * UTF-8 messages. Each conversion asks the API twice: first with no buffer to learn the length,
 * then to fill a string of exactly that length. SystemMessage builds on Utf8FromWide.
 */
#include "util/windows_text.h"

#include <memory>

std::wstring WideFromUtf8(std::string_view text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  // A size of zero or less means the API call failed, so the result is an empty string rather than
  // a string with a negative length.
  std::wstring out(size > 0 ? size_t(size) : 0, L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
  return out;
}

std::string Utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size_t(size) : 0, '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* raw = nullptr;
  DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // The system allocates the buffer itself (FORMAT_MESSAGE_ALLOCATE_BUFFER), so it must be
  // released with LocalFree; unique_ptr calls that deleter on every return, and only when raw is
  // non-null.
  std::unique_ptr<wchar_t, decltype(&::LocalFree)> owner(raw, &::LocalFree);
  std::string text = length > 0 ? Utf8FromWide({raw, length}) : "";
  // Trailing CR, LF and spaces are trimmed, so the message fits on one line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "chyba systemu " + std::to_string(code);
  return text;
}
