// RSA keys from PEM text, raw RSA encryption and SHA-256 signatures. The RSA_* and PEM_*_RSA*
// calls are marked deprecated by OpenSSL 3; the warning is silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Utilities/Crypto/Crypto.h"

#include "Utilities/Crypto/CryptoOwners.h"

#include "Log.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace UtilCrypto {

namespace {

struct RsaTraits {
    using Type = RSA*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type key) noexcept { RSA_free(key); }
};
using UniqueRsa = Vellumir::ScopedResource<RsaTraits>;

using PemReader = RSA* (*)(BIO*, RSA**, pem_password_cb*, void*);

// No pass-phrase is supplied: without this callback the library would ask for one on the
// terminal, and a library must never wait for a prompt. An encrypted key is simply not read.
int NoPassPhrase(char*, int, int, void*) { return -1; }

RSA* LoadKey(const char* function, const std::string& pemKey, PemReader read)
{
    // Length -1: the text is read up to its first NUL.
    detail::UniqueBioChain reader(BIO_new_mem_buf(pemKey.c_str(), -1));
    if (!reader) {
        VLOG_ERROR(function, "BIO_new_mem_buf failed");
        return nullptr;
    }
    return read(reader.Get(), nullptr, NoPassPhrase, nullptr);
}

// The record is the library's own text for the earliest queued error, as ERR_error_string lays it
// out ("error:%08lX:%s:%s:%s"); the bounded form keeps concurrent callers off its static buffer.
void LogLibraryError(const char* function)
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    VLOG_ERROR(function, "{}", text);
}

using RsaCall = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

int RunRsa(const char* function, const char* loadFailure, RSA* loaded, RsaCall call,
           const std::vector<uint8_t>& input, std::vector<uint8_t>& output, int padding)
{
    UniqueRsa key(loaded);
    if (!key) {
        VLOG_ERROR(function, "{}", loadFailure);
        return -1;
    }
    output.resize(static_cast<size_t>(RSA_size(key.Get())));
    // Errors left queued by earlier calls on this thread must not be reported as this call's.
    ERR_clear_error();
    const int count = call(static_cast<int>(input.size()), input.data(), output.data(), key.Get(), padding);
    if (count < 0) {
        LogLibraryError(function);
        return -1;
    }
    output.resize(static_cast<size_t>(count));
    return count;
}

// The key, in an EVP_PKEY that then owns it, under a fresh digest context.
struct SigningSetup {
    detail::UniqueDigestContext context;
    detail::UniquePKey key;
};

bool PrepareSigning(const char* function, const char* loadFailure, RSA* loaded, SigningSetup& setup)
{
    UniqueRsa rsa(loaded);
    if (!rsa) {
        VLOG_ERROR(function, "{}", loadFailure);
        return false;
    }
    setup.context.Reset(EVP_MD_CTX_new());
    if (!setup.context) {
        VLOG_ERROR(function, "EVP_MD_CTX_create failed");
        return false;
    }
    setup.key.Reset(EVP_PKEY_new());
    if (!setup.key) {
        VLOG_ERROR(function, "EVP_PKEY_new failed");
        return false;
    }
    // Ownership passes only when the hand-over succeeds; otherwise the key is freed here and the
    // empty EVP_PKEY is refused by the next step.
    if (EVP_PKEY_assign(setup.key.Get(), EVP_PKEY_RSA, rsa.Get()) == 1) rsa.Release();
    ERR_clear_error();
    return true;
}

}  // namespace

RSA* _CreatePrivateRSA(const std::string& pemKey)
{
    return LoadKey("UtilCrypto::_CreatePrivateRSA", pemKey, PEM_read_bio_RSAPrivateKey);
}

RSA* _CreatePublicRSA(const std::string& pemKey)
{
    return LoadKey("UtilCrypto::_CreatePublicRSA", pemKey, PEM_read_bio_RSA_PUBKEY);
}

int PrivateKeyDecrypt(const std::string& pemKey, const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                      int padding)
{
    return RunRsa("UtilCrypto::PrivateKeyDecrypt", "_CreatePrivateRSA failed", _CreatePrivateRSA(pemKey),
                  RSA_private_decrypt, input, output, padding);
}

int PublicKeyEncrypt(const std::string& pemKey, const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                     int padding)
{
    return RunRsa("UtilCrypto::PublicKeyEncrypt", "_CreatePublicRSA failed", _CreatePublicRSA(pemKey),
                  RSA_public_encrypt, input, output, padding);
}

bool _SignRSA(const std::string& pemKey, const std::vector<uint8_t>& data, std::vector<uint8_t>& signature)
{
    constexpr const char* kFunction = "UtilCrypto::_SignRSA";
    SigningSetup setup;
    if (!PrepareSigning(kFunction, "_CreatePrivateRSA failed", _CreatePrivateRSA(pemKey), setup)) return false;
    EVP_MD_CTX* context = setup.context.Get();

    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, setup.key.Get()) <= 0) {
        VLOG_ERROR(kFunction, "EVP_DigestSignInit failed, error {}", ERR_get_error());
        return false;
    }
    if (EVP_DigestUpdate(context, data.data(), data.size()) <= 0) {
        VLOG_ERROR(kFunction, "EVP_DigestSignUpdate failed, error {}", ERR_get_error());
        return false;
    }
    size_t length = 0;
    if (EVP_DigestSignFinal(context, nullptr, &length) <= 0) {
        VLOG_ERROR(kFunction, "EVP_DigestSignFinal failed, error {}", ERR_get_error());
        return false;
    }
    signature.resize(length);
    if (EVP_DigestSignFinal(context, signature.data(), &length) <= 0) {
        VLOG_ERROR(kFunction, "EVP_DigestSignFinal failed, error {}", ERR_get_error());
        return false;
    }
    signature.resize(length);
    return true;
}

bool _VerifyRSA(const std::string& pemKey, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature)
{
    constexpr const char* kFunction = "UtilCrypto::_VerifyRSA";
    SigningSetup setup;
    if (!PrepareSigning(kFunction, "_CreatePublicRSA failed", _CreatePublicRSA(pemKey), setup)) return false;
    EVP_MD_CTX* context = setup.context.Get();

    if (EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, setup.key.Get()) <= 0) {
        VLOG_ERROR(kFunction, "EVP_DigestVerifyInit failed, error {}", ERR_get_error());
        return false;
    }
    if (EVP_DigestUpdate(context, data.data(), data.size()) <= 0) {
        VLOG_ERROR(kFunction, "EVP_DigestVerifyUpdate failed, error {}", ERR_get_error());
        return false;
    }
    if (EVP_DigestVerifyFinal(context, signature.data(), signature.size()) != 1) {
        VLOG_ERROR(kFunction, "EVP_DigestVerifyFinal failed, error {}", ERR_get_error());
        return false;
    }
    return true;
}

void SignRSA(const std::string& pemKey, const std::string& text, std::string& signature)
{
    const std::vector<uint8_t> data(text.begin(), text.end());
    std::vector<uint8_t> bytes;
    // A failed signing gives the empty text, never a signature-sized run of zero bytes.
    if (!_SignRSA(pemKey, data, bytes)) bytes.clear();
    Base64Encode(bytes, signature);
}

bool VerifyRSA(const std::string& pemKey, const std::vector<uint8_t>& data, const std::string& signature)
{
    std::vector<uint8_t> bytes;
    Base64Decode(signature, bytes);  // a text that does not decode leaves bytes that fail below
    return _VerifyRSA(pemKey, data, bytes);
}

}  // namespace UtilCrypto
