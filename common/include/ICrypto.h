#pragma once
// The crypto interface of the secret store: AES-256-GCM, random bytes and Base64 come from the
// implementation; the sealing of bytes with the Windows data-protection API is the interface's own,
// built on its Base64 operations.

#include <cstdint>
#include <string>
#include <vector>

class ICrypto {
public:
    virtual bool EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText,
                               std::vector<uint8_t>& tag, const std::vector<uint8_t>& key,
                               const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad) = 0;
    virtual bool DecryptAESGCM(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& tag,
                               std::string& plainText, const std::vector<uint8_t>& key,
                               const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad) = 0;
    virtual std::vector<uint8_t> GenerateRandomBytes(uint32_t count) = 0;
    virtual std::string Base64Encode(const std::vector<uint8_t>& bytes) = 0;
    virtual std::vector<uint8_t> Base64Decode(const std::string& text) = 0;

    virtual bool ProtectData(const std::string& data, const std::string& entropy, std::string& sealedText);
    virtual bool UnprotectData(const std::string& sealedText, const std::string& entropy, std::string& data);

    // No virtual destructor: owners hold the concrete type through std::make_shared.
};

// TODO(crypto): ProtectData / UnprotectData bodies, inline in this header.
