/*
 * Checks SHA-256 of texts, bytes and files, and SHA-1 of files, against known digests and against
 * one another. The file tests share a fixture that makes a folder, records the files written to it
 * and clears them away afterwards. Three outcomes are told apart: a digest, the empty text with a
 * log record when the input is refused, and the digest of zero bytes when there is nothing to
 * read. Outputs often start as "stale" so that a result that was never written shows, and a
 * LogCapture has to exist before the calls whose records it checks.
 */
#include "Utilities/Crypto/Crypto.h"

#include "CryptoTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>

using CryptoTest::kCryptoSource;
using VellumirTest::LogCapture;
using VellumirTest::RecordsAre;

namespace {

// The digests of zero bytes. They are the right answer for an empty text, and the file forms also
// give them for a path that yields no content.
const std::string kSha1Empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kSha256Empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// 56 bytes, or 448 bits. With the padding byte and the 8-byte length that makes 65, one more than
// a 64-byte block holds, so the padding spills into a second block.
const std::string kAbc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// Files in a folder of the test's own under the prefix's temp folder, removed again afterwards.
class ShaFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
        // GetTempPathW ends its path with a backslash, so none is added. The process id keeps test
        // programs that run at the same time out of each other's folder.
        _folder = std::wstring(temp) + L"vellumir-sha-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(_folder.c_str(), nullptr);
    }
    void TearDown() override
    {
        // Files go first, because RemoveDirectoryW removes only an empty folder. A file created
        // other than through File would not be in the list and would keep the folder in place.
        for (const auto& file : _files) ::DeleteFileW(file.c_str());
        ::RemoveDirectoryW(_folder.c_str());
    }

    // Writes the content byte for byte; binary mode keeps line ends from being translated, which
    // would change the digest. The stream is closed before the path is returned, so the hashing
    // code finds the complete file.
    std::wstring File(const std::wstring& name, const std::string& content)
    {
        const std::wstring path = _folder + L"\\" + name;
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        _files.push_back(path);
        return path;
    }

    std::wstring _folder;
    std::vector<std::wstring> _files;
};

// Lower-case digest by way of the text form, used as the reference where a test has no published
// value.
std::string Sha256Of(const std::string& text)
{
    std::string out;
    UtilCrypto::Sha256(text, out, false);
    return out;
}

}  // namespace

TEST(Sha, Fips180VectorsForTextAndBytes)
{
    LogCapture log;
    const std::string million(1000000, 'a');
    struct Case {
        std::string text, sha256;
    } cases[] = {
        {"", kSha256Empty},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kAbc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        UtilCrypto::Sha256(c.text, out, false);
        EXPECT_EQ(out, c.sha256) << c.text.size();
        UtilCrypto::Sha256(std::vector<uint8_t>(c.text.begin(), c.text.end()), out, false);
        EXPECT_EQ(out, c.sha256) << c.text.size();
    }
    EXPECT_TRUE(log.Records().empty());
}

