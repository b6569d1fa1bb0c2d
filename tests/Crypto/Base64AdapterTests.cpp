/*
 * Checks the Base64 operations of UtilCrypto and the adapter that offers them, AES-GCM and random
 * bytes through the ICrypto interface. The Base64 tests encode known or patterned bytes and
 * compare the text, then feed valid, padded and malformed text to the decoder. Output arguments
 * mostly start with leftover content, so a result that was appended or never written shows up. The
 * adapter tests compare its answers with direct UtilCrypto calls and hand it lists of wrong sizes.
 * Where logging matters, a LogCapture opened before the call holds the records to compare.
 */
#include "Utilities/Crypto/Crypto.h"

#include "CryptoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using CryptoTest::kCryptoSource;
using VellumirTest::Bytes;
using VellumirTest::LogCapture;
using VellumirTest::RecordsAre;

namespace {

// The interface seals through its own Base64 step; this one refuses every list, as the real encoder
// refuses a blob too long for it.
class RefusingEncoder : public UtilCryptoAdapter {
public:
    std::string Base64Encode(const std::vector<uint8_t>&) override { return {}; }
};

}  // namespace

TEST(Base64, Rfc4648VectorsBothWays)
{
    struct Case {
        const char *plain, *encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    LogCapture log;
    for (const auto& c : cases) {
        // The encoder has to replace this text, not append to it; with the empty vector it must
        // end up empty.
        std::string text = "stale";
        UtilCrypto::Base64Encode(Bytes(c.plain), text);
        EXPECT_EQ(text, c.encoded);
        // Decoding empty text counts as a failure, so the empty vector only goes one way here.
        if (*c.plain == '\0') continue;
        // Three filler bytes make the decoder's sizing visible: "f" must shrink the list to one
        // byte and "foobar" must grow it to six.
        std::vector<uint8_t> bytes(3, 0xEE);
        EXPECT_TRUE(UtilCrypto::Base64Decode(c.encoded, bytes)) << c.encoded;
        EXPECT_EQ(bytes, Bytes(c.plain)) << c.encoded;
    }
    EXPECT_TRUE(log.Records().empty());
}

TEST(Base64, LongInputStaysOnOneLine)
{
    // 48 bytes give exactly 64 characters, a full line in PEM-style Base64, and 60 bytes give 80,
    // past that limit. The larger sizes would need many breaks if the encoder wrapped its lines.
    for (size_t n : {size_t(48), size_t(60), size_t(64), size_t(3000), size_t(200000)}) {
        const auto bytes = CryptoTest::Pattern(n, 9);
        std::string text;
        UtilCrypto::Base64Encode(bytes, text);
        // Every started group of three bytes costs four characters: for 64 bytes, (64 + 2) / 3 is
        // 22 groups, so 88 characters.
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3)) << n;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << n;
        std::vector<uint8_t> back;
        ASSERT_TRUE(UtilCrypto::Base64Decode(text, back)) << n;  // one read gives everything back
        EXPECT_EQ(back, bytes) << n;
    }
    std::string sixty;
    UtilCrypto::Base64Encode(std::vector<uint8_t>(60, 0xFF), sixty);
    // 60 bytes of 0xFF are 480 one bits, or 80 groups of six; each group is 63, which the alphabet
    // writes as '/'.
    EXPECT_EQ(sixty, std::string(80, '/'));
}

TEST(Base64, EveryByteValueRoundTrips)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
    // A step of 37 moves the remainder modulo 3 on by one, so the lengths 1, 38 and 75 end with
    // two pads, one pad and none.
    for (size_t n = 1; n <= all.size(); n += 37) {
        const std::vector<uint8_t> part(all.begin(), all.begin() + n);
        std::string text;
        UtilCrypto::Base64Encode(part, text);
        std::vector<uint8_t> back;
        ASSERT_TRUE(UtilCrypto::Base64Decode(text, back));
        EXPECT_EQ(back, part);
    }
}

TEST(Base64, TextThatDecodesToNothingFails)
{
    LogCapture log;
    // Having no bytes to return is reported as failure, so a caller cannot get true together with
    // an empty list.
    for (const char* text : {"", "!!!!", "\n"}) {
        std::vector<uint8_t> bytes;
        EXPECT_FALSE(UtilCrypto::Base64Decode(text, bytes)) << text;
    }
    EXPECT_TRUE(log.Records().empty());  // the Base64 operations log nothing
}

