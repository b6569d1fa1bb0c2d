// Throughput of the byte-form AES-256-GCM (fed in 16-byte pieces) and of the chunked SHA-256 file
// digest, each against the same work done in one piece through EVP. Prints MiB/s and ratios
// (speed of the library's form / speed of the one-piece form).
//
//   CryptoBenchmark.exe [file size in MiB, default 256]
#include "Utilities/Crypto/Crypto.h"

#include <openssl/evp.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Best of a few rounds: the least disturbed run is the fairest comparison.
double BestSeconds(int rounds, const std::function<void()>& work)
{
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

double MiBPerSecond(double bytes, double seconds) { return bytes / (1024.0 * 1024.0) / seconds; }

void OnePieceGcm(const std::string& plain, const uint8_t* key, const uint8_t* iv, const uint8_t* aad,
                 std::vector<uint8_t>& cipher, std::vector<uint8_t>& tag)
{
    cipher.resize(plain.size());
    tag.resize(16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, 16);
    EVP_EncryptUpdate(ctx, cipher.data(), &len, reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size()));
    unsigned char rest[16];
    EVP_EncryptFinal_ex(ctx, rest, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
}

void BenchGcm(size_t size, int iterations)
{
    const std::string plain(size, 'p');
    uint8_t key[32] = {1}, iv[12] = {2}, aad[16] = {3};
    std::vector<uint8_t> cipher, tag, refCipher, refTag;
    const double ours = BestSeconds(5, [&] {
        for (int i = 0; i < iterations; ++i) UtilCrypto::EncryptAESGCM(plain, cipher, tag, key, iv, aad);
    });
    const double reference = BestSeconds(5, [&] {
        for (int i = 0; i < iterations; ++i) OnePieceGcm(plain, key, iv, aad, refCipher, refTag);
    });
    const bool same = cipher == refCipher && tag == refTag;
    const double bytes = double(size) * iterations;
    std::printf("AES-256-GCM %8zu bytes: 16-byte pieces %9.1f MiB/s, one piece %9.1f MiB/s, ratio %.3f%s\n", size,
                MiBPerSecond(bytes, ours), MiBPerSecond(bytes, reference), reference / ours,
                same ? "" : "  (OUTPUTS DIFFER)");
}

bool BenchShaFile(size_t mib)
{
    const size_t size = mib * 1024 * 1024;
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 131 + (i >> 12));

    wchar_t temp[MAX_PATH];
    if (::GetTempPathW(MAX_PATH, temp) == 0) return false;
    const std::wstring path =
        std::wstring(temp) + L"vellumir-bench-" + std::to_wstring(::GetCurrentProcessId()) + L".bin";
    {
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
        if (!out) {
            std::printf("could not write the %zu MiB test file\n", mib);
            ::DeleteFileW(path.c_str());
            return false;
        }
    }

    std::string fileDigest;
    UtilCrypto::Sha256(path, fileDigest, false, size, 1u << 20);  // warms the file cache
    const double ours = BestSeconds(3, [&] { UtilCrypto::Sha256(path, fileDigest, false, size, 1u << 20); });

    // The copy out of the file cache that any chunked read pays: it bounds the ratio from above.
    std::vector<char> chunk(1u << 20);
    const double readOnly = BestSeconds(3, [&] {
        std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
        while (in.read(chunk.data(), std::streamsize(chunk.size()))) {
        }
    });

    unsigned char digest[32];
    unsigned int digestLength = 0;
    const double reference =
        BestSeconds(3, [&] { EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr); });
    std::string memoryDigest;
    UtilCrypto::Sha256(data, memoryDigest, false);
    ::DeleteFileW(path.c_str());

    const double ratio = reference / ours;
    std::printf(
        "SHA-256 file %zu MiB, 1 MiB chunks: %9.1f MiB/s; one EVP digest in memory %9.1f MiB/s; ratio %.3f "
        "(goal >= 0.95)%s\n",
        mib, MiBPerSecond(double(size), ours), MiBPerSecond(double(size), reference), ratio,
        fileDigest == memoryDigest ? "" : "  (DIGESTS DIFFER)");
    std::printf(
        "  reading the file alone in 1 MiB chunks: %.1f ms (%.0f MiB/s); ceiling for the ratio with "
        "synchronous reads: %.3f\n",
        readOnly * 1000, MiBPerSecond(double(size), readOnly), reference / (reference + readOnly));
    return fileDigest == memoryDigest;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    BenchGcm(1024, 20000);
    BenchGcm(1024 * 1024, 40);
    return BenchShaFile(mib == 0 ? 256 : mib) ? 0 : 1;
}
