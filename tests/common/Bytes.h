#pragma once
// Bytes and their hex text for the tests, written independently of the library's own converters so
// that a test does not check the library against itself.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace VellumirTest {

std::vector<uint8_t> Bytes(std::initializer_list<int> values);
std::vector<uint8_t> Bytes(const std::string& text);       // every char, embedded NULs too
std::vector<uint8_t> WideBytes(const std::wstring& text);  // the UTF-16 units as they lie in memory
std::string AsText(const std::vector<uint8_t>& bytes);

std::string LowerHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ParseHex(const std::string& hex);  // strict: empty on an odd length or any bad digit

}  // namespace VellumirTest
