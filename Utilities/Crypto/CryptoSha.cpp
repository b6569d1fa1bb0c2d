// SHA-1 and SHA-256 hex digests through the library's SHA1_* and SHA256_* calls, which OpenSSL 3
// marks deprecated; the warning is silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Utilities/Crypto/Crypto.h"

#include "Utilities/String/UtilString.h"

#include "Log.h"

#include <openssl/sha.h>

#include <algorithm>
#include <fstream>

namespace UtilCrypto {

namespace {

struct Sha1Digest {
    using Context = SHA_CTX;
    static constexpr size_t kSize = SHA_DIGEST_LENGTH;
    static constexpr const char* kFunction = "UtilCrypto::Sha1";
    static void Init(Context* context) { SHA1_Init(context); }
    static void Update(Context* context, const void* data, size_t size) { SHA1_Update(context, data, size); }
    static void Final(unsigned char* digest, Context* context) { SHA1_Final(digest, context); }
};

struct Sha256Digest {
    using Context = SHA256_CTX;
    static constexpr size_t kSize = SHA256_DIGEST_LENGTH;
    static constexpr const char* kFunction = "UtilCrypto::Sha256";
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
void DigestFile(const std::wstring& path, std::string& output, bool upperCase, uint64_t maxSize, uint32_t chunkSize)
{
    output.clear();
    std::ifstream stream(path.c_str(), std::ios::in | std::ios::ate | std::ios::binary);
    const uint64_t size = MeasureAndRewind(stream);
    if (size > maxSize) {
        VLOG_WARN(Digest::kFunction, "Exceed the max size ({})", maxSize);
        return;
    }
    if (chunkSize == 0 && size != 0) {
        VLOG_ERROR(Digest::kFunction, "Invalid chunk size ({})", chunkSize);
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
        VLOG_ERROR(Digest::kFunction, "Read file failed at offset {} of {}", size - remaining, size);
        return;
    }
    output = UtilString::ToHex(digest, static_cast<uint32_t>(Digest::kSize), upperCase);
}

}  // namespace

void Sha1(const std::wstring& path, std::string& output, bool upperCase, uint64_t maxSize, uint32_t chunkSize)
{
    DigestFile<Sha1Digest>(path, output, upperCase, maxSize, chunkSize);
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
    DigestFile<Sha256Digest>(path, output, upperCase, maxSize, chunkSize);
}

}  // namespace UtilCrypto
