// RAND_METHOD is the one way to make the generator fail on demand; it is marked deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Utilities/Crypto/Crypto.h"

#include "CryptoTestSupport.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using CryptoTest::kCryptoSource;
using VellumirTest::AsText;
using VellumirTest::LogCapture;
using VellumirTest::LowerHex;
using VellumirTest::ParseHex;
using VellumirTest::RecordsAre;

namespace {

// The qualified names the library writes with its records. The byte form and the text form are
// expected under the same name, so a record alone does not tell which of them refused.
const char* const kEncrypt = "UtilCrypto::EncryptAESGCM";
const char* const kDecrypt = "UtilCrypto::DecryptAESGCM";

// One valid key set in the sizes AES-256-GCM takes here: 32 bytes of key, 12 of IV, 16 of AAD. The
// values are fixed, so a failing run can be repeated exactly.
struct Params {
    std::vector<uint8_t> key = CryptoTest::Pattern(32, 3);
    std::vector<uint8_t> iv = CryptoTest::Pattern(12, 7);
    std::vector<uint8_t> aad = CryptoTest::Pattern(16, 11);
};

// The same AES-256-GCM in one update of the whole text, as a reference for the piecewise feeding.
void OnePieceEncrypt(const std::vector<uint8_t>& plain, const Params& p, std::vector<uint8_t>& cipher,
                     std::vector<uint8_t>& tag)
{
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void and hands its results back through references. A fatal failure here ends the helper,
    // not the test that called it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_NE(ctx, nullptr);
    int len = 0;
    // OpenSSL writes through raw pointers and never grows a vector, so both outputs get their
    // final size first. GCM cipher text is as long as the plain text.
    cipher.assign(plain.size(), 0);
    tag.assign(16, 0);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, p.key.data(), p.iv.data()), 1);
    // A null output pointer makes the update take its input as AAD: authenticated but not
    // encrypted. This has to come before any plain text is fed.
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, p.aad.data(), 16), 1);
    // An empty text has no bytes to feed, and data() of an empty vector may be null. The tag then
    // covers the AAD alone.
    if (!plain.empty()) {
        ASSERT_EQ(EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), int(plain.size())), 1);
    }
    // GCM leaves nothing over to write at the end, so this block only gives the call a valid
    // address. The final step is still required, because it completes the tag that the next call
    // reads.
    unsigned char rest[16];
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, rest, &len), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
    EVP_CIPHER_CTX_free(ctx);
}

// While alive, RAND_bytes is answered here: every draw fills its buffer with 0xA5, so bytes left
// behind show, and the draw numbered `failingDraw` (from 1) then answers 0. The generator that was
// in place before is put back on every road out of a test.
class FailingGenerator {
public:
    // The method in place is remembered by the initialiser, before the body replaces it. The
    // counters are reset before the switch, so the first draw answered here is number 1. They are
    // static and shared, so two of these objects must not be alive at once.
    explicit FailingGenerator(int failingDraw) : _previous(RAND_get_rand_method())
    {
        s_failingDraw = failingDraw;
        s_draws = 0;
        RAND_set_rand_method(&kMethod);
    }
    ~FailingGenerator() { RAND_set_rand_method(_previous); }
    FailingGenerator(const FailingGenerator&) = delete;
    FailingGenerator& operator=(const FailingGenerator&) = delete;

    // Static, so the count can still be read after the object is gone; the next constructor sets
    // it back to 0.
    static int Draws() { return s_draws; }

private:
    static int Bytes(unsigned char* buffer, int count)
    {
        // The buffer is filled before the answer is chosen, so the failing draw leaves bytes
        // behind as well.
        std::fill(buffer, buffer + count, static_cast<unsigned char>(0xA5));
        // Exactly one draw fails. With s_failingDraw 2, the first draw makes the count 1 and
        // answers 1, the second makes it 2 and answers 0, and a third would succeed again.
        return ++s_draws == s_failingDraw ? 0 : 1;
    }
    static int Status() { return 1; }

