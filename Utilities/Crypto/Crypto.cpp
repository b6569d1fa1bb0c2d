#include "Utilities/Crypto/Crypto.h"

#include "Utilities/Crypto/CryptoOwners.h"
#include "Utilities/String/UtilString.h"

#include "Log.h"

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>

namespace UtilCrypto {

namespace {

constexpr int kKeySize = 32;
constexpr int kIvSize = 12;
constexpr int kAadSize = 16;
constexpr int kTagSize = 16;
constexpr uint32_t kPieceSize = 16;

constexpr const char* kEncryptName = "UtilCrypto::EncryptAESGCM";
constexpr const char* kDecryptName = "UtilCrypto::DecryptAESGCM";

// EVP_EncryptUpdate and EVP_DecryptUpdate share this shape.
using CipherUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// The data goes through in 16-byte pieces while a whole piece remains, then the rest as one last
// piece; each piece's output lands at the offset of its input.
bool FeedPieces(EVP_CIPHER_CTX* context, CipherUpdate update, const uint8_t* in, uint8_t* out, uint32_t n)
{
    uint32_t offset = 0;
    int written = 0;
    if (n > kPieceSize) {
        for (; offset <= n - kPieceSize; offset += kPieceSize) {
            if (update(context, out + offset, &written, in + offset, static_cast<int>(kPieceSize)) != 1) return false;
        }
    }
    if (offset < n) {
        if (update(context, out + offset, &written, in + offset, static_cast<int>(n - offset)) != 1) return false;
    }
    return true;
}

uint8_t* BytesOf(std::string& text) { return reinterpret_cast<uint8_t*>(&text[0]); }
const uint8_t* BytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Decrypted bytes may be the secret even when the tag check failed (a wrong AAD, a damaged tag).
void WipeAndClear(std::string& text)
{
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

}  // namespace

bool EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText, std::vector<uint8_t>& tag,
                   const uint8_t* key, const uint8_t* iv, const uint8_t* aad)
{
    const uint32_t n = static_cast<uint32_t>(plainText.size());
    cipherText.resize(n);
    tag.resize(kTagSize);
    if (key == nullptr || iv == nullptr || aad == nullptr) {
        VLOG_ERROR(kEncryptName, "Invalid parameters");
        return false;
    }

    detail::UniqueCipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        VLOG_ERROR(kEncryptName, "Create and initialise the context failed");
        return false;
    }
    if (EVP_EncryptInit_ex(context.Get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1) {
        VLOG_ERROR(kEncryptName, "Initialise the encryption failed");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1) {
        VLOG_ERROR(kEncryptName, "Set IV length failed");
        return false;
    }
    int written = 0;
    if (EVP_EncryptUpdate(context.Get(), nullptr, &written, aad, kAadSize) != 1) {
        VLOG_ERROR(kEncryptName, "Set AAD failed");
        return false;
    }
    if (!FeedPieces(context.Get(), EVP_EncryptUpdate, BytesOf(plainText), cipherText.data(), n)) {
        VLOG_ERROR(kEncryptName, "EVP_EncryptUpdate failed");
        return false;
    }
    unsigned char finalBlock[kPieceSize];  // GCM writes nothing here
    if (EVP_EncryptFinal_ex(context.Get(), finalBlock, &written) != 1) {
        VLOG_ERROR(kEncryptName, "Finalise the encryption failed");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
        VLOG_ERROR(kEncryptName, "Get the tag failed");
        return false;
    }
    return true;
}

bool EncryptAESGCM(const std::string& plainText, std::string& hexText, const uint8_t* key, const uint8_t* iv,
                   const uint8_t* aad)
{
    std::vector<uint8_t> cipherText;
    std::vector<uint8_t> joined;
    if (!EncryptAESGCM(plainText, cipherText, joined, key, iv, aad)) {
        hexText.clear();
        return false;
    }
    joined.insert(joined.end(), cipherText.begin(), cipherText.end());  // tag first
    hexText = UtilString::ToHex(joined.data(), static_cast<uint32_t>(joined.size()), false);
    return true;
}

bool DecryptAESGCM(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& tag, std::string& plainText,
                   const uint8_t* key, const uint8_t* iv, const uint8_t* aad)
{
    const uint32_t n = static_cast<uint32_t>(cipherText.size());
    plainText.resize(n);
    // The tag is read as 16 bytes: a shorter list would be read past its end.
    if (key == nullptr || iv == nullptr || aad == nullptr || tag.size() < static_cast<size_t>(kTagSize)) {
        VLOG_ERROR(kDecryptName, "Invalid parameters");
        return false;
    }

    detail::UniqueCipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        VLOG_ERROR(kDecryptName, "Create and initialise the context failed");
        return false;
    }
    if (EVP_DecryptInit_ex(context.Get(), EVP_aes_256_gcm(), nullptr, key, iv) == 0) {
        VLOG_ERROR(kDecryptName, "Initialise the decryption operation failed");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) == 0) {
        VLOG_ERROR(kDecryptName, "Set IV length failed");
        return false;
    }
    int written = 0;
    if (EVP_DecryptUpdate(context.Get(), nullptr, &written, aad, kAadSize) == 0) {
        VLOG_ERROR(kDecryptName, "Set AAD failed");
        return false;
    }
    if (!FeedPieces(context.Get(), EVP_DecryptUpdate, cipherText.data(), BytesOf(plainText), n)) {
        VLOG_ERROR(kDecryptName, "EVP_DecryptUpdate failed");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag.data())) == 0) {
        VLOG_ERROR(kDecryptName, "Set the tag failed");
        return false;
    }
    unsigned char finalBlock[kPieceSize];  // GCM writes nothing here
    if (EVP_DecryptFinal_ex(context.Get(), finalBlock, &written) > 0) return true;
    VLOG_ERROR(kDecryptName, "AES-GCM verify failed");
    return false;
}

