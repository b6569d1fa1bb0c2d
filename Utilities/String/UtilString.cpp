#include "Utilities/String/UtilString.h"

#include "Log.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>

namespace UtilString {

namespace {

bool InSet(const std::array<bool, 256>& set, char c) { return set[static_cast<unsigned char>(c)]; }

// The C library's tolower follows whatever locale the host has set (a code page may pair 0xC4 with
// 0xE4, and UTF-8 lead bytes would change), so the folding is done here: A-Z only.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// White space as the C locale has it; like LowerAscii, fixed whatever locale the host has set.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One piece of a hex text (two characters, or the odd last one) read the way std::stoul(piece,
// nullptr, 16) reads it on the Windows C runtime, without a string or an exception per byte: leading
// white space or one sign before a digit, a NUL ending the piece, a minus wrapping like the unsigned
// conversion does. False where stoul finds no digit; a piece this short can never overflow.
bool ReadHexPiece(const char* piece, size_t length, uint8_t& byte)
{
    const char first = piece[0];
    const char second = length > 1 ? piece[1] : '\0';
    // The runtime takes "0x" for the base prefix and then finds no digit after it.
    if (first == '0' && (second == 'x' || second == 'X')) return false;
    const int high = HexDigit(first);
    const int low = HexDigit(second);
    if (high >= 0) {
        byte = static_cast<uint8_t>(low >= 0 ? high * 16 + low : high);
        return true;
    }
    if (low < 0) return false;
    if (first == '-') {
        byte = static_cast<uint8_t>(0x100 - low);
        return true;
    }
    byte = static_cast<uint8_t>(low);
    return first == '+' || IsBlank(first);
}

void LogBadHexPiece(const std::string& hex, size_t index, const char* what)
{
    VLOG_ERROR("UtilString::FromHex", "invalid hex string '{}' at index: {}, exception: {}",
               std::string_view(hex).substr(index, 2), index, what);
}

}  // namespace

namespace detail {

// The platform takes a signed 32-bit count: a longer text cannot be converted whole, and a count
// narrowed to 32 bits would convert only part of it (or, negative, read up to some NUL).
std::wstring StrToWstr(const char* text, size_t length, uint32_t codePage)
{
    std::wstring result;
    if (length > static_cast<size_t>(INT_MAX)) {
        VLOG_ERROR("UtilString::StrToWstr", "Text too long to convert ({} bytes)", length);
        return result;
    }
    const int size = static_cast<int>(length);
    const int n = ::MultiByteToWideChar(codePage, 0, text, size, nullptr, 0);
    if (n < 1) return result;
    result.assign(static_cast<size_t>(n), L'\0');
    if (::MultiByteToWideChar(codePage, 0, text, size, &result[0], n) == 0) {
        VLOG_ERROR("UtilString::StrToWstr", "Convert string to wstring failed, {}", ::GetLastError());
    }
    return result;
}

std::string WstrToStr(const wchar_t* text, size_t length, uint32_t codePage)
{
    std::string result;
    if (length > static_cast<size_t>(INT_MAX)) {
        VLOG_ERROR("UtilString::WstrToStr", "Text too long to convert ({} units)", length);
        return result;
    }
    const int size = static_cast<int>(length);
    const int n = ::WideCharToMultiByte(codePage, 0, text, size, nullptr, 0, nullptr, nullptr);
    if (n < 1) return result;
    result.assign(static_cast<size_t>(n), '\0');
    if (::WideCharToMultiByte(codePage, 0, text, size, &result[0], n, nullptr, nullptr) == 0) {
        VLOG_ERROR("UtilString::WstrToStr", "Convert wstring to string failed, {}", ::GetLastError());
    }
    return result;
}

}  // namespace detail

std::wstring StrToWstr(const std::string& text, uint32_t codePage)
{
    return detail::StrToWstr(text.data(), text.size(), codePage);
}

std::string WstrToStr(const std::wstring& text, uint32_t codePage)
{
    return detail::WstrToStr(text.data(), text.size(), codePage);
}

std::string ToHex(const uint8_t* bytes, uint32_t count, bool upperCase)
{
    std::string text(static_cast<size_t>(count) * 2, '\0');
    const char* format = upperCase ? "%02X" : "%02x";
    char digits[3];
    for (uint32_t i = 0; i < count; ++i) {
        sprintf_s(digits, sizeof(digits), format, bytes[i]);
        text[2 * static_cast<size_t>(i)] = digits[0];
        text[2 * static_cast<size_t>(i) + 1] = digits[1];
    }
    return text;
}

namespace detail {

unsigned long StoulHex(const std::string& piece)
{
    try {
        return std::stoul(piece, nullptr, 16);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoul argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoul argument out of range");
    }
}

void ScanGuid(const std::string& text, GUID& record)
{
    // Every field is scanned into a full unsigned int and then narrowed: the C runtimes do not agree
    // on "%hhx", and one that ignores the "hh" writes more than one byte into a one-byte field.
    unsigned int fields[11] = {};
    const int matched =
        sscanf_s(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &fields[0], &fields[1], &fields[2], &fields[3],
                 &fields[4], &fields[5], &fields[6], &fields[7], &fields[8], &fields[9], &fields[10]);
    const int filled = matched < 0 ? 0 : matched;
    if (filled > 0) record.Data1 = fields[0];
    if (filled > 1) record.Data2 = static_cast<unsigned short>(fields[1]);
    if (filled > 2) record.Data3 = static_cast<unsigned short>(fields[2]);
    for (int b = 0; b < 8; ++b)
        if (filled > 3 + b) record.Data4[b] = static_cast<unsigned char>(fields[3 + b]);
}

}  // namespace detail

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    size_t i = 0;
    try {
        bytes.reserve(hex.size() / 2 + hex.size() % 2);
        for (; i < hex.size(); i += 2) {
            uint8_t byte = 0;
            if (!ReadHexPiece(hex.data() + i, std::min<size_t>(2, hex.size() - i), byte)) {
                LogBadHexPiece(hex, i, "invalid stoul argument");
                return {};
            }
            bytes.push_back(byte);
        }
    } catch (const std::exception& e) {
        LogBadHexPiece(hex, i, e.what());
        return {};
    }
    return bytes;
}