    // OpenSSL calls plain function pointers with no object argument, so the callbacks and their
    // state are static. Bytes stands in both the ordinary and the pseudo-random slot, so neither
    // way of drawing escapes the count. The table has static storage because OpenSSL keeps its
    // address, not a copy.
    static constexpr RAND_METHOD kMethod = {nullptr, &Bytes, nullptr, nullptr, &Bytes, &Status};
    static inline int s_failingDraw = 0;
    static inline int s_draws = 0;
    const RAND_METHOD* _previous;
};

// Takes a pointer and a size, not a whole array, so callers can leave out the guard byte behind
// the data. A size of 0 counts as all zero.
bool AllZero(const uint8_t* bytes, size_t size)
{
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

}  // namespace

TEST(AesGcm, PublishedVectors)
{
    // NIST CAVP gcmEncryptExtIV256 (96-bit IV, 128-bit AAD, 128-bit tag), Count 0 of the groups with
    // 104, 128 and 408 bits of plain text: a lone short piece, one whole piece, and three whole
    // pieces followed by a short one.
    struct Vector {
        // Hex texts. The tag and cipher strings are in lower case, so joined they can be compared
        // directly with the text form's output.
        const char *key, *iv, *aad, *plain, *cipher, *tag;
    } vectors[] = {
        {"dad89d9be9bba138cdcf8752c45b579d7e27c3dbb40f53e771dd8cfd500aa2d5", "cfb2aec82cfa6c7d89ee72ff",
         "6e43784a91851a77667a02198e28dc32", "b526ba1050177d05b0f72f8d67", "8b29e66e924ecae84f6d8f7d68",
         "1e365805c8f28b2ed8a5cadfd9079158"},
        {"92e11dcdaa866f5ce790fd24501f92509aacf4cb8b1339d50c9c1240935dd08b", "ac93a1a6145299bde902f21a",
         "1e0889016f67601c8ebea4943bc23ad6", "2d71bcfa914e4ac045b2aa60955fad24", "8995ae2e6df3dbf96fac7b7137bae67f",
         "eca5aa77d51d4a0a14d9c51e1da474ab"},
        {"5fe01c4baf01cbe07796d5aaef6ec1f45193a98a223594ae4f0ef4952e82e330", "bd587321566c7f1a5dd8652d",
         "9013617817dda947e135ee6dd3653382",
         "881dc6c7a5d4509f3c4bd2daab08f165ddc204489aa8134562a4eac3d0bcad7965847b102733bb63d1e5c598ece0c3e5dadddd",
         "16e375b4973b339d3f746c1c5a568bc7526e909ddff1e19c95c94a6ccff210c9a4a40679de5760c396ac0e2ceb1234f9f5fe26",
         "abd3d26d65a6275f7a4f56b422acab49"},
    };
    for (const auto& v : vectors) {
        // A new capture for each vector, so the check for no records at the end speaks of this
        // vector alone.
        LogCapture log;
        const auto key = ParseHex(v.key), iv = ParseHex(v.iv), aad = ParseHex(v.aad), plain = ParseHex(v.plain);
        std::vector<uint8_t> cipher, tag;
        ASSERT_TRUE(UtilCrypto::EncryptAESGCM(AsText(plain), cipher, tag, key.data(), iv.data(), aad.data()));
        EXPECT_EQ(cipher, ParseHex(v.cipher)) << v.plain;
        EXPECT_EQ(tag, ParseHex(v.tag)) << v.plain;

        std::string back = "stale";
        // Decrypts the published cipher text and tag, not the ones just computed, so a mistake
        // shared by both directions cannot cancel itself out.
        ASSERT_TRUE(
            UtilCrypto::DecryptAESGCM(ParseHex(v.cipher), ParseHex(v.tag), back, key.data(), iv.data(), aad.data()));
        EXPECT_EQ(back, AsText(plain));

        std::string hex;
        ASSERT_TRUE(UtilCrypto::EncryptAESGCM(AsText(plain), hex, key.data(), iv.data(), aad.data()));
        EXPECT_EQ(hex, std::string(v.tag) + v.cipher);
        EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
    }
}

