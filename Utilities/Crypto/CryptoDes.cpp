// Three-key Triple-DES (encrypt, decrypt, encrypt) in ECB mode through DES_set_key_unchecked and
// DES_ecb3_encrypt, which OpenSSL 3 marks deprecated; the warning is silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Utilities/Crypto/Crypto.h"

#include "Utilities/String/UtilString.h"

#include "Log.h"
#include "VellumirSettings.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

namespace UtilCrypto {

namespace {

constexpr size_t kBlock = 8;
constexpr const char* kDecryptName = "UtilCrypto::DecryptTripleDES";

// The build settings are checked at configure time already; this keeps a hand-made settings
// header from turning a key byte into a division by zero.
constexpr bool DivisorsNeverZero(uint32_t seed) { return seed != 0 && seed <= 0xFFFFFFFFu - 7; }
static_assert(DivisorsNeverZero(VellumirSettings::DesSeed1) && DivisorsNeverZero(VellumirSettings::DesSeed2) &&
                  DivisorsNeverZero(VellumirSettings::DesSeed3),
              "each Triple-DES seed + 0..7 must stay above 0");

// The three key schedules, built afresh for every call from the build's seeds in key order and
// wiped when the call ends.
class TripleDesKeys {
public:
    TripleDesKeys()
    {
        const uint32_t seeds[3] = {VellumirSettings::DesSeed1, VellumirSettings::DesSeed2, VellumirSettings::DesSeed3};
        for (int k = 0; k < 3; ++k) {
            DES_cblock key;
            _CreateDESKey(seeds[k], key);
            DES_set_key_unchecked(&key, &_schedules[k]);
            OPENSSL_cleanse(key, sizeof(key));
        }
    }
    ~TripleDesKeys() { OPENSSL_cleanse(_schedules, sizeof(_schedules)); }
    TripleDesKeys(const TripleDesKeys&) = delete;
    TripleDesKeys& operator=(const TripleDesKeys&) = delete;

    // const_DES_cblock is not const in the library's headers; the input block is only read.
    void Run(const uint8_t* in, uint8_t* out, int direction)
    {
        DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in)), reinterpret_cast<DES_cblock*>(out), &_schedules[0],
                         &_schedules[1], &_schedules[2], direction);
    }

private:
    DES_key_schedule _schedules[3];
};

}  // namespace

void _CreateDESKey(uint32_t seed, uint8_t (&key)[8])
{
    for (uint32_t i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>((VellumirSettings::DesConstant / (seed + i)) % 255u);
}

bool EncryptTripleDES(const std::string& plainText, std::vector<uint8_t>& cipher, uint32_t& complementSize)
{
    TripleDesKeys keys;
    const uint32_t len = static_cast<uint32_t>(plainText.size());
    complementSize = static_cast<uint32_t>((kBlock - len % kBlock) % kBlock);
    cipher.resize(static_cast<size_t>(len) + complementSize);
    if (len == 0) return true;

    const auto* plain = reinterpret_cast<const uint8_t*>(plainText.data());
    for (uint32_t i = 0; i < len; i += kBlock) {
        if (i + kBlock < len) {
            keys.Run(plain + i, &cipher[i], DES_ENCRYPT);
            continue;
        }
        // The last block: the remaining bytes, completed with zero bytes.
        uint8_t block[kBlock] = {};
        std::memcpy(block, plain + i, len - i);
        keys.Run(block, &cipher[i], DES_ENCRYPT);
        OPENSSL_cleanse(block, sizeof(block));
    }
    return true;
}

bool EncryptTripleDES(const std::string& plainText, std::string& cipherText)
{
    std::vector<uint8_t> cipher;
    uint32_t complementSize = 0;
    EncryptTripleDES(plainText, cipher, complementSize);
    cipher.insert(cipher.begin(), static_cast<uint8_t>(complementSize));
    cipherText = UtilString::ToHex(cipher.data(), static_cast<uint32_t>(cipher.size()), false);
    return true;
}

bool DecryptTripleDES(const std::vector<uint8_t>& cipher, uint32_t complementSize, std::string& plainText)
{
    TripleDesKeys keys;
    if (cipher.size() % kBlock != 0) {
        VLOG_ERROR(kDecryptName, "Invalid cipher format.");
        return false;
    }
    // More filler than data (an empty list with a count of 1 to 7) is refused like a count of 8.
    if (complementSize >= kBlock || complementSize > cipher.size()) {
        VLOG_ERROR(kDecryptName, "Invalid complement size.");
        return false;
    }

    plainText.resize(cipher.size() - complementSize);
    for (size_t i = 0; i < cipher.size(); i += kBlock) {
        uint8_t block[kBlock];
        keys.Run(&cipher[i], block, DES_DECRYPT);
        const size_t keep = i + kBlock == cipher.size() ? kBlock - complementSize : kBlock;
        std::memcpy(&plainText[i], block, keep);
        OPENSSL_cleanse(block, sizeof(block));
    }
    return true;
}

bool DecryptTripleDES(const std::string& cipherText, std::string& plainText)
{
    // Two characters at a time under stoul's base-16 rules; a piece with no digit throws.
    std::vector<uint8_t> bytes;
    bytes.reserve(cipherText.size() / 2 + 1);
    for (size_t i = 0; i < cipherText.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(UtilString::detail::StoulHex(cipherText.substr(i, 2)) & 0xFF));

    if (bytes.empty()) {  // not even the complement byte
        VLOG_ERROR(kDecryptName, "Invalid cipher format.");
        plainText.clear();
        return false;
    }
    const std::vector<uint8_t> cipher(bytes.begin() + 1, bytes.end());
    if (!DecryptTripleDES(cipher, bytes[0], plainText)) {
        plainText.clear();
        return false;
    }
    return true;
}

}  // namespace UtilCrypto
