#pragma once
// Text conversion, hex text and the small string helpers of the shared utility layer.

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace UtilString {

// UTF-16 <-> narrow text under an explicit code page (every caller passes 65001). The whole text is
// converted by its length, embedded NULs included; a text longer than INT_MAX units is refused
// (empty result, error record).
std::wstring StrToWstr(const std::string& text, uint32_t codePage);
std::string WstrToStr(const std::wstring& text, uint32_t codePage);

// Two hex digits per byte, high nibble first.
std::string ToHex(const uint8_t* bytes, uint32_t count, bool upperCase);
// Pairs of digits under std::stoul's base-16 rules; an odd last digit is the low nibble of a last
// byte. A piece that yields no digit gives an empty list and an error record.
std::vector<uint8_t> FromHex(const std::string& hex);
// ASCII A-Z only, whatever the C locale; every other byte is kept.
std::string ToLower(const std::string& text);

std::wstring FormatTime(int64_t time, const std::string& format);
// Ignoring case folds ASCII A-Z only, as ToLower does.
bool IsEqual(const std::string& first, const std::string& second, bool ignoreCase);
uint64_t GetMaxLength(const std::vector<std::string>& texts);
std::string GuidToString(const GUID& guid);
GUID StringToGuid(const std::string& text);
std::vector<std::string> Split(const std::string& text, char delimiter);
// (path, host) of a web address; scheme, port, query and fragment are not returned.
std::pair<std::string, std::string> SplitUrl(const std::string& url);
std::string Trim(const std::string& text, const std::string& trimSet);
std::string Trim(const std::string& text, char trimChar);

namespace detail {
// The conversions on a text given by its start and length. A length the platform's signed 32-bit
// count cannot carry (above INT_MAX) gives the empty text and an error record, before the text is
// read.
std::wstring StrToWstr(const char* text, size_t length, uint32_t codePage);
std::string WstrToStr(const wchar_t* text, size_t length, uint32_t codePage);
// std::stoul(piece, nullptr, 16), with the exception texts the same on every C++ runtime
// ("invalid stoul argument", "stoul argument out of range"), so records read alike everywhere.
unsigned long StoulHex(const std::string& piece);
// The scan step of StringToGuid: writes the fields that the text matches, in order, into the
// caller's record and nothing else (neither the other fields nor any byte around the record).
void ScanGuid(const std::string& text, GUID& record);
}  // namespace detail

}  // namespace UtilString
