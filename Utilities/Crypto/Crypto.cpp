// The UtilCrypto group: AES-256-GCM and Base64 over the EVP and BIO interfaces, SHA digests, RSA
// keys and signatures, and Triple-DES. The SHA1_*/SHA256_*, RSA_*, PEM_*_RSA* and DES_* calls are
// marked deprecated by OpenSSL 3; the warning is silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Utilities/Crypto/Crypto.h"

#include "Utilities/Crypto/CryptoOwners.h"
#include "Utilities/String/UtilString.h"

#include "Log.h"
#include "SecureWipe.h"
#include "VellumirSettings.h"

#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>

namespace UtilCrypto {

namespace {

constexpr int kKeySize = 32;
constexpr int kIvSize = 12;
constexpr int kAadSize = 16;
constexpr int kTagSize = 16;
constexpr uint32_t kPieceSize = 16;

// The library takes every length as an int: a larger size would be cut, or turn negative, on the
// way in, and the call would then work on part of the input and still report success.
constexpr bool FitsLibraryCount(size_t size) { return size <= static_cast<size_t>(INT_MAX); }
static_assert(FitsLibraryCount(static_cast<size_t>(INT_MAX)) && !FitsLibraryCount(static_cast<size_t>(INT_MAX) + 1u) &&
                  !FitsLibraryCount(static_cast<size_t>(UINT_MAX) + 1u),
              "the library's count limit");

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

// On one line the filter decodes every group as three bytes, an "=" as zero bits wherever it
// stands, and takes off only the padding at the very end of the text: "====" gave one zero byte and
// padding inside a text put zero bytes that no character encoded into the list. The encoder writes
// "=" only as the one or two last characters, so a text with "=" anywhere else is not decoded.
// White space that ends the text (a line read from a file keeps its line break) is skipped by the
// filter, so the padding is looked for before it.
bool PaddingOnlyAtEnd(const std::string& text)
{
    const size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return true;
    const size_t pad = text.find('=');
    if (pad == std::string::npos || pad > end) return true;
    return end - pad < 2 && text.find_first_not_of('=', pad) > end;
}

}  // namespace

bool EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText, std::vector<uint8_t>& tag,
                   const uint8_t* key, const uint8_t* iv, const uint8_t* aad)
{
    if (!FitsLibraryCount(plainText.size())) {
        cipherText.clear();
        tag.assign(kTagSize, 0);
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "Plain text too long ({} bytes)", plainText.size());
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(plainText.size());
    cipherText.resize(n);
    tag.resize(kTagSize);
    if (key == nullptr || iv == nullptr || aad == nullptr) {
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "Invalid parameters");
        return false;
    }

    detail::UniqueCipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "Create and initialise the context failed");
        return false;
    }
    if (EVP_EncryptInit_ex(context.Get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1) {
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "Initialise the encryption failed");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1) {
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "Set IV length failed");
        return false;
    }
    int written = 0;
    if (EVP_EncryptUpdate(context.Get(), nullptr, &written, aad, kAadSize) != 1) {
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "Set AAD failed");
        return false;
    }
    if (!FeedPieces(context.Get(), EVP_EncryptUpdate, BytesOf(plainText), cipherText.data(), n)) {
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "EVP_EncryptUpdate failed");
        return false;
    }
    unsigned char finalBlock[kPieceSize];  // GCM writes nothing here
    if (EVP_EncryptFinal_ex(context.Get(), finalBlock, &written) != 1) {
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "Finalise the encryption failed");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
        VLOG_ERROR("UtilCrypto::EncryptAESGCM", "Get the tag failed");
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
    if (!FitsLibraryCount(cipherText.size())) {
        plainText.clear();
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "Cipher text too long ({} bytes)", cipherText.size());
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(cipherText.size());
    plainText.resize(n);
    // The tag is read as 16 bytes: a shorter list would be read past its end.
    if (key == nullptr || iv == nullptr || aad == nullptr || tag.size() < static_cast<size_t>(kTagSize)) {
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "Invalid parameters");
        return false;
    }

    detail::UniqueCipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "Create and initialise the context failed");
        return false;
    }
    if (EVP_DecryptInit_ex(context.Get(), EVP_aes_256_gcm(), nullptr, key, iv) == 0) {
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "Initialise the decryption operation failed");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) == 0) {
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "Set IV length failed");
        return false;
    }
    int written = 0;
    if (EVP_DecryptUpdate(context.Get(), nullptr, &written, aad, kAadSize) == 0) {
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "Set AAD failed");
        return false;
    }
    if (!FeedPieces(context.Get(), EVP_DecryptUpdate, cipherText.data(), BytesOf(plainText), n)) {
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "EVP_DecryptUpdate failed");
        return false;
    }
    if (EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag.data())) == 0) {
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "Set the tag failed");
        return false;
    }
    unsigned char finalBlock[kPieceSize];  // GCM writes nothing here
    if (EVP_DecryptFinal_ex(context.Get(), finalBlock, &written) > 0) return true;
    VLOG_ERROR("UtilCrypto::DecryptAESGCM", "AES-GCM verify failed");
    return false;
}

