#include "Utilities/Crypto/Crypto.h"

#include "CryptoTestSupport.h"
#include "VellumirSettings.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <stdexcept>

using CryptoTest::kCryptoSource;
using VellumirTest::LogCapture;
using VellumirTest::RecordsAre;

namespace {

const char* const kDecrypt = "UtilCrypto::DecryptTripleDES";

std::string Encrypt(const std::string& plain)
{
    std::string hex;
    EXPECT_TRUE(UtilCrypto::EncryptTripleDES(plain, hex));
    return hex;
}

// DES-EDE3 in ECB without padding through the EVP interface, keyed with the three built keys.
std::vector<uint8_t> EvpEde3(const std::vector<uint8_t>& blocks)
{
    uint8_t key[24];
    const uint32_t seeds[3] = {VellumirSettings::DesSeed1, VellumirSettings::DesSeed2, VellumirSettings::DesSeed3};
    for (int k = 0; k < 3; ++k) {
        uint8_t part[8];
        UtilCrypto::_CreateDESKey(seeds[k], part);
        std::copy(part, part + 8, key + 8 * k);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(blocks.size() + 8);
    int n = 0, rest = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, blocks.data(), int(blocks.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &rest);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + rest));
    return out;
}

}  // namespace

TEST(TripleDes, KeyBuilderGivesThreeDistinctStableKeys)
{
    const uint32_t seeds[3] = {VellumirSettings::DesSeed1, VellumirSettings::DesSeed2, VellumirSettings::DesSeed3};
    std::vector<std::vector<uint8_t>> keys;
    for (uint32_t seed : seeds) {
        uint8_t a[8], b[8];
        UtilCrypto::_CreateDESKey(seed, a);
        UtilCrypto::_CreateDESKey(seed, b);
        EXPECT_TRUE(std::equal(a, a + 8, b));
        for (uint8_t byte : a) EXPECT_LE(byte, 254);
        keys.emplace_back(a, a + 8);
    }
    // Equal keys would collapse the cipher to single DES.
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[0], keys[2]);
}

// Known answers for the test settings (the debug and release-test presets), worked out away from
// this code: each key byte i is (constant / (seed + i)) % 255 by hand, and each cipher text is the
// host's `openssl enc -des-ede3 -nopad -K <key 1><key 2><key 3>` of the text completed with zero
// bytes, behind the complement byte. A changed key derivation makes every stored cipher text
// unreadable; only values fixed outside the code can show it.
TEST(TripleDes, KnownAnswersOfTheTestSettings)
{
    ASSERT_EQ(VellumirSettings::DesSeed1, 0x00007E57u) << "these answers belong to the test settings";
    ASSERT_EQ(VellumirSettings::DesSeed2, 0x00017E57u);
    ASSERT_EQ(VellumirSettings::DesSeed3, 0x00027E57u);
    ASSERT_EQ(VellumirSettings::DesConstant, 0x7E57C0DEu);

    const struct {
        uint32_t seed;
        const char* key;
    } keys[] = {
        // 0x7E57C0DE / 0x7E57 = 65537 -> 2, / 0x7E58 = 65535 -> 0, ... / 0x7E5E = 65523 -> 243
        {VellumirSettings::DesSeed1, "0200fdfbf9f7f5f3"},
        {VellumirSettings::DesSeed2, "ecebebebebebeaea"},
        {VellumirSettings::DesSeed3, "dddddcdcdcdcdcdc"},
    };
    for (const auto& k : keys) {
        uint8_t key[8];
        UtilCrypto::_CreateDESKey(k.seed, key);
        EXPECT_EQ(std::vector<uint8_t>(key, key + 8), VellumirTest::ParseHex(k.key)) << std::hex << k.seed;
    }

    const struct {
        std::string plain;
        const char* hex;
    } answers[] = {
        {"", "00"},
        {"Q", "07fdd7682b181e3cff"},
        {"Vellumi", "01948ddcc8067dd516"},
        {"Vellumir", "0063ca296be95bcf97"},
        {"Vellumir!", "0763ca296be95bcf97138d18fb65095015"},
    };
    for (const auto& a : answers) {
        EXPECT_EQ(Encrypt(a.plain), a.hex) << a.plain.size() << " bytes";
        std::string back = "stale";
        ASSERT_TRUE(UtilCrypto::DecryptTripleDES(std::string(a.hex), back)) << a.hex;
        EXPECT_EQ(back, a.plain);
    }

    // An odd hex digit after the known block is read alone as one more byte: nine cipher bytes.
    LogCapture log;
    std::string back = "stale";
    EXPECT_FALSE(UtilCrypto::DecryptTripleDES(std::string("0063ca296be95bcf97a"), back));
    EXPECT_EQ(back, "");
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kDecrypt, "Invalid cipher format.", kCryptoSource}}));
}

