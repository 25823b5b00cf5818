#pragma once
// UTF-8 and the wide (UTF-16) text of the Windows API, and the system's
// errors. Only for the Windows files of the platform seams.

#include <windows.h>

#include <string>
#include <string_view>

// `text` (UTF-8) as UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring WideFromUtf8(std::string_view text);

// `text` (UTF-16) as UTF-8; lone surrogates become U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

// The system's message for error `code`, without its closing line break;
// "chyba systemu <code>" when it has none.
std::string SystemMessage(DWORD code);
