/*
 * Turns test input into byte vectors and back into text or hex digits, holding no state between
 * calls. ParseHex undoes LowerHex and takes capital digits as well.
 */
#include "Bytes.h"

namespace VellumirTest {

std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    // The cast keeps the low eight bits: 0xAB stays 171, while 256 would become 0.
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> WideBytes(const std::wstring& text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    // The end is counted in bytes, not units: with two-byte units L"ab" gives four bytes, and no
    // terminator is added.
    return std::vector<uint8_t>(p, p + text.size() * sizeof(wchar_t));
}

std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string LowerHex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::vector<uint8_t> ParseHex(const std::string& hex)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    if (hex.size() % 2 != 0) return {};
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        // For "aB" the digits are 10 and 11, so the byte is 10 * 16 + 11 = 171.
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

}  // namespace VellumirTest