TEST(AesGcm, PiecewiseFeedingEqualsOnePieceEncryption)
{
    const Params p;
    // The lengths lie on and around multiples of the 16-byte block, where a piecewise loop is most
    // easily off by one. 4099 is 256 blocks and 3 bytes, a long run that ends in a short piece.
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 48, 4099}) {
        const auto plain = CryptoTest::Pattern(n, uint8_t(n));
        std::vector<uint8_t> expectedCipher, expectedTag;
        OnePieceEncrypt(plain, p, expectedCipher, expectedTag);

        LogCapture log;
        std::vector<uint8_t> cipher(5, 0xEE), tag;  // stale content is replaced
        ASSERT_TRUE(UtilCrypto::EncryptAESGCM(AsText(plain), cipher, tag, p.key.data(), p.iv.data(), p.aad.data()));
        EXPECT_EQ(cipher, expectedCipher) << n;
        EXPECT_EQ(tag, expectedTag) << n;

        // These 34 characters are longer than the inputs up to 33 bytes and shorter than those of
        // 48 and 4099, so the output has to shrink in some rounds and grow in others.
        std::string back = "stale text longer than some inputs";
        ASSERT_TRUE(UtilCrypto::DecryptAESGCM(cipher, tag, back, p.key.data(), p.iv.data(), p.aad.data())) << n;
        EXPECT_EQ(back, AsText(plain)) << n;
        EXPECT_TRUE(log.Records().empty()) << n << VellumirTest::Describe(log.Records());
    }
}

// Encryption adds no randomness of its own: key, IV, AAD and text settle the result. Fresh IVs are
// therefore the caller's business.
TEST(AesGcm, SameInputsGiveSameOutputs)
{
    const Params p;
    std::vector<uint8_t> c1, t1, c2, t2;
    ASSERT_TRUE(UtilCrypto::EncryptAESGCM("same text", c1, t1, p.key.data(), p.iv.data(), p.aad.data()));
    ASSERT_TRUE(UtilCrypto::EncryptAESGCM("same text", c2, t2, p.key.data(), p.iv.data(), p.aad.data()));
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(t1, t2);
}

TEST(AesGcm, TamperingFailsVerification)
{
    const Params p;
    const std::string plain(40, 's');
    std::vector<uint8_t> cipher, tag;
    ASSERT_TRUE(UtilCrypto::EncryptAESGCM(plain, cipher, tag, p.key.data(), p.iv.data(), p.aad.data()));

    struct Case {
        // Each case carries its own copies, so changing one part leaves the others valid and the
        // failure can only come from that part. Key and IV stay right throughout.
        const char* what;
        std::vector<uint8_t> cipher, tag, aad;
    };
    std::vector<Case> cases;
    cases.push_back({"cipher byte", cipher, tag, p.aad});
    // Index 39 is the last of 40 bytes. It lies in the short third piece (bytes 32 to 39), so the
    // tail must be covered by the tag too.
    cases.back().cipher[39] ^= 0x01;
    cases.push_back({"tag byte", cipher, tag, p.aad});
    cases.back().tag[0] ^= 0x80;
    cases.push_back({"aad byte", cipher, tag, p.aad});
    cases.back().aad[15] ^= 0x01;
    // The bytes that remain are all genuine. The check must still fail, because the tag also
    // covers the length of the cipher text.
    cases.push_back({"cipher cut", std::vector<uint8_t>(cipher.begin(), cipher.end() - 1), tag, p.aad});
    for (const auto& c : cases) {
        LogCapture log;
        std::string out;
        EXPECT_FALSE(UtilCrypto::DecryptAESGCM(c.cipher, c.tag, out, p.key.data(), p.iv.data(), c.aad.data()))
            << c.what;
        // The byte form leaves its output at the cipher text's length even on failure, so a caller
        // must go by the returned value and not by whether the text is empty.
        EXPECT_EQ(out.size(), c.cipher.size()) << c.what;  // sized, of no meaning
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kDecrypt, "AES-GCM verify failed", kCryptoSource}}))
            << c.what;

        // The text form gives the empty text instead.
        std::vector<uint8_t> joined(c.tag);
        // The text form expects the tag first and the cipher text after it. For the cut case that
        // is 16 + 39 = 55 bytes, or 110 hex digits.
        joined.insert(joined.end(), c.cipher.begin(), c.cipher.end());
        const std::string hex = LowerHex(joined);
        std::string textOut = "stale";
        // Drops the byte form's record, so the check below sees only what the text form wrote.
        log.Clear();
        EXPECT_FALSE(UtilCrypto::DecryptAESGCM(hex, textOut, p.key.data(), p.iv.data(), c.aad.data())) << c.what;
        EXPECT_EQ(textOut, "") << c.what;
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kDecrypt, "AES-GCM verify failed", kCryptoSource}}))
            << c.what;
    }
}

