#pragma once
// Small helpers shared by the crypto test files.

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CryptoTest {

inline std::vector<uint8_t> Hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

// The one record of a call, with its level, function text and message; every UtilCrypto record
// names the group's one source file.
inline ::testing::AssertionResult OnlyRecord(const VellumirTest::LogCapture& log, spdlog::level::level_enum level,
                                             const std::string& function, const std::string& message)
{
    const auto records = log.Records();
    const bool fileOk = function.rfind("UtilCrypto::", 0) != 0 ||
                        (records.size() == 1 && records[0].file == "Utilities/Crypto/Crypto.cpp");
    if (records.size() == 1 && records[0].level == level && records[0].function == function &&
        records[0].message == message && fileOk)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected only [" << function << "] " << message << ", got "
                                         << VellumirTest::Describe(records);
}

}  // namespace CryptoTest