TEST(Sha, CaseFlagAndEmbeddedNul)
{
    std::string upper;
    UtilCrypto::Sha256(std::string("abc"), upper, true);
    EXPECT_EQ(upper, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Every byte up to the length is hashed, the NUL and what follows it included.
    const std::string withNul("ab\0c", 4);
    // Had hashing stopped at the NUL, both sides would be the digest of "ab" and equal.
    EXPECT_NE(Sha256Of(withNul), Sha256Of("ab"));
    std::string bytes;
    UtilCrypto::Sha256(std::vector<uint8_t>{'a', 'b', 0, 'c'}, bytes, false);
    EXPECT_EQ(Sha256Of(withNul), bytes);
}

TEST_F(ShaFiles, FileFormsMatchKnownDigestsForEveryChunkSize)
{
    const std::string million(1000000, 'a');
    const auto abc = File(L"abc.bin", "abc");
    const auto longer = File(L"448.bin", kAbc448);
    const auto big = File(L"million.bin", million);
    struct Case {
        std::wstring path;
        std::string sha1, sha256;
    } cases[] = {
        {abc, "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {longer, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {big, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        // Chunks that divide the size, leave a last short piece, equal it, or exceed it.
        for (uint32_t chunk : {1u, 3u, 4u, 56u, 64u, 4096u, 1000000u, 1u << 20}) {
            // The million bytes still meet the interesting cases: 64 divides them into 15625
            // chunks, 4096 leaves a last piece of 576, 1000000 equals the size and 1 << 20 exceeds
            // it. The small files cover the chunks of 1, 3, 4 and 56.
            if (chunk < 64 && c.path == big) continue;  // a byte at a time through a million is only slow
            std::string out1 = "stale", out256 = "stale";
            // The maximum, 1048576, lies above the largest file, so the size limit plays no part
            // here.
            UtilCrypto::Sha1(c.path, out1, false, 1u << 20, chunk);
            UtilCrypto::Sha256(c.path, out256, false, 1u << 20, chunk);
            EXPECT_EQ(out1, c.sha1) << chunk;
            EXPECT_EQ(out256, c.sha256) << chunk;
        }
    }
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST_F(ShaFiles, FileFormEqualsByteFormOnChunkBoundaries)
{
    // 10 bytes in chunks of 4 are read as 4, 4 and 2; 8 bytes as 4 and 4.
    for (size_t size : {size_t(8), size_t(10), size_t(4097)}) {
        const auto content = CryptoTest::Pattern(size, 0x42);
        const auto path = File(L"pattern" + std::to_wstring(size) + L".bin", VellumirTest::AsText(content));
        std::string fromBytes, fromFile;
        UtilCrypto::Sha256(content, fromBytes, true);
        // The maximum is the exact size of the file, which is still allowed. 4097 bytes end with a
        // piece of a single byte after 1024 full chunks.
        UtilCrypto::Sha256(path, fromFile, true, size, 4);
        EXPECT_EQ(fromFile, fromBytes) << size;
    }
}

TEST_F(ShaFiles, MaxSizeBoundary)
{
    const auto path = File(L"ten.bin", "0123456789");
    {
        LogCapture log;
        std::string out;
        UtilCrypto::Sha256(path, out, false, 10, 4);  // exactly the maximum is hashed
        EXPECT_EQ(out, Sha256Of("0123456789"));
        EXPECT_TRUE(log.Records().empty());
    }
    struct Case {
        bool sha1;
        const char* function;
    } cases[] = {{true, "UtilCrypto::Sha1"}, {false, "UtilCrypto::Sha256"}};
    // The file has 10 bytes and the maximum is 9, one too few. Both algorithms must refuse it with
    // a warning under their own name and clear the old output.
    for (const auto& c : cases) {
        LogCapture log;
        std::string out = "stale";
        if (c.sha1)
            UtilCrypto::Sha1(path, out, false, 9, 4);
        else
            UtilCrypto::Sha256(path, out, false, 9, 4);
        EXPECT_EQ(out, "");
        // The number is the caller's maximum, not the file's size.
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::warn, c.function, "Exceed the max size (9)", kCryptoSource}}));
    }
}

TEST_F(ShaFiles, MissingOrEmptyFileGivesTheEmptyDigestWithoutRecord)
{
    const auto empty = File(L"empty.bin", "");
    LogCapture log;
    // An empty file, a path that does not exist and a folder all count as zero bytes. A caller
    // cannot tell them apart by the digest, and no record points to the missing file.
    for (const std::wstring& path : {empty, _folder + L"\\missing.bin", _folder}) {
        std::string out1 = "stale", out256 = "stale";
        UtilCrypto::Sha1(path, out1, false, 100, 16);
        UtilCrypto::Sha256(path, out256, false, 100, 16);
        EXPECT_EQ(out1, kSha1Empty);
        EXPECT_EQ(out256, kSha256Empty);
    }
    // A maximum of 0 still admits them: the measured size is 0.
    std::string out;
    UtilCrypto::Sha256(_folder + L"\\missing.bin", out, false, 0, 16);
    EXPECT_EQ(out, kSha256Empty);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST_F(ShaFiles, ChunkSizeZeroIsRefusedForAFileWithContent)
{
    const auto path = File(L"three.bin", "abc");
    LogCapture log;
    std::string out = "stale";
    // The maximum of 100 is well above the 3 bytes, so the refusal can come only from the chunk
    // size. Reading zero bytes at a time would never reach the end of the file.
    UtilCrypto::Sha256(path, out, false, 100, 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, "UtilCrypto::Sha256", "Invalid chunk size (0)", kCryptoSource}}));
}