TEST(TripleDes, BlocksAndComplement)
{
    struct Case {
        size_t length;
        size_t cipherLength;
        uint32_t complement;
    } cases[] = {{0, 0, 0}, {1, 8, 7}, {5, 8, 3}, {7, 8, 1}, {8, 8, 0}, {9, 16, 7}, {16, 16, 0}, {17, 24, 7}};
    for (const auto& c : cases) {
        const std::string plain = VellumirTest::AsText(CryptoTest::Pattern(c.length, 0x61));
        std::vector<uint8_t> cipher(3, 0xEE);
        uint32_t complement = 99;
        ASSERT_TRUE(UtilCrypto::EncryptTripleDES(plain, cipher, complement));
        EXPECT_EQ(cipher.size(), c.cipherLength) << c.length;
        EXPECT_EQ(complement, c.complement) << c.length;

        // The blocks are DES-EDE3 ECB of the text completed with zero bytes.
        std::vector<uint8_t> padded(plain.begin(), plain.end());
        padded.resize(c.cipherLength, 0);
        EXPECT_EQ(cipher, EvpEde3(padded)) << c.length;

        const std::string hex = Encrypt(plain);
        EXPECT_EQ(hex.size(), 2 + 2 * c.cipherLength);
        EXPECT_EQ(hex.substr(0, 2), "0" + std::to_string(c.complement));

        LogCapture log;
        std::string back = "stale";
        ASSERT_TRUE(UtilCrypto::DecryptTripleDES(cipher, complement, back)) << c.length;
        EXPECT_EQ(back, plain);
        back = "stale";
        ASSERT_TRUE(UtilCrypto::DecryptTripleDES(hex, back)) << c.length;
        EXPECT_EQ(back, plain);
        EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
    }
    EXPECT_EQ(Encrypt(""), "00");
}

TEST(TripleDes, TrailingZeroBytesSurvive)
{
    for (const std::string& plain :
         {std::string("abc\0\0", 5), std::string("abcdefg\0", 8), std::string(9, '\0'), std::string("\0", 1)}) {
        std::string back;
        ASSERT_TRUE(UtilCrypto::DecryptTripleDES(Encrypt(plain), back));
        EXPECT_EQ(back, plain) << plain.size();
    }
}

TEST(TripleDes, EcbIsDeterministicBlockByBlock)
{
    const std::string plain = "AAAAAAAABBBBBBBBAAAAAAAA";
    const std::string hex = Encrypt(plain);
    EXPECT_EQ(hex, Encrypt(plain));
    const std::string first = hex.substr(2, 16), second = hex.substr(18, 16), third = hex.substr(34, 16);
    EXPECT_EQ(first, third);
    EXPECT_NE(first, second);
    EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);  // lower-case hex
}

TEST(TripleDes, TextFormReadsHexLikeStoul)
{
    const std::string plain = "upper and lower";
    const std::string hex = Encrypt(plain);
    std::string upper = hex;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    std::string back;
    ASSERT_TRUE(UtilCrypto::DecryptTripleDES(upper, back));
    EXPECT_EQ(back, plain);

    // A piece is read as base 16 with leading blank and sign accepted, reading up to a non-digit.
    std::string blankComplement = " 1" + hex.substr(2);
    ASSERT_TRUE(UtilCrypto::DecryptTripleDES(blankComplement, back));
    EXPECT_EQ(back, plain);
}

TEST(TripleDes, PieceWithoutDigitThrows)
{
    std::string back = "kept";
    try {
        UtilCrypto::DecryptTripleDES("00zz" + std::string(14, '0'), back);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoul argument");
    }
    EXPECT_EQ(back, "kept");
}

TEST(TripleDes, MalformedInputIsRefused)
{
    const std::string good = Encrypt("sixteen bytes!!!");
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"seven bytes after the count", "00" + std::string(14, '1'), "Invalid cipher format."},
        {"block and a half", good + "0102030405060708" + "0a0b0c0d", "Invalid cipher format."},
        {"count of 8", "08" + good.substr(2), "Invalid complement size."},
        {"count of ff", "ff" + good.substr(2), "Invalid complement size."},
        {"filler but no block", "03", "Invalid complement size."},
        {"no count at all", "", "Invalid cipher format."},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string back = "stale";
        EXPECT_FALSE(UtilCrypto::DecryptTripleDES(c.text, back)) << c.what;
        EXPECT_EQ(back, "") << c.what;
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kDecrypt, c.message, kCryptoSource}})) << c.what;
    }

    // The byte form leaves its output untouched.
    LogCapture log;
    std::string back = "untouched";
    EXPECT_FALSE(UtilCrypto::DecryptTripleDES(std::vector<uint8_t>(12), 0, back));
    EXPECT_FALSE(UtilCrypto::DecryptTripleDES(std::vector<uint8_t>(8), 8, back));
    EXPECT_EQ(back, "untouched");
    EXPECT_EQ(log.Records().size(), 2u);
    // An empty list with no filler is the empty text.
    EXPECT_TRUE(UtilCrypto::DecryptTripleDES(std::vector<uint8_t>(), 0, back));
    EXPECT_EQ(back, "");
    EXPECT_TRUE(UtilCrypto::DecryptTripleDES(std::string("00"), back));
    EXPECT_EQ(back, "");
}
