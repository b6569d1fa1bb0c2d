#pragma once
// The cryptographic helpers of the shared utility layer (AES-256-GCM, Base64, SHA digests, RSA,
// Triple-DES) over libcrypto, and UtilCryptoAdapter, the ICrypto the secret store is given.

#include "ICrypto.h"

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace UtilCrypto {

// AES-256-GCM with a 32-byte key, a 12-byte IV and 16 bytes of AAD; the tag has 16 bytes. The
// output lists are sized before any check, so a refused call still leaves them sized; only a text
// of more than INT_MAX bytes, which the library cannot take in one count, is refused before that
// (ciphertext or plain text empty, tag of 16 zero bytes).
bool EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText, std::vector<uint8_t>& tag,
                   const uint8_t* key, const uint8_t* iv, const uint8_t* aad);
// Hex text form: lower-case hex of the tag followed by the ciphertext; empty on failure.
bool EncryptAESGCM(const std::string& plainText, std::string& hexText, const uint8_t* key, const uint8_t* iv,
                   const uint8_t* aad);
bool DecryptAESGCM(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& tag, std::string& plainText,
                   const uint8_t* key, const uint8_t* iv, const uint8_t* aad);
bool DecryptAESGCM(std::string hexText, std::string& plainText, const uint8_t* key, const uint8_t* iv,
                   const uint8_t* aad);

// Standard alphabet with "=" padding, on one line. The empty text when the bytes cannot be encoded
// whole (more than INT_MAX of them, or a text the memory sink cannot hold).
void Base64Encode(const std::vector<uint8_t>& bytes, std::string& text);
// True when at least one byte was decoded; the list holds exactly the decoded bytes (none on false).
// "=" is read only as the padding at the end of the text.
bool Base64Decode(const std::string& text, std::vector<uint8_t>& bytes);

// Fresh random key (32 bytes), IV (12) and AAD (16); nothing happens when any pointer is null.
void GenerateAESGCMKey(uint8_t* key, uint8_t* iv, uint8_t* aad);

// Hex digests. The file forms refuse a file larger than maxSize (the output stays empty) and read
// it through one buffer of at most chunkSize bytes.
void Sha1(const std::wstring& path, std::string& output, bool upperCase, uint64_t maxSize, uint32_t chunkSize);
void Sha256(const std::string& text, std::string& output, bool upperCase);
void Sha256(const std::vector<uint8_t>& bytes, std::string& output, bool upperCase);
void Sha256(const std::wstring& path, std::string& output, bool upperCase, uint64_t maxSize, uint32_t chunkSize);

// RSA keys from PEM text in memory ("PUBLIC KEY" form for public keys); the caller owns the key.
RSA* _CreatePrivateRSA(const std::string& pemKey);
RSA* _CreatePublicRSA(const std::string& pemKey);
// Raw RSA with the library's padding constants; the count of output bytes, or -1 (also for an input
// of more than INT_MAX bytes).
int PrivateKeyDecrypt(const std::string& pemKey, const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                      int padding);
int PublicKeyEncrypt(const std::string& pemKey, const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                     int padding);
// PKCS #1 v1.5 signatures over SHA-256.
bool _SignRSA(const std::string& pemKey, const std::vector<uint8_t>& data, std::vector<uint8_t>& signature);
bool _VerifyRSA(const std::string& pemKey, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature);
// Base64 signature text; empty when the signing fails.
void SignRSA(const std::string& pemKey, const std::string& text, std::string& signature);
bool VerifyRSA(const std::string& pemKey, const std::vector<uint8_t>& data, const std::string& signature);

// Three-key Triple-DES in ECB mode, keys built from the build's seeds. The byte form pads the last
// block with complementSize zero bytes; the text form is hex of that count followed by the blocks.
// A plain text whose length does not fit the 32-bit counts is refused (false, outputs empty).
bool EncryptTripleDES(const std::string& plainText, std::vector<uint8_t>& cipher, uint32_t& complementSize);
bool EncryptTripleDES(const std::string& plainText, std::string& cipherText);
bool DecryptTripleDES(const std::vector<uint8_t>& cipher, uint32_t complementSize, std::string& plainText);
// A hex piece that yields no digit throws std::invalid_argument.
bool DecryptTripleDES(const std::string& cipherText, std::string& plainText);
void _CreateDESKey(uint32_t seed, uint8_t (&key)[8]);

}  // namespace UtilCrypto

// The ICrypto of the secret store: stateless, forwards to UtilCrypto. Made with std::make_shared
// and held as std::shared_ptr<ICrypto>.
class UtilCryptoAdapter : public ICrypto {
public:
    bool EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText, std::vector<uint8_t>& tag,
                       const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                       const std::vector<uint8_t>& aad) override;
    bool DecryptAESGCM(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& tag, std::string& plainText,
                       const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                       const std::vector<uint8_t>& aad) override;
    std::vector<uint8_t> GenerateRandomBytes(uint32_t count) override;
    std::string Base64Encode(const std::vector<uint8_t>& bytes) override;
    std::vector<uint8_t> Base64Decode(const std::string& text) override;
};