TEST(Base64, TheListHoldsOnlyDecodedBytes)
{
    // "=" is padding at the end of the text and nothing else: elsewhere it must not turn into bytes.
    struct Case {
        const char* text;
        bool decodes;
        // The expected content after the call; it is "" for each refused text, because a refusal
        // also has to empty the list.
        const char* bytes;
    } cases[] = {
        {"====", false, ""},
        {"Zm9vYg==Zm9v", false, ""},
        {"Zg==Zg==", false, ""},
        {"Zm9v====", false, ""},
        {"Zm9vYg=x", false, ""},
        {"Zm=9", false, ""},
        {"==", false, ""},
        {"Zm9vYg==", true, "foob"},
        {"Zm9vYmE=", true, "fooba"},
        {"Zm9vYmFy", true, "foobar"},
        // Three pads are more than any group of the encoder has.
        {"Zm9vY===", false, ""},
        {"Z===", false, ""},
        {"Zg===", false, ""},
        // White space that ends the text is skipped, after the padding as after a full group; padding
        // inside the text stays refused when white space follows.
        {"Zm9vYg==\n", true, "foob"},
        {"Zm9vYg==\r\n", true, "foob"},
        {"Zm9vYg== ", true, "foob"},
        {"Zm9vYmE=\t", true, "fooba"},
        {"Zm9vYmFy\n", true, "foobar"},
        {"Zm9vYg==Zm9v\n", false, ""},
        {"====\r\n", false, ""},
        {"Zm9vY===\n", false, ""},
    };
    UtilCryptoAdapter adapter;
    LogCapture log;
    for (const auto& c : cases) {
        // Filler that a refusal must remove; if the decoder returned early without clearing, these
        // two bytes would show in the comparison below.
        std::vector<uint8_t> bytes(2, 0xEE);
        EXPECT_EQ(UtilCrypto::Base64Decode(c.text, bytes), c.decodes) << c.text;
        EXPECT_EQ(VellumirTest::AsText(bytes), c.bytes) << c.text;
        // The adapter returns only the list, so a refusal can be seen there as an empty one and
        // nothing else.
        EXPECT_EQ(VellumirTest::AsText(adapter.Base64Decode(c.text)), c.bytes) << c.text;
    }
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Base64, FailedDecodingLeavesAnEmptyList)
{
    // A caller that does not test the result (the signature check) must not be handed zero bytes.
    for (const char* text : {"", "!!!!", "Zm9v!!!!", "Zm9v\nYmFy", "Z"}) {
        // "Zm9v!!!!" opens with a good group, so the "foo" already decoded must be dropped as
        // well. "Zm9v\nYmFy" shows that a line break between groups is refused, although one at
        // the end is skipped.
        std::vector<uint8_t> bytes(3, 0xEE);
        EXPECT_FALSE(UtilCrypto::Base64Decode(text, bytes)) << text;
        EXPECT_TRUE(bytes.empty()) << text << ": " << bytes.size() << " bytes";
    }
}

TEST(Adapter, ForwardsAesGcmAndRefusesEmptyParameterLists)
{
    std::shared_ptr<ICrypto> crypto = std::make_shared<UtilCryptoAdapter>();
    const auto key = CryptoTest::Pattern(32, 1), iv = CryptoTest::Pattern(12, 2), aad = CryptoTest::Pattern(16, 3);

    std::vector<uint8_t> cipher, tag, directCipher, directTag;
    ASSERT_TRUE(crypto->EncryptAESGCM("adapter text", cipher, tag, key, iv, aad));
    // GCM gives the same output for the same key, IV, additional data and text, so the direct call
    // is an exact reference for the adapter's result.
    ASSERT_TRUE(UtilCrypto::EncryptAESGCM("adapter text", directCipher, directTag, key.data(), iv.data(), aad.data()));
    EXPECT_EQ(cipher, directCipher);
    EXPECT_EQ(tag, directTag);
    std::string plain;
    ASSERT_TRUE(crypto->DecryptAESGCM(cipher, tag, plain, key, iv, aad));
    EXPECT_EQ(plain, "adapter text");

    const std::vector<uint8_t> none;
    // Each round empties one list: 0 the key, 1 the IV, 2 the additional data. The other two stay
    // valid, so the refusal can only come from that one.
    for (int which = 0; which < 3; ++which) {
        LogCapture log;
        std::vector<uint8_t> c, t;
        EXPECT_FALSE(
            crypto->EncryptAESGCM("x", c, t, which == 0 ? none : key, which == 1 ? none : iv, which == 2 ? none : aad));
        EXPECT_TRUE(
            RecordsAre(log, {{spdlog::level::err, "UtilCrypto::EncryptAESGCM", "Invalid parameters", kCryptoSource}}));
        // Drops the encryption record so that the next comparison sees the decryption record
        // alone.
        log.Clear();
        std::string p;
        EXPECT_FALSE(crypto->DecryptAESGCM(cipher, tag, p, which == 0 ? none : key, which == 1 ? none : iv,
                                           which == 2 ? none : aad));
        EXPECT_TRUE(
            RecordsAre(log, {{spdlog::level::err, "UtilCrypto::DecryptAESGCM", "Invalid parameters", kCryptoSource}}));
    }
}