bool DecryptAESGCM(std::string hexText, std::string& plainText, const uint8_t* key, const uint8_t* iv,
                   const uint8_t* aad)
{
    // The hex reader steps a signed 32-bit position by two until it passes the text's end, so the
    // text must end below INT_MAX.
    if (hexText.size() >= static_cast<size_t>(INT_MAX)) {
        plainText.clear();
        VLOG_ERROR("UtilCrypto::DecryptAESGCM", "Hex text too long ({} characters)", hexText.size());
        return false;
    }
    const std::vector<uint8_t> bytes = UtilString::FromHex(hexText);
    // A text shorter than a tag leaves a short tag list, which the byte form refuses.
    const auto tagEnd = bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(bytes.size(), kTagSize));
    const std::vector<uint8_t> tag(bytes.begin(), tagEnd);
    const std::vector<uint8_t> cipherText(tagEnd, bytes.end());
    if (DecryptAESGCM(cipherText, tag, plainText, key, iv, aad)) return true;
    // Decrypted bytes may be the secret even when the tag check failed (a wrong AAD, a damaged tag).
    Vellumir::Wipe(plainText);
    plainText.clear();
    return false;
}

void Base64Encode(const std::vector<uint8_t>& bytes, std::string& text)
{
    text.clear();
    if (!FitsLibraryCount(bytes.size())) {
        VLOG_ERROR("UtilCrypto::Base64Encode", "Input too long ({} bytes)", bytes.size());
        return;
    }
    detail::UniqueBioChain chain(BIO_new(BIO_f_base64()));
    BIO* sink = BIO_new(BIO_s_mem());
    if (!chain || sink == nullptr) {
        BIO_free(sink);
        return;
    }
    BIO_push(chain.Get(), sink);  // the chain now owns the sink
    BIO_set_flags(chain.Get(), BIO_FLAGS_BASE64_NO_NL);

    const int written = BIO_write(chain.Get(), bytes.data(), static_cast<int>(bytes.size()));
    const bool flushed = BIO_flush(chain.Get()) == 1;
    // A memory sink that cannot grow any more takes only part of the text: no text rather than a
    // cut one.
    if (!flushed || (!bytes.empty() && written != static_cast<int>(bytes.size()))) {
        VLOG_ERROR("UtilCrypto::Base64Encode", "BIO_write failed ({} of {} bytes)", written, bytes.size());
        return;
    }
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(chain.Get(), &buffer);
    if (buffer != nullptr) text.assign(buffer->data, buffer->length);
}

bool Base64Decode(const std::string& text, std::vector<uint8_t>& bytes)
{
    // The list holds what was decoded and nothing else: on every false road it is empty.
    bytes.clear();
    if (!FitsLibraryCount(text.size())) {
        VLOG_ERROR("UtilCrypto::Base64Decode", "Text too long ({} characters)", text.size());
        return false;
    }
    if (!PaddingOnlyAtEnd(text)) return false;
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
    if (read < 1) {
        bytes.clear();
        return false;
    }
    bytes.resize(static_cast<size_t>(read));
    return true;
}

void GenerateAESGCMKey(uint8_t* key, uint8_t* iv, uint8_t* aad)
{
    if (key == nullptr || iv == nullptr || aad == nullptr) return;
    if (RAND_bytes(key, kKeySize) == 1 && RAND_bytes(iv, kIvSize) == 1 && RAND_bytes(aad, kAadSize) == 1) return;
    // Half-random key material must not pass for a fresh key.
    Vellumir::Wipe(key, kKeySize);
    Vellumir::Wipe(iv, kIvSize);
    Vellumir::Wipe(aad, kAadSize);
    VLOG_ERROR("UtilCrypto::GenerateAESGCMKey", "RAND_bytes failed");
}

}  // namespace UtilCrypto