TEST(AesGcm, NullParametersAreRefusedWithOutputsSized)
{
    const Params p;
    const uint8_t* k = p.key.data();
    const uint8_t* i = p.iv.data();
    const uint8_t* a = p.aad.data();
    struct Case {
        // Each pointer is null once on its own, so a check that forgot one of them would show; the
        // last row has all three null.
        const uint8_t *key, *iv, *aad;
    } cases[] = {{nullptr, i, a}, {k, nullptr, a}, {k, i, nullptr}, {nullptr, nullptr, nullptr}};
    for (const auto& c : cases) {
        LogCapture log;
        std::vector<uint8_t> cipher, tag;
        EXPECT_FALSE(UtilCrypto::EncryptAESGCM(std::string(21, 'x'), cipher, tag, c.key, c.iv, c.aad));
        // The outputs are sized before the parameters are refused: 21 bytes for the text and 16
        // for the tag. Their content carries no result.
        EXPECT_EQ(cipher.size(), 21u);
        EXPECT_EQ(tag.size(), 16u);
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kEncrypt, "Invalid parameters", kCryptoSource}}));

        log.Clear();
        std::string plain;
        EXPECT_FALSE(
            UtilCrypto::DecryptAESGCM(std::vector<uint8_t>(9), std::vector<uint8_t>(16), plain, c.key, c.iv, c.aad));
        EXPECT_EQ(plain.size(), 9u);
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kDecrypt, "Invalid parameters", kCryptoSource}}));

        log.Clear();
        std::string hex = "stale";
        EXPECT_FALSE(UtilCrypto::EncryptAESGCM("abc", hex, c.key, c.iv, c.aad));
        // Unlike the byte form, the text form leaves nothing of its earlier content or of a
        // partial result after a refusal.
        EXPECT_EQ(hex, "");
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kEncrypt, "Invalid parameters", kCryptoSource}}));
    }
}

TEST(AesGcm, ShortTagListIsRefusedNotOverread)
{
    const Params p;
    std::vector<uint8_t> cipher, tag;
    ASSERT_TRUE(UtilCrypto::EncryptAESGCM("twelve bytes", cipher, tag, p.key.data(), p.iv.data(), p.aad.data()));
    // One byte short of a tag. OpenSSL is given a pointer and a length of 16, so the list's size
    // has to be checked before its data is handed over.
    tag.resize(15);
    LogCapture log;
    std::string plain;
    EXPECT_FALSE(UtilCrypto::DecryptAESGCM(cipher, tag, plain, p.key.data(), p.iv.data(), p.aad.data()));
    EXPECT_EQ(plain.size(), 12u);
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kDecrypt, "Invalid parameters", kCryptoSource}}));
}