std::string ToLower(const std::string& text)
{
    std::string lower(text);
    for (char& c : lower) c = LowerAscii(c);
    return lower;
}

std::wstring FormatTime(int64_t time, const std::string& format)
{
    char buffer[20] = {};
    if (time != 0) {
        struct tm calendar = {};
        const __time64_t value = static_cast<__time64_t>(time);
        // A text that does not fit leaves the buffer's contents indeterminate (older C runtimes keep
        // the cut output without a terminator), so a zero count empties it.
        if (_localtime64_s(&calendar, &value) == 0 &&
            std::strftime(buffer, sizeof(buffer), format.c_str(), &calendar) == 0) {
            buffer[0] = '\0';
        }
    }
    return StrToWstr(std::string(buffer), 65001);
}

bool IsEqual(const std::string& first, const std::string& second, bool ignoreCase)
{
    if (first.size() != second.size()) return false;
    for (size_t i = 0; i < first.size(); ++i) {
        const char a = first[i];
        const char b = second[i];
        if (ignoreCase ? LowerAscii(a) != LowerAscii(b) : a != b) return false;
    }
    return true;
}

uint64_t GetMaxLength(const std::vector<std::string>& texts)
{
    uint64_t longest = 0;  // an empty list has no text, so no length either
    for (const auto& text : texts)
        if (text.size() > longest) longest = text.size();
    return longest;
}

std::string GuidToString(const GUID& guid)
{
    char buffer[64] = {};
    sprintf_s(buffer, sizeof(buffer), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
              static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
              guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return buffer;
}

GUID StringToGuid(const std::string& text)
{
    GUID guid = {};
    detail::ScanGuid(text, guid);
    return guid;
}

std::vector<std::string> Split(const std::string& text, char delimiter)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t found = text.find(delimiter, start); found != std::string::npos; found = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::pair<std::string, std::string> SplitUrl(const std::string& url)
{
    const std::string s = Trim(url, std::string(" \n\r\t"));
    size_t scheme = 0;
    if (s.compare(0, 8, "https://") == 0)
        scheme = 8;
    else if (s.compare(0, 7, "http://") == 0)
        scheme = 7;

    size_t pathStart = 0;
    if (scheme != 0) pathStart = s.find('/', scheme + 1);

    std::string path = pathStart == std::string::npos ? std::string() : s.substr(pathStart);
    std::string host;
    if (pathStart != 0) {
        host = pathStart == std::string::npos ? s.substr(scheme) : s.substr(scheme, pathStart - scheme);
    }

    const size_t fragment = path.find('#');
    if (fragment != std::string::npos) path.erase(fragment);
    const size_t port = host.find(':');
    if (port != std::string::npos) host.erase(port);
    const size_t query = path.find('?');
    if (query != std::string::npos) path.erase(query);
    return {path, host};
}

std::string Trim(const std::string& text, const std::string& trimSet)
{
    std::array<bool, 256> set = {};
    for (char c : trimSet) set[static_cast<unsigned char>(c)] = true;

    size_t first = 0;
    while (first < text.size() && InSet(set, text[first])) ++first;
    if (first == text.size()) return text;  // nothing but set bytes: the text comes back whole
    size_t last = text.size() - 1;
    while (InSet(set, text[last])) --last;
    return text.substr(first, last - first + 1);
}

std::string Trim(const std::string& text, char trimChar) { return Trim(text, std::string(1, trimChar)); }

}  // namespace UtilString