namespace {

// The byte forms read exactly 32, 12 and 16 bytes behind the key, IV and AAD pointers: a list of any
// other length (an empty one included) goes over as a null pointer, which they refuse, so the
// cipher never reads past a short list nor quietly ignores the rest of a long one.
const uint8_t* DataOrNull(const std::vector<uint8_t>& bytes, int size)
{
    return bytes.size() == static_cast<size_t>(size) ? bytes.data() : nullptr;
}

}  // namespace

bool UtilCryptoAdapter::EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText,
                                      std::vector<uint8_t>& tag, const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad)
{
    return UtilCrypto::EncryptAESGCM(plainText, cipherText, tag, DataOrNull(key, UtilCrypto::kKeySize),
                                     DataOrNull(iv, UtilCrypto::kIvSize), DataOrNull(aad, UtilCrypto::kAadSize));
}

bool UtilCryptoAdapter::DecryptAESGCM(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& tag,
                                      std::string& plainText, const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad)
{
    return UtilCrypto::DecryptAESGCM(cipherText, tag, plainText, DataOrNull(key, UtilCrypto::kKeySize),
                                     DataOrNull(iv, UtilCrypto::kIvSize), DataOrNull(aad, UtilCrypto::kAadSize));
}

std::vector<uint8_t> UtilCryptoAdapter::GenerateRandomBytes(uint32_t count)
{
    if (!UtilCrypto::FitsLibraryCount(count)) {
        VLOG_ERROR("UtilCryptoAdapter::GenerateRandomBytes", "Count too large ({})", count);
        return {};
    }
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

// ---- SHA digests ----

namespace UtilCrypto {

namespace {

struct Sha1Digest {
    using Context = SHA_CTX;
    static constexpr size_t kSize = SHA_DIGEST_LENGTH;
    static void Init(Context* context) { SHA1_Init(context); }
    static void Update(Context* context, const void* data, size_t size) { SHA1_Update(context, data, size); }
    static void Final(unsigned char* digest, Context* context) { SHA1_Final(digest, context); }
};

struct Sha256Digest {
    using Context = SHA256_CTX;
    static constexpr size_t kSize = SHA256_DIGEST_LENGTH;
    static void Init(Context* context) { SHA256_Init(context); }
    static void Update(Context* context, const void* data, size_t size) { SHA256_Update(context, data, size); }
    static void Final(unsigned char* digest, Context* context) { SHA256_Final(digest, context); }
};

// A file that could not be opened measures 0 bytes: both positions are the failure position.
uint64_t MeasureAndRewind(std::ifstream& stream)
{
    const std::streamoff end = stream.tellg();
    stream.seekg(0, std::ios::beg);
    const std::streamoff begin = stream.tellg();
    return static_cast<uint64_t>(end - begin);
}

bool ReadExactly(std::ifstream& stream, std::vector<uint8_t>& buffer, size_t count)
{
    stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(count));
    return static_cast<size_t>(stream.gcount()) == count;
}

// The size is checked before anything is read; then one buffer of at most a chunk is reused for
// whole chunks and one last piece.
template <typename Digest>
void DigestFile(const char* function, const std::wstring& path, std::string& output, bool upperCase, uint64_t maxSize,
                uint32_t chunkSize)
{
    output.clear();
    std::ifstream stream(path.c_str(), std::ios::in | std::ios::ate | std::ios::binary);
    const uint64_t size = MeasureAndRewind(stream);
    if (size > maxSize) {
        VLOG_WARN(function, "Exceed the max size ({})", maxSize);
        return;
    }
    if (chunkSize == 0 && size != 0) {
        VLOG_ERROR(function, "Invalid chunk size ({})", chunkSize);
        return;
    }

    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, chunkSize));
    std::vector<uint8_t> buffer(chunk, 0);
    typename Digest::Context context;
    Digest::Init(&context);

    uint64_t remaining = size;
    while (remaining > chunk) {
        if (!ReadExactly(stream, buffer, chunk)) break;
        Digest::Update(&context, buffer.data(), chunk);
        remaining -= chunk;
    }
    if (remaining != 0 && remaining <= chunk) {
        if (ReadExactly(stream, buffer, static_cast<size_t>(remaining))) {
            Digest::Update(&context, buffer.data(), static_cast<size_t>(remaining));
            remaining = 0;
        }
    }
    stream.close();

    unsigned char digest[Digest::kSize];
    Digest::Final(digest, &context);
    // A file that shrank while it was read has no digest of the size that was measured.
    if (remaining != 0) {
        VLOG_ERROR(function, "Read file failed at offset {} of {}", size - remaining, size);
        return;
    }
    output = UtilString::ToHex(digest, static_cast<uint32_t>(Digest::kSize), upperCase);
}

}  // namespace