TEST(AesGcm, HexFormBeginsWithTagInLowerCase)
{
    const Params p;
    for (size_t n : {0, 1, 16, 100}) {
        const std::string plain = AsText(CryptoTest::Pattern(n, 0xA0));
        std::vector<uint8_t> cipher, tag;
        ASSERT_TRUE(UtilCrypto::EncryptAESGCM(plain, cipher, tag, p.key.data(), p.iv.data(), p.aad.data()));

        std::string hex;
        ASSERT_TRUE(UtilCrypto::EncryptAESGCM(plain, hex, p.key.data(), p.iv.data(), p.aad.data()));
        // Two digits a byte: 32 for the tag and 2n for the cipher text, so 100 bytes give 232
        // digits and an empty text gives the tag's 32 alone.
        ASSERT_EQ(hex.size(), 32 + 2 * n);
        EXPECT_EQ(ParseHex(hex.substr(0, 32)), tag);
        EXPECT_EQ(ParseHex(hex.substr(32)), cipher);
        // Looks at each character because the parsed comparisons above do not by themselves settle
        // the letter case.
        for (char ch : hex)
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f')) << hex;

        std::string back = "stale";
        ASSERT_TRUE(UtilCrypto::DecryptAESGCM(hex, back, p.key.data(), p.iv.data(), p.aad.data()));
        EXPECT_EQ(back, plain);
    }
}

TEST(AesGcm, HexTextThatYieldsNoTagIsRefused)
{
    const Params p;
    {
        // Fewer bytes than a tag: no cipher text, a short tag, refused by the byte form.
        LogCapture log;
        std::string plain = "stale";
        // 30 digits make 15 bytes, one less than a tag.
        EXPECT_FALSE(UtilCrypto::DecryptAESGCM(std::string(30, 'a'), plain, p.key.data(), p.iv.data(), p.aad.data()));
        EXPECT_EQ(plain, "");
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kDecrypt, "Invalid parameters", kCryptoSource}}));
    }
    {
        // Text that is not hex: the hex reader's own record, then the refusal.
        LogCapture log;
        std::string plain = "stale";
        EXPECT_FALSE(
            UtilCrypto::DecryptAESGCM("zz" + std::string(40, '0'), plain, p.key.data(), p.iv.data(), p.aad.data()));
        EXPECT_EQ(plain, "");
        const auto records = log.Records();
        // Fatal, because the next check indexes into the list.
        ASSERT_EQ(records.size(), 2u) << VellumirTest::Describe(records);
        EXPECT_EQ(records[0].function, "UtilString::FromHex");
        EXPECT_TRUE(log.Has(spdlog::level::err, kDecrypt, "Invalid parameters"));
    }
}

TEST(AesGcm, GenerateAESGCMKeyFillsAllThreeOrNothing)
{
    // Each array is one byte longer than what the call fills. The last byte keeps its 0xEE and
    // shows any write past the end.
    uint8_t key[33], iv[13], aad[17];
    std::fill(std::begin(key), std::end(key), 0xEE);
    std::fill(std::begin(iv), std::end(iv), 0xEE);
    std::fill(std::begin(aad), std::end(aad), 0xEE);
    // One null pointer stops the whole call: the key and AAD buffers are valid, yet must not be
    // touched.
    UtilCrypto::GenerateAESGCMKey(key, nullptr, aad);
    for (uint8_t b : key) EXPECT_EQ(b, 0xEE);
    for (uint8_t b : aad) EXPECT_EQ(b, 0xEE);

    UtilCrypto::GenerateAESGCMKey(key, iv, aad);
    // Only the sizes belong to the call: the byte after each stays as it was.
    EXPECT_EQ(key[32], 0xEE);
    EXPECT_EQ(iv[12], 0xEE);
    EXPECT_EQ(aad[16], 0xEE);
    uint8_t key2[32], iv2[12], aad2[16];
    UtilCrypto::GenerateAESGCMKey(key2, iv2, aad2);
    // Two independent draws could match by chance, but even for the 12-byte IV the odds are 1 in 2
    // to the 96th, so a match means the bytes are not random.
    EXPECT_NE(std::vector<uint8_t>(key, key + 32), std::vector<uint8_t>(key2, key2 + 32));
    EXPECT_NE(std::vector<uint8_t>(iv, iv + 12), std::vector<uint8_t>(iv2, iv2 + 12));
    EXPECT_NE(std::vector<uint8_t>(aad, aad + 16), std::vector<uint8_t>(aad2, aad2 + 16));

    // The generated material works as a key set.
    std::string hex, back;
    ASSERT_TRUE(UtilCrypto::EncryptAESGCM("fresh", hex, key, iv, aad));
    ASSERT_TRUE(UtilCrypto::DecryptAESGCM(hex, back, key, iv, aad));
    EXPECT_EQ(back, "fresh");
}