// The direct calls take bare pointers and cannot know a length, so the list form is where a size
// can be checked: 32 bytes of key, 12 of IV and 16 of additional data.
TEST(Adapter, ParameterListsOfAnyOtherSizeAreRefused)
{
    std::shared_ptr<ICrypto> crypto = std::make_shared<UtilCryptoAdapter>();
    const auto key = CryptoTest::Pattern(32, 1), iv = CryptoTest::Pattern(12, 2), aad = CryptoTest::Pattern(16, 3);
    std::vector<uint8_t> goodCipher, goodTag;
    ASSERT_TRUE(crypto->EncryptAESGCM("a text of 21 bytes...", goodCipher, goodTag, key, iv, aad));

    // One list at a time off its size, the other two right: too short and too long alike.
    struct Case {
        const char* what;
        size_t keySize, ivSize, aadSize;
    } cases[] = {
        {"key 1", 1, 12, 16}, {"key 31", 31, 12, 16}, {"key 33", 33, 12, 16}, {"key 64", 64, 12, 16},
        {"iv 1", 32, 1, 16},  {"iv 11", 32, 11, 16},  {"iv 13", 32, 13, 16},  {"iv 16", 32, 16, 16},
        {"aad 1", 32, 12, 1}, {"aad 15", 32, 12, 15}, {"aad 17", 32, 12, 17}, {"aad 32", 32, 12, 32},
    };
    for (const auto& c : cases) {
        // The right bytes first, so a list that is only too long still begins with the real key.
        const auto k = CryptoTest::Pattern(c.keySize, 1), i = CryptoTest::Pattern(c.ivSize, 2),
                   a = CryptoTest::Pattern(c.aadSize, 3);
        LogCapture log;
        std::vector<uint8_t> cipher(3, 0xEE), tag;
        EXPECT_FALSE(crypto->EncryptAESGCM("a text of 21 bytes...", cipher, tag, k, i, a)) << c.what;
        // A refused encryption still sizes its outputs, 21 bytes for the text and 16 for the tag,
        // so callers must go by the return value and not by whether the lists are empty.
        EXPECT_EQ(cipher.size(), 21u) << c.what;
        EXPECT_EQ(tag.size(), 16u) << c.what;
        EXPECT_TRUE(
            RecordsAre(log, {{spdlog::level::err, "UtilCrypto::EncryptAESGCM", "Invalid parameters", kCryptoSource}}))
            << c.what;

        log.Clear();
        std::string plain = "stale";
        EXPECT_FALSE(crypto->DecryptAESGCM(goodCipher, goodTag, plain, k, i, a)) << c.what;
        // The same holds for decryption: the five characters of "stale" become 21, the length of
        // the ciphertext, even though the call fails.
        EXPECT_EQ(plain.size(), 21u) << c.what;
        EXPECT_TRUE(
            RecordsAre(log, {{spdlog::level::err, "UtilCrypto::DecryptAESGCM", "Invalid parameters", kCryptoSource}}))
            << c.what;
    }
}

TEST(Adapter, RandomBytesAndBase64)
{
    UtilCryptoAdapter adapter;
    EXPECT_TRUE(adapter.GenerateRandomBytes(0).empty());
    const auto a = adapter.GenerateRandomBytes(16);
    const auto b = adapter.GenerateRandomBytes(16);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(b.size(), 16u);
    // Two independent draws of 16 bytes match with a chance of 1 in 2^128, so equality here means
    // the generator repeats itself.
    EXPECT_NE(a, b);

    EXPECT_EQ(adapter.Base64Encode({}), "");
    EXPECT_EQ(adapter.Base64Encode(Bytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(adapter.Base64Decode("Zm9vYmFy"), Bytes("foobar"));
    EXPECT_TRUE(adapter.Base64Decode("").empty());
    EXPECT_TRUE(adapter.Base64Decode("!!!!!!!!").empty());  // emptied, not left at the text's length
}

TEST(Adapter, SealingWhoseEncodingFailsIsNoSealing)
{
    std::shared_ptr<ICrypto> crypto = std::make_shared<RefusingEncoder>();
    LogCapture log;
    std::string sealed = "stale";
    // The platform's sealing works here and only the encoding step fails; the caller must get
    // false and an emptied text, not true with nothing in it.
    EXPECT_FALSE(crypto->ProtectData("secret", "entropy", sealed));
    EXPECT_EQ(sealed, "");
    EXPECT_TRUE(
        RecordsAre(log, {{spdlog::level::err, "ICrypto::ProtectData", "Base64 encoding of the sealed data failed"}}));
}
