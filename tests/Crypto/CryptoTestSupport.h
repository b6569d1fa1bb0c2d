#pragma once
// Small helpers shared by the crypto test files.

#include "Bytes.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace CryptoTest {

// Every UtilCrypto record names the group's one source file.
inline const std::string kCryptoSource = "Utilities/Crypto/Crypto.cpp";

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

}  // namespace CryptoTest