void Sha1(const std::wstring& path, std::string& output, bool upperCase, uint64_t maxSize, uint32_t chunkSize)
{
    DigestFile<Sha1Digest>("UtilCrypto::Sha1", path, output, upperCase, maxSize, chunkSize);
}

void Sha256(const std::string& text, std::string& output, bool upperCase)
{
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    Sha256(bytes, output, upperCase);
}

void Sha256(const std::vector<uint8_t>& bytes, std::string& output, bool upperCase)
{
    Sha256Digest::Context context;
    Sha256Digest::Init(&context);
    Sha256Digest::Update(&context, bytes.data(), bytes.size());
    unsigned char digest[Sha256Digest::kSize];
    Sha256Digest::Final(digest, &context);
    output = UtilString::ToHex(digest, static_cast<uint32_t>(Sha256Digest::kSize), upperCase);
}

void Sha256(const std::wstring& path, std::string& output, bool upperCase, uint64_t maxSize, uint32_t chunkSize)
{
    DigestFile<Sha256Digest>("UtilCrypto::Sha256", path, output, upperCase, maxSize, chunkSize);
}

}  // namespace UtilCrypto

// ---- RSA ----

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

int RunRsa(const char* function, const char* loadFailure, RSA* loaded, RsaCall call, const std::vector<uint8_t>& input,
           std::vector<uint8_t>& output, int padding)
{
    UniqueRsa key(loaded);
    if (!key) {
        VLOG_ERROR(function, "{}", loadFailure);
        return -1;
    }
    if (!FitsLibraryCount(input.size())) {
        VLOG_ERROR(function, "Input too long ({} bytes)", input.size());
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
    SigningSetup setup;
    if (!PrepareSigning("UtilCrypto::_SignRSA", "_CreatePrivateRSA failed", _CreatePrivateRSA(pemKey), setup)) {
        return false;
    }
    EVP_MD_CTX* context = setup.context.Get();

    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, setup.key.Get()) <= 0) {
        VLOG_ERROR("UtilCrypto::_SignRSA", "EVP_DigestSignInit failed, error {}", ERR_get_error());
        return false;
    }
    if (EVP_DigestUpdate(context, data.data(), data.size()) <= 0) {
        VLOG_ERROR("UtilCrypto::_SignRSA", "EVP_DigestSignUpdate failed, error {}", ERR_get_error());
        return false;
    }
    size_t length = 0;
    if (EVP_DigestSignFinal(context, nullptr, &length) <= 0) {
        VLOG_ERROR("UtilCrypto::_SignRSA", "EVP_DigestSignFinal failed, error {}", ERR_get_error());
        return false;
    }
    signature.resize(length);
    if (EVP_DigestSignFinal(context, signature.data(), &length) <= 0) {
        VLOG_ERROR("UtilCrypto::_SignRSA", "EVP_DigestSignFinal failed, error {}", ERR_get_error());
        return false;
    }
    signature.resize(length);
    return true;
}

