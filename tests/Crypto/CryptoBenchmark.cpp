// Throughput of the byte-form AES-256-GCM (fed in 16-byte pieces) against one-piece EVP, and of the
// chunked SHA-256 file digest against its ceiling: reading the file and digesting one buffer. Each
// ratio is a ratio of speeds, the library's form over the other.
//
//   CryptoBenchmark.exe [file size in MiB, default 256] [samples, default 7]
//
// The two sides of each comparison are timed back to back in every sample, the side that goes first
// taking turns, and the figure is the median of the per-sample ratios: a slow spell of the machine
// then spoils one sample, which the median drops, instead of one side's best.
#include "Utilities/Crypto/Crypto.h"

#include "Spread.h"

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

using VellumirTest::AsPrinted;
using VellumirTest::BuildTypeLine;
using VellumirTest::Spread;
using VellumirTest::SpreadOf;

using Clock = std::chrono::steady_clock;

constexpr double kShaGoal = 0.99;  // file form / ceiling, at least

double Seconds(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times every side once per sample; the starting side moves on by one from sample to sample.
std::vector<std::vector<double>> Interleaved(int samples, const std::vector<std::function<void()>>& sides)
{
    std::vector<std::vector<double>> seconds(sides.size());
    for (int s = 0; s < samples; ++s) {
        for (size_t k = 0; k < sides.size(); ++k) {
            const size_t side = (s + k) % sides.size();
            seconds[side].push_back(Seconds(sides[side]));
        }
    }
    return seconds;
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

void BenchGcm(size_t size, int iterations, int samples)
{
    const std::string plain(size, 'p');
    uint8_t key[32] = {1}, iv[12] = {2}, aad[16] = {3};
    std::vector<uint8_t> cipher, tag, refCipher, refTag;
    const auto seconds = Interleaved(samples, {[&] {
                                                   for (int i = 0; i < iterations; ++i)
                                                       UtilCrypto::EncryptAESGCM(plain, cipher, tag, key, iv, aad);
                                               },
                                               [&] {
                                                   for (int i = 0; i < iterations; ++i)
                                                       OnePieceGcm(plain, key, iv, aad, refCipher, refTag);
                                               }});
    std::vector<double> ratios;
    for (int s = 0; s < samples; ++s) ratios.push_back(seconds[1][s] / seconds[0][s]);
    const Spread ratio = SpreadOf(ratios);
    const double bytes = double(size) * iterations;
    const bool same = cipher == refCipher && tag == refTag;
    std::printf(
        "AES-256-GCM %8zu bytes, speed of 16-byte pieces / one piece: ratio min %.3f median %.3f max %.3f, n %d "
        "(report only)%s\n",
        size, ratio.min, ratio.median, ratio.max, samples, same ? "" : "  (OUTPUTS DIFFER)");
    std::printf("  medians: 16-byte pieces %.1f MiB/s, one piece %.1f MiB/s\n",
                MiBPerSecond(bytes, SpreadOf(seconds[0]).median), MiBPerSecond(bytes, SpreadOf(seconds[1]).median));
}

bool WriteTestFile(const std::wstring& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

bool BenchShaFile(size_t mib, int samples)
{
    const size_t size = mib * 1024 * 1024;
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 131 + (i >> 12));

    wchar_t temp[MAX_PATH];
    if (::GetTempPathW(MAX_PATH, temp) == 0) return false;
    const std::wstring path =
        std::wstring(temp) + L"vellumir-bench-" + std::to_wstring(::GetCurrentProcessId()) + L".bin";
    if (!WriteTestFile(path, data)) {
        std::printf("could not write the %zu MiB test file\n", mib);
        ::DeleteFileW(path.c_str());
        return false;
    }

    std::string fileDigest;
    UtilCrypto::Sha256(path, fileDigest, false, size, 1u << 20);  // warms the file cache
    std::vector<char> chunk(1u << 20);
    unsigned char digest[32];
    unsigned int digestLength = 0;
    const auto seconds = Interleaved(
        samples, {[&] { UtilCrypto::Sha256(path, fileDigest, false, size, 1u << 20); },
                  // The copy out of the file cache that any read of the file pays.
                  [&] {
                      std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
                      while (in.read(chunk.data(), std::streamsize(chunk.size()))) {
                      }
                  },
                  [&] { EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr); }});
    std::string memoryDigest;
    UtilCrypto::Sha256(data, memoryDigest, false);
    ::DeleteFileW(path.c_str());

    // With synchronous reads the file form can at best cost its reads plus one digest of the whole
    // content in one buffer: that sum is its ceiling, and a ratio of 1 means nothing is lost beyond it.
    std::vector<double> ratios;
    for (int s = 0; s < samples; ++s) ratios.push_back((seconds[1][s] + seconds[2][s]) / seconds[0][s]);
    const Spread ratio = SpreadOf(ratios);
    std::printf(
        "SHA-256 file %zu MiB, speed of the file form (1 MiB chunks) / its ceiling (reads + one-buffer digest): ratio "
        "min %.3f median %.3f "
        "max %.3f, n %d; goal >= %.2f: %s%s\n",
        mib, ratio.min, ratio.median, ratio.max, samples, kShaGoal,
        AsPrinted(ratio.median) >= kShaGoal ? "met" : "missed", fileDigest == memoryDigest ? "" : "  (DIGESTS DIFFER)");
    const double fileS = SpreadOf(seconds[0]).median, readS = SpreadOf(seconds[1]).median,
                 memoryS = SpreadOf(seconds[2]).median;
    std::printf(
        "  medians: file form %.1f ms (%.0f MiB/s); reads alone %.1f ms; one-buffer digest in memory %.1f ms "
        "(%.0f MiB/s)\n",
        fileS * 1000, MiBPerSecond(double(size), fileS), readS * 1000, memoryS * 1000,
        MiBPerSecond(double(size), memoryS));
    return fileDigest == memoryDigest;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 7;
    if (samples < 1) {
        std::printf("usage: CryptoBenchmark.exe [file size in MiB] [samples]\n");
        return 2;
    }
    std::printf("%s\n", BuildTypeLine(VELLUMIR_BUILD_TYPE).c_str());
    BenchGcm(1024, 20000, samples);
    BenchGcm(1024 * 1024, 40, samples);
    return BenchShaFile(mib == 0 ? 256 : mib, samples) ? 0 : 1;
}