bool DecryptAESGCM(std::string hexText, std::string& plainText, const uint8_t* key, const uint8_t* iv,
                   const uint8_t* aad)
{
    const std::vector<uint8_t> bytes = UtilString::FromHex(hexText);
    // A text shorter than a tag leaves a short tag list, which the byte form refuses.
    const auto tagEnd = bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(bytes.size(), kTagSize));
    const std::vector<uint8_t> tag(bytes.begin(), tagEnd);
    const std::vector<uint8_t> cipherText(tagEnd, bytes.end());
    if (DecryptAESGCM(cipherText, tag, plainText, key, iv, aad)) return true;
    WipeAndClear(plainText);
    return false;
}

void Base64Encode(const std::vector<uint8_t>& bytes, std::string& text)
{
    text.clear();
    detail::UniqueBioChain chain(BIO_new(BIO_f_base64()));
    BIO* sink = BIO_new(BIO_s_mem());
    if (!chain || sink == nullptr) {
        BIO_free(sink);
        return;
    }
    BIO_push(chain.Get(), sink);  // the chain now owns the sink
    BIO_set_flags(chain.Get(), BIO_FLAGS_BASE64_NO_NL);

    BIO_write(chain.Get(), bytes.data(), static_cast<int>(bytes.size()));
    (void)BIO_flush(chain.Get());
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(chain.Get(), &buffer);
    if (buffer != nullptr) text.assign(buffer->data, buffer->length);
}

bool Base64Decode(const std::string& text, std::vector<uint8_t>& bytes)
{
    detail::UniqueBioChain chain(BIO_new(BIO_f_base64()));
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!chain || source == nullptr) {
        BIO_free(source);
        return false;
    }
    BIO_push(chain.Get(), source);
    BIO_set_flags(chain.Get(), BIO_FLAGS_BASE64_NO_NL);

    bytes.resize(text.size());  // Base64 never decodes to more bytes than it has characters
    const int read = BIO_read(chain.Get(), bytes.data(), static_cast<int>(bytes.size()));
    if (read < 1) return false;
    bytes.resize(static_cast<size_t>(read));
    return true;
}

void GenerateAESGCMKey(uint8_t* key, uint8_t* iv, uint8_t* aad)
{
    if (key == nullptr || iv == nullptr || aad == nullptr) return;
    if (RAND_bytes(key, kKeySize) == 1 && RAND_bytes(iv, kIvSize) == 1 && RAND_bytes(aad, kAadSize) == 1) return;
    // Half-random key material must not pass for a fresh key.
    OPENSSL_cleanse(key, kKeySize);
    OPENSSL_cleanse(iv, kIvSize);
    OPENSSL_cleanse(aad, kAadSize);
    VLOG_ERROR("UtilCrypto::GenerateAESGCMKey", "RAND_bytes failed");
}

}  // namespace UtilCrypto

namespace {

// An empty parameter list goes over as a null pointer, which the byte forms refuse.
const uint8_t* DataOrNull(const std::vector<uint8_t>& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

}  // namespace

bool UtilCryptoAdapter::EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText,
                                      std::vector<uint8_t>& tag, const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad)
{
    return UtilCrypto::EncryptAESGCM(plainText, cipherText, tag, DataOrNull(key), DataOrNull(iv), DataOrNull(aad));
}

bool UtilCryptoAdapter::DecryptAESGCM(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& tag,
                                      std::string& plainText, const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad)
{
    return UtilCrypto::DecryptAESGCM(cipherText, tag, plainText, DataOrNull(key), DataOrNull(iv), DataOrNull(aad));
}

std::vector<uint8_t> UtilCryptoAdapter::GenerateRandomBytes(uint32_t count)
{
    std::vector<uint8_t> bytes(count, 0);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) bytes.clear();
    return bytes;
}

std::string UtilCryptoAdapter::Base64Encode(const std::vector<uint8_t>& bytes)
{
    std::string text;
    UtilCrypto::Base64Encode(bytes, text);
    return text;
}

std::vector<uint8_t> UtilCryptoAdapter::Base64Decode(const std::string& text)
{
    std::vector<uint8_t> bytes;
    if (!UtilCrypto::Base64Decode(text, bytes)) bytes.clear();
    return bytes;
}