TEST(AesGcm, GenerateAESGCMKeyLeavesNoHalfRandomKeyWhenTheGeneratorFails)
{
    // The generator fails on the key's, the IV's or the AAD's draw; the draws before it succeeded.
    for (int failingDraw : {1, 2, 3}) {
        // Adds the draw's number to any failure message, since the three rounds share the same
        // checks.
        SCOPED_TRACE("failing draw " + std::to_string(failingDraw));
        uint8_t key[33], iv[13], aad[17];
        std::fill(std::begin(key), std::end(key), 0xEE);
        std::fill(std::begin(iv), std::end(iv), 0xEE);
        std::fill(std::begin(aad), std::end(aad), 0xEE);
        LogCapture log;
        {
            // The inner scope ends the replacement before the checks below, which need the default
            // generator back.
            FailingGenerator generator(failingDraw);
            UtilCrypto::GenerateAESGCMKey(key, iv, aad);
            // At least, not exactly: the failing draw must have been reached, while further draws
            // after it are left open.
            EXPECT_GE(FailingGenerator::Draws(), failingDraw);
        }
        EXPECT_EQ(RAND_get_rand_method(), RAND_OpenSSL()) << "the default generator is back";
        // Zero differs from both the 0xEE start and the 0xA5 of a draw. When draw 3 fails, the key
        // and IV were already filled successfully and must be cleared as well.
        EXPECT_TRUE(AllZero(key, 32));
        EXPECT_TRUE(AllZero(iv, 12));
        EXPECT_TRUE(AllZero(aad, 16));
        EXPECT_EQ(key[32], 0xEE);
        EXPECT_EQ(iv[12], 0xEE);
        EXPECT_EQ(aad[16], 0xEE);
        EXPECT_TRUE(RecordsAre(
            log, {{spdlog::level::err, "UtilCrypto::GenerateAESGCMKey", "RAND_bytes failed", kCryptoSource}}));
    }
}

TEST(Adapter, RandomBytesAreNoneWhenTheGeneratorFails)
{
    // The failing draw has written its bytes all the same: neither they nor the list's zero start
    // may pass for random bytes.
    UtilCryptoAdapter adapter;
    LogCapture log;
    // Starts with one element, so an empty list afterwards can only be the call's answer.
    std::vector<uint8_t> bytes = {1};
    {
        FailingGenerator generator(1);
        bytes = adapter.GenerateRandomBytes(16);
        // Exactly one draw: a failure is not tried again. A second draw would have succeeded here
        // and hidden it.
        EXPECT_EQ(FailingGenerator::Draws(), 1);
    }
    EXPECT_EQ(RAND_get_rand_method(), RAND_OpenSSL()) << "the default generator is back";
    EXPECT_TRUE(bytes.empty()) << LowerHex(bytes);
    // The adapter reports this failure by the empty list alone and logs nothing.
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
    // With the generator restored, the same adapter works again, so an earlier failure leaves no
    // lasting state in it.
    EXPECT_EQ(adapter.GenerateRandomBytes(16).size(), 16u);
}