bool _VerifyRSA(const std::string& pemKey, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature)
{
    SigningSetup setup;
    if (!PrepareSigning("UtilCrypto::_VerifyRSA", "_CreatePublicRSA failed", _CreatePublicRSA(pemKey), setup)) {
        return false;
    }
    EVP_MD_CTX* context = setup.context.Get();

    if (EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, setup.key.Get()) <= 0) {
        VLOG_ERROR("UtilCrypto::_VerifyRSA", "EVP_DigestVerifyInit failed, error {}", ERR_get_error());
        return false;
    }
    if (EVP_DigestUpdate(context, data.data(), data.size()) <= 0) {
        VLOG_ERROR("UtilCrypto::_VerifyRSA", "EVP_DigestVerifyUpdate failed, error {}", ERR_get_error());
        return false;
    }
    if (EVP_DigestVerifyFinal(context, signature.data(), signature.size()) != 1) {
        VLOG_ERROR("UtilCrypto::_VerifyRSA", "EVP_DigestVerifyFinal failed, error {}", ERR_get_error());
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

// ---- Triple-DES ----

namespace UtilCrypto {

namespace {

constexpr size_t kBlock = 8;

// The plain text's length is a 32-bit count; the text form's hex writer takes the complement byte
// and the padded blocks as one 32-bit count as well.
constexpr size_t kMaxDesPlain = UINT32_MAX;
constexpr size_t kMaxDesTextPlain = UINT32_MAX - 1 - (kBlock - 1);
// Block offsets run in size_t, which passes the end of the longest text without wrapping.
static_assert(std::numeric_limits<size_t>::max() - kBlock >= kMaxDesPlain, "the block offset cannot wrap");
static_assert(1 + kMaxDesTextPlain + (kBlock - 1) == UINT32_MAX, "the text form's hex count fits 32 bits");

bool DesPlainFits(const char* function, const std::string& plainText, size_t limit)
{
    if (plainText.size() <= limit) return true;
    VLOG_ERROR(function, "Plain text too long ({} bytes)", plainText.size());
    return false;
}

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
            Vellumir::Wipe(key);
        }
    }
    ~TripleDesKeys() { Vellumir::Wipe(_schedules); }
    TripleDesKeys(const TripleDesKeys&) = delete;
    TripleDesKeys& operator=(const TripleDesKeys&) = delete;

    // const_DES_cblock is not const in the library's headers; the input block is only read.
    void Run(const uint8_t* in, uint8_t* out, int direction)
    {
        DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(in)),
                         reinterpret_cast<DES_cblock*>(out), &_schedules[0], &_schedules[1], &_schedules[2], direction);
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
    if (!DesPlainFits("UtilCrypto::EncryptTripleDES", plainText, kMaxDesPlain)) {
        cipher.clear();
        complementSize = 0;
        return false;
    }
    TripleDesKeys keys;
    const size_t len = plainText.size();
    complementSize = static_cast<uint32_t>((kBlock - len % kBlock) % kBlock);
    cipher.resize(len + complementSize);
    if (len == 0) return true;

    const auto* plain = reinterpret_cast<const uint8_t*>(plainText.data());
    for (size_t i = 0; i < len; i += kBlock) {
        if (i + kBlock < len) {
            keys.Run(plain + i, &cipher[i], DES_ENCRYPT);
            continue;
        }
        // The last block: the remaining bytes, completed with zero bytes.
        uint8_t block[kBlock] = {};
        std::memcpy(block, plain + i, len - i);
        keys.Run(block, &cipher[i], DES_ENCRYPT);
        Vellumir::Wipe(block);
    }
    return true;
}

bool EncryptTripleDES(const std::string& plainText, std::string& cipherText)
{
    if (!DesPlainFits("UtilCrypto::EncryptTripleDES", plainText, kMaxDesTextPlain)) {
        cipherText.clear();
        return false;
    }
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
        VLOG_ERROR("UtilCrypto::DecryptTripleDES", "Invalid cipher format.");
        return false;
    }
    // More filler than data (an empty list with a count of 1 to 7) is refused like a count of 8.
    if (complementSize >= kBlock || complementSize > cipher.size()) {
        VLOG_ERROR("UtilCrypto::DecryptTripleDES", "Invalid complement size.");
        return false;
    }

    plainText.resize(cipher.size() - complementSize);
    for (size_t i = 0; i < cipher.size(); i += kBlock) {
        uint8_t block[kBlock];
        keys.Run(&cipher[i], block, DES_DECRYPT);
        const size_t keep = i + kBlock == cipher.size() ? kBlock - complementSize : kBlock;
        std::memcpy(&plainText[i], block, keep);
        Vellumir::Wipe(block);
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
        VLOG_ERROR("UtilCrypto::DecryptTripleDES", "Invalid cipher format.");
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
