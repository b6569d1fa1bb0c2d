// The keys are made here with OpenSSL itself; the "RSA PUBLIC KEY" (PKCS #1) form needs a call
// OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Utilities/Crypto/Crypto.h"
#include "Utilities/Crypto/CryptoOwners.h"

#include "CryptoTestSupport.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

using CryptoTest::kCryptoSource;
using VellumirTest::Bytes;
using VellumirTest::ExpectedRecord;
using VellumirTest::LogCapture;
using VellumirTest::RecordsAre;

namespace {

// Every block OpenSSL allocates in this program is counted while it lives. The counting must be in
// place before OpenSSL's first allocation, so it is installed while the program starts, not in a
// test; a test checks that it took.
std::atomic<long> g_liveBlocks{0};

// Stands in for OpenSSL's own allocator. The block is counted only after malloc has succeeded, so
// a failed request leaves the count as it was. The last two parameters are the caller's file and
// line; the hook type requires them and the count has no use for them.
void* CountedMalloc(size_t size, const char*, int)
{
    void* block = std::malloc(size);
    if (block != nullptr) ++g_liveBlocks;
    return block;
}

// Freeing null is a no-op in C, so it returns before the count is touched; otherwise a free of
// null would push the count down and could hide a block that is still live.
void CountedFree(void* block, const char*, int)
{
    if (block == nullptr) return;
    std::free(block);
    --g_liveBlocks;
}

// Resizing a live block leaves the count alone: one block goes in and one comes out, and when
// std::realloc fails the old block is still live. The two edge cases do change the number of
// blocks and go through the other hooks: a null block is an allocation (+1), a size of 0 is a
// release (-1).
void* CountedRealloc(void* block, size_t size, const char* file, int line)
{
    if (block == nullptr) return CountedMalloc(size, file, line);
    if (size == 0) {
        CountedFree(block, file, line);
        return nullptr;
    }
    return std::realloc(block, size);
}

// Evaluated during static initialization, before main. CRYPTO_set_mem_functions refuses once
// OpenSSL has allocated anything, and the result is kept so that NoLibraryAllocationOutlivesACall
// can stop rather than trust a count that does not move. The three hooks go in together, because a
// block made by one set of functions must be resized and released by the same set.
const bool g_countingInstalled = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

// Function names as the log records of the code under test carry them. RecordsAre is given these
// texts, so a function renamed there needs its text changed here.
const char* const kEncrypt = "UtilCrypto::PublicKeyEncrypt";
const char* const kDecrypt = "UtilCrypto::PrivateKeyDecrypt";
const char* const kSign = "UtilCrypto::_SignRSA";
const char* const kVerify = "UtilCrypto::_VerifyRSA";

// One RSA key pair written out as five PEM texts, so a test can mix the forms: what is encrypted
// with publicKey can be decrypted with pkcs1Private or pkcs8Private. The members stay empty when
// the pair could not be generated.
struct KeyTexts {
    std::string pkcs8Private;      // "PRIVATE KEY"
    std::string pkcs1Private;      // "RSA PRIVATE KEY"
    std::string encryptedPrivate;  // "ENCRYPTED PRIVATE KEY", pass-phrase "secret"
    std::string publicKey;         // "PUBLIC KEY"
    std::string pkcs1Public;       // "RSA PUBLIC KEY"
};

// Takes over a memory BIO and returns what was written to it. BIO_get_mem_ptr only lends the
// buffer, which goes away with the BIO, so the text is copied by its length before BIO_free. The
// caller must not touch the BIO afterwards, which is why MakeKeys creates a new one for the next
// form.
std::string Drain(BIO* bio)
{
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    std::string text(mem->data, mem->length);
    BIO_free(bio);
    return text;
}

KeyTexts MakeKeys(unsigned bits)
{
    KeyTexts k;
    EVP_PKEY* pkey = EVP_RSA_gen(bits);
    // A failed generation is reported by empty texts, not by an error; Rsa::SetUp looks for
    // exactly that in publicKey.
    if (pkey == nullptr) return k;
    // The get0 call lends the RSA object that pkey owns. It is not freed here, and it must not be
    // used after EVP_PKEY_free.
    const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    k.pkcs8Private = Drain(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_RSAPrivateKey(b, const_cast<RSA*>(rsa), nullptr, nullptr, 0, nullptr, nullptr);
    k.pkcs1Private = Drain(b);
    b = BIO_new(BIO_s_mem());
    // With neither a key string nor a callback given, OpenSSL reads the last argument itself as a
    // NUL-terminated pass-phrase. The cipher is what makes this the encrypted form; a null cipher
    // would write the plain "PRIVATE KEY" text again.
    PEM_write_bio_PKCS8PrivateKey(b, pkey, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>("secret"));
    k.encryptedPrivate = Drain(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pkey);
    k.publicKey = Drain(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_RSAPublicKey(b, rsa);
    k.pkcs1Public = Drain(b);
    EVP_PKEY_free(pkey);
    return k;
}

// OpenSSL refuses to generate keys under 512 bits; a 384-bit key is put together from two primes.
// Its 48-byte modulus is too short for a PKCS #1 v1.5 SHA-256 signature (62 bytes), so signing gets
// through to the final step and fails only there.
std::string MakeKeyTooShortForSha256()
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_new();
    BIGNUM* q = BN_new();
    BIGNUM* n = BN_new();
    BIGNUM* e = BN_new();
    BIGNUM* d = BN_new();
    BIGNUM* p1 = BN_new();
    BIGNUM* q1 = BN_new();
    BIGNUM* phi = BN_new();
    BN_set_word(e, RSA_F4);
    // A pair of primes is drawn again until p and q differ, their product has the full 384 bits
    // (two 192-bit factors can also multiply to 383), and e has an inverse modulo (p-1)(q-1),
    // which is missing when 65537 divides either factor. The inverse is tried last, so the d it
    // writes belongs to the pair that is kept.
    for (;;) {
        BN_generate_prime_ex(p, 192, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q, 192, 0, nullptr, nullptr, nullptr);
        BN_mul(n, p, q, ctx);
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mul(phi, p1, q1, ctx);
        if (BN_cmp(p, q) != 0 && BN_num_bits(n) == 384 && BN_mod_inverse(d, e, phi, ctx) != nullptr) break;
    }
    // The PKCS #1 private key structure also holds d modulo p-1, d modulo q-1 and the inverse of q
    // modulo p, so these are worked out before the key is written. p1 and q1 are still needed
    // here, after the loop.
    BIGNUM* dmp1 = BN_new();
    BIGNUM* dmq1 = BN_new();
    BIGNUM* iqmp = BN_new();
    BN_mod(dmp1, d, p1, ctx);
    BN_mod(dmq1, d, q1, ctx);
    BN_mod_inverse(iqmp, q, p, ctx);
    RSA* rsa = RSA_new();
    // The set0 calls hand their numbers over to rsa, and RSA_free releases them later. Only the
    // helpers p1, q1 and phi, and the context, remain to be freed by hand; freeing n or p as well
    // would be a double free.
    RSA_set0_key(rsa, n, e, d);
    RSA_set0_factors(rsa, p, q);
    RSA_set0_crt_params(rsa, dmp1, dmq1, iqmp);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_RSAPrivateKey(b, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    RSA_free(rsa);
    BN_free(p1);
    BN_free(q1);
    BN_free(phi);
    BN_CTX_free(ctx);
    // A rejected pair can leave a "no inverse" error queued on the thread. It is dropped here so
    // that it cannot turn up in a later test that looks at the queue.
    ERR_clear_error();
    return Drain(b);
}

// The test's own RSA encryption or decryption through the EVP interface, independent of the code
// under test; the empty list when the library refuses.
std::vector<uint8_t> EvpRsa(const std::string& pem, bool encrypt, int padding, const std::vector<uint8_t>& in)
{
    // The BIO reads pem in place, up to its first NUL, so pem has to outlive the reader. The
    // direction decides the expected text: encryption parses a "PUBLIC KEY", decryption a private
    // key. The wrong kind gives a null key and so the empty list.
    BIO* reader = BIO_new_mem_buf(pem.c_str(), -1);
    EVP_PKEY* key = encrypt ? PEM_read_bio_PUBKEY(reader, nullptr, nullptr, nullptr)
                            : PEM_read_bio_PrivateKey(reader, nullptr, nullptr, nullptr);
    BIO_free(reader);
    std::vector<uint8_t> out;
    if (key == nullptr) return out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 0;
    // The steps are chained because each depends on the one before it: the context, its setup for
    // one direction, the padding, which can be set only after that setup, and a first call with a
    // null output. That first call processes no data; it just stores the buffer size needed in
    // size.
    const bool ready = ctx != nullptr && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                       EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                       (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &size, in.data(), in.size())
                                : EVP_PKEY_decrypt(ctx, nullptr, &size, in.data(), in.size())) == 1;
    if (ready) {
        // The first answer is an upper bound when decrypting: with a 2048-bit key the list starts
        // at 256 bytes, and a 40-byte plain text then sets size to 40, to which the list is cut. A
        // refusal cuts it to 0, so no half-written bytes are returned.
        out.resize(size);
        const int done = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &size, in.data(), in.size())
                                 : EVP_PKEY_decrypt(ctx, out.data(), &size, in.data(), in.size());
        out.resize(done == 1 ? size : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return out;
}

// Holds keys that are made once for the suite and shared by its tests, which only read them; a
// test that changed one would affect those that run after it. keys and other are unrelated
// 2048-bit pairs, so other can play the wrong key.
class Rsa : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys = new KeyTexts(MakeKeys(2048));
        other = new KeyTexts(MakeKeys(2048));
        tooShort = new std::string(MakeKeyTooShortForSha256());
    }
    static void TearDownTestSuite()
    {
        delete keys;
        delete other;
        delete tooShort;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests do not go on to
    // report puzzling failures with empty key texts.
    void SetUp() override { ASSERT_FALSE(keys->publicKey.empty()) << "key generation failed"; }

    static KeyTexts* keys;
    static KeyTexts* other;
    static std::string* tooShort;  // 384 bits, "RSA PRIVATE KEY"
};
KeyTexts* Rsa::keys = nullptr;
KeyTexts* Rsa::other = nullptr;
std::string* Rsa::tooShort = nullptr;

}  // namespace

TEST_F(Rsa, LoadersAcceptOnlyTheirForms)
{
    LogCapture log;
    for (const std::string* text : {&keys->pkcs8Private, &keys->pkcs1Private}) {
        // The returned RSA object belongs to the caller, who frees it with RSA_free. Its size is
        // that of the modulus in bytes: 2048 / 8 = 256.
        RSA* key = UtilCrypto::_CreatePrivateRSA(*text);
        ASSERT_NE(key, nullptr) << *text;
        EXPECT_EQ(RSA_size(key), 256);
        RSA_free(key);
    }
    RSA* pub = UtilCrypto::_CreatePublicRSA(keys->publicKey);
    ASSERT_NE(pub, nullptr);
    RSA_free(pub);
    // The text is read up to its first NUL: what follows it does not matter.
    pub = UtilCrypto::_CreatePublicRSA(keys->publicKey + std::string("\0garbage", 8));
    // The appended piece is built with its length, 8: the NUL and seven letters. Without the
    // length the string would end at the NUL and nothing would be appended.
    EXPECT_NE(pub, nullptr);
    RSA_free(pub);

    // A public key in the other PEM form, a private key given as public and a public key given as
    // private must each come back as null. The loaders are strict about the form, so callers have
    // to supply the right one.
    EXPECT_EQ(UtilCrypto::_CreatePublicRSA(keys->pkcs1Public), nullptr);
    EXPECT_EQ(UtilCrypto::_CreatePublicRSA(keys->pkcs8Private), nullptr);
    EXPECT_EQ(UtilCrypto::_CreatePrivateRSA(keys->publicKey), nullptr);
    EXPECT_EQ(UtilCrypto::_CreatePrivateRSA(""), nullptr);
    // Because reading stops at the first NUL, a leading NUL makes this the same as the empty text,
    // although a complete key follows.
    EXPECT_EQ(UtilCrypto::_CreatePrivateRSA(std::string("\0", 1) + keys->pkcs8Private), nullptr);
    // An encrypted key is refused at once: no pass-phrase is supplied and none is asked for.
    EXPECT_EQ(UtilCrypto::_CreatePrivateRSA(keys->encryptedPrivate), nullptr);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());  // the callers log
}

// The largest inputs come from the padding overhead on a 256-byte modulus. PKCS #1 v1.5 takes at
// least 11 bytes, leaving 245; OAEP with SHA-1 takes two 20-byte hashes and 2 bytes more, leaving
// 214. The cipher text is 256 bytes whatever the input size.
TEST_F(Rsa, EncryptDecryptRoundTripForEachPadding)
{
    struct Case {
        int padding;
        size_t maxInput;
    } cases[] = {{RSA_PKCS1_PADDING, 256 - 11}, {RSA_PKCS1_OAEP_PADDING, 256 - 42}};
    for (const auto& c : cases) {
        for (size_t size : {size_t(1), size_t(32), c.maxInput}) {
            LogCapture log;
            const auto input = CryptoTest::Pattern(size, 0x33);
            std::vector<uint8_t> cipher;
            ASSERT_EQ(UtilCrypto::PublicKeyEncrypt(keys->publicKey, input, cipher, c.padding), 256) << size;
            EXPECT_EQ(cipher.size(), 256u);
            // Starts with three foreign bytes to show that the result replaces the old content and
            // is not appended to it.
            std::vector<uint8_t> plain(3, 0xEE);
            ASSERT_EQ(UtilCrypto::PrivateKeyDecrypt(keys->pkcs1Private, cipher, plain, c.padding), int(size));
            EXPECT_EQ(plain, input);
            EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
        }
    }
}

TEST_F(Rsa, LibraryErrorTextIsTheRecord)
{
    // OpenSSL 3.0 keeps no function codes: ERR_error_string's "error:%08lX:%s:%s:%s" comes out with
    // an empty function field, the packed code being (library << 23) | reason.
    {
        LogCapture log;
        std::vector<uint8_t> out;
        // 246 bytes is one more than PKCS #1 v1.5 allows here (256 - 11 = 245). In the expected
        // code, library 4 shifted left by 23 bits gives 02000000, and the reason 110 is the 6E at
        // the end.
        EXPECT_EQ(UtilCrypto::PublicKeyEncrypt(keys->publicKey, std::vector<uint8_t>(246, 1), out, RSA_PKCS1_PADDING),
                  -1);
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kEncrypt,
                                      "error:0200006E:rsa routines::data too large for key size", kCryptoSource}}));
    }
    {
        LogCapture log;
        std::vector<uint8_t> out;
        // Read as a number, 256 bytes of 07 lie below a 2048-bit modulus, whose top bit is set.
        // The input therefore passes the range check and fails later, in the OAEP decoding. The
        // pattern fixes the library part of the code and leaves the reason open.
        EXPECT_EQ(UtilCrypto::PrivateKeyDecrypt(keys->pkcs8Private, std::vector<uint8_t>(256, 7), out,
                                                RSA_PKCS1_OAEP_PADDING),
                  -1);
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kDecrypt, "error:02[0-9A-F]{6}:rsa routines::[a-z0-9 ]+",
                                      kCryptoSource, ExpectedRecord::Match::Pattern}}));
    }
}

TEST_F(Rsa, ErrorLeftByAnEarlierCallIsNotReportedAsThisOne)
{
    // A failed key read leaves its own errors queued on the thread.
    const UtilCrypto::detail::UniqueBioChain text(BIO_new_mem_buf("not a key", -1));
    // This call puts PEM errors in the queue ahead of the one that follows. Code that reported the
    // oldest queued error without clearing the queue first would log the PEM error in place of
    // "data too large", and the comparison below would fail.
    RSA* none = PEM_read_bio_RSA_PUBKEY(text.Get(), nullptr, nullptr, nullptr);
    ASSERT_EQ(none, nullptr);
    LogCapture log;
    std::vector<uint8_t> out;
    EXPECT_EQ(UtilCrypto::PublicKeyEncrypt(keys->publicKey, std::vector<uint8_t>(300, 1), out, RSA_PKCS1_PADDING), -1);
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kEncrypt,
                                  "error:0200006E:rsa routines::data too large for key size", kCryptoSource}}));
}

TEST_F(Rsa, KeyTextOfTheWrongKindIsRefused)
{
    const std::vector<uint8_t> input(8, 1);
    // One row per public-facing operation and the loader it relies on. The call returns true when
    // the operation refused as expected; the record is compared in the loop, which needs the
    // function name and the message for it.
    struct Case {
        const char* function;
        const char* message;
        std::function<bool()> call;
    } cases[] = {
        {kEncrypt, "_CreatePublicRSA failed",
         [&] {
             // Preset to two bytes of 9, so the comparison can tell an untouched output from one
             // that was cleared or overwritten before the key was read.
             std::vector<uint8_t> out(2, 9);
             return UtilCrypto::PublicKeyEncrypt(keys->pkcs1Public, input, out, RSA_PKCS1_PADDING) == -1 &&
                    out == std::vector<uint8_t>(2, 9);  // untouched
         }},
        {kDecrypt, "_CreatePrivateRSA failed",
         [&] {
             std::vector<uint8_t> out(2, 9);
             return UtilCrypto::PrivateKeyDecrypt(keys->publicKey, input, out, RSA_PKCS1_PADDING) == -1 &&
                    out == std::vector<uint8_t>(2, 9);
         }},
        {kSign, "_CreatePrivateRSA failed",
         [&] {
             std::vector<uint8_t> sig;
             return !UtilCrypto::_SignRSA(keys->encryptedPrivate, input, sig);
         }},
        {kVerify, "_CreatePublicRSA failed",
         [&] { return !UtilCrypto::_VerifyRSA(keys->pkcs1Public, input, std::vector<uint8_t>(256, 0)); }},
    };
    // A fresh capture per row keeps the records apart, so an operation that logs twice, or not at
    // all, is noticed in its own row.
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_TRUE(c.call()) << c.function;
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, c.function, c.message, kCryptoSource}}));
    }
}

TEST_F(Rsa, SignAndVerifyIncludingEmptyData)
{
    // The empty string matters because signing covers the hash of the data: zero bytes still have
    // a SHA-256 digest, so the signature has its full 256 bytes and must verify.
    for (const std::string& text : {std::string("sign me"), std::string()}) {
        LogCapture log;
        std::vector<uint8_t> signature;
        ASSERT_TRUE(UtilCrypto::_SignRSA(keys->pkcs8Private, Bytes(text), signature));
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(UtilCrypto::_VerifyRSA(keys->publicKey, Bytes(text), signature));

        // PKCS #1 v1.5 over SHA-256: the library's own verification of the same key agrees.
        const UtilCrypto::detail::UniqueBioChain pem(BIO_new_mem_buf(keys->publicKey.c_str(), -1));
        EVP_PKEY* pub = PEM_read_bio_PUBKEY(pem.Get(), nullptr, nullptr, nullptr);
        ASSERT_NE(pub, nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub), 1);
        EXPECT_EQ(EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pub);

        // Deterministic padding: the same bytes sign the same way.
        std::vector<uint8_t> again;
        // pkcs1Private is the same key as pkcs8Private in another text form, so the result may not
        // depend on which of them was parsed.
        ASSERT_TRUE(UtilCrypto::_SignRSA(keys->pkcs1Private, Bytes(text), again));
        EXPECT_EQ(again, signature);
        EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
    }
}

TEST_F(Rsa, ChangedSignatureOrDataOrKeyFailsVerification)
{
    const auto data = Bytes("the signed bytes");
    std::vector<uint8_t> signature;
    ASSERT_TRUE(UtilCrypto::_SignRSA(keys->pkcs8Private, data, signature));

    struct Case {
        const char* what;
        std::string key;
        std::vector<uint8_t> data, signature;
    };
    // Each row changes one thing and keeps the rest valid: one bit, the length (255 or 0 bytes in
    // place of 256), the last letter of the data, or the key. A failure can thus be traced to that
    // single change.
    std::vector<Case> cases = {
        {"signature byte", keys->publicKey, data, signature},
        {"signature cut", keys->publicKey, data, std::vector<uint8_t>(signature.begin(), signature.end() - 1)},
        {"empty signature", keys->publicKey, data, {}},
        {"data", keys->publicKey, Bytes("the signed bytez"), signature},
        {"other key", other->publicKey, data, signature},
    };
    // The bit is flipped in the row's own copy, after the table is built, so the other rows still
    // hold the genuine signature.
    cases[0].signature[100] ^= 0x04;
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(UtilCrypto::_VerifyRSA(c.key, c.data, c.signature)) << c.what;
        // The pattern accepts any error number, 0 included. The signing test asks for more: its
        // [1-9][0-9]* demands a number other than 0.
        EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kVerify, "EVP_DigestVerifyFinal failed, error [0-9]+",
                                      kCryptoSource, ExpectedRecord::Match::Pattern}}))
            << c.what;
    }
}

TEST_F(Rsa, Base64SignatureForms)
{
    LogCapture log;
    std::string signature = "stale";
    // The length 13 keeps the NUL and the text behind it in the data. Signing takes a string and
    // verification takes bytes, so both must cover the part after the NUL for the check below to
    // succeed.
    UtilCrypto::SignRSA(keys->pkcs8Private, std::string("text\0with nul", 13), signature);
    // 256 bytes are 85 groups of three and one byte over, so 86 groups of four characters: 344.
    EXPECT_EQ(signature.size(), 344u);  // 256 bytes on one line of Base64
    EXPECT_EQ(signature.find('\n'), std::string::npos);
    EXPECT_TRUE(UtilCrypto::VerifyRSA(keys->publicKey, Bytes(std::string("text\0with nul", 13)), signature));
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());

    // A text that does not decode fails in the verification, with its record.
    EXPECT_FALSE(UtilCrypto::VerifyRSA(keys->publicKey, Bytes("text"), "!!!!"));
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kVerify, "EVP_DigestVerifyFinal failed, error [0-9]+",
                                  kCryptoSource, ExpectedRecord::Match::Pattern}}));

    // A failed signing gives the empty text.
    log.Clear();
    // The output is given old content again: the caller gets no return value from SignRSA, so the
    // emptied text is its sign of failure.
    signature = "stale";
    UtilCrypto::SignRSA(keys->publicKey, "text", signature);
    EXPECT_EQ(signature, "");
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kSign, "_CreatePrivateRSA failed", kCryptoSource}}));
}

TEST_F(Rsa, PaddingModeReachesTheLibrary)
{
    // The same mode on both sides of the code under test would hide a mode that is not handed
    // through; the other side here is the test's own EVP code.
    const struct {
        const char* name;
        int padding;
    } modes[] = {{"PKCS #1 v1.5", RSA_PKCS1_PADDING}, {"OAEP", RSA_PKCS1_OAEP_PADDING}};
    // 40 bytes fit under both limits, 245 and 214, so the same input serves both modes.
    const auto input = CryptoTest::Pattern(40, 0x5C);
    for (const auto& m : modes) {
        LogCapture log;
        std::vector<uint8_t> cipher;
        ASSERT_EQ(UtilCrypto::PublicKeyEncrypt(keys->publicKey, input, cipher, m.padding), 256) << m.name;
        // First the code under test encrypts and EvpRsa decrypts, then the roles are swapped. With
        // the input unchanged at the end of both directions, the mode was used in encryption and
        // in decryption alike.
        EXPECT_EQ(EvpRsa(keys->pkcs8Private, false, m.padding, cipher), input) << m.name;

        const auto theirs = EvpRsa(keys->publicKey, true, m.padding, input);
        ASSERT_EQ(theirs.size(), 256u) << m.name;
        std::vector<uint8_t> plain;
        EXPECT_EQ(UtilCrypto::PrivateKeyDecrypt(keys->pkcs1Private, theirs, plain, m.padding), int(input.size()))
            << m.name;
        EXPECT_EQ(plain, input) << m.name;
        EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
    }
}

TEST_F(Rsa, SignRsaGivesTheEmptyTextWhenTheFinalStepFails)
{
    ASSERT_FALSE(tooShort->empty());
    {
        // The key is read and the signature length is answered; only the signing itself fails.
        RSA* key = UtilCrypto::_CreatePrivateRSA(*tooShort);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(RSA_size(key), 48);
        RSA_free(key);
    }
    LogCapture log;
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(UtilCrypto::_SignRSA(*tooShort, Bytes("text"), bytes));
    // The error number must not be 0 here: the library refuses this signature with a queued error,
    // and the record has to carry it.
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kSign, "EVP_DigestSignFinal failed, error [1-9][0-9]*",
                                  kCryptoSource, ExpectedRecord::Match::Pattern}}));

    log.Clear();
    std::string signature = "stale";
    UtilCrypto::SignRSA(*tooShort, "text", signature);
    EXPECT_EQ(signature, "") << "a failed signing must not look like a signature";
    EXPECT_TRUE(RecordsAre(log, {{spdlog::level::err, kSign, "EVP_DigestSignFinal failed, error [1-9][0-9]*",
                                  kCryptoSource, ExpectedRecord::Match::Pattern}}));
}

TEST_F(Rsa, NoLibraryAllocationOutlivesACall)
{
    ASSERT_TRUE(g_countingInstalled) << "OpenSSL allocated before the counting was installed";
    // Checks the counter before relying on it: one allocation must raise it by exactly 1 and its
    // release must bring it back. Without this, hooks that count nothing would make the
    // comparisons below pass with 0 - 0.
    const long idle = g_liveBlocks.load();
    void* probe = OPENSSL_malloc(16);
    ASSERT_EQ(g_liveBlocks.load(), idle + 1) << "OpenSSL's blocks are not counted";
    OPENSSL_free(probe);
    ASSERT_EQ(g_liveBlocks.load(), idle);

    // Valid results are prepared first, since the decryption and verification roads need a cipher
    // text and signatures to work on. signatureText also serves for comparison, which works
    // because signing the same bytes with the same key repeats the same text.
    std::vector<uint8_t> signature;
    ASSERT_TRUE(UtilCrypto::_SignRSA(keys->pkcs8Private, Bytes("counted"), signature));
    std::string signatureText;
    UtilCrypto::SignRSA(keys->pkcs8Private, "counted", signatureText);
    std::vector<uint8_t> cipher;
    ASSERT_EQ(UtilCrypto::PublicKeyEncrypt(keys->publicKey, Bytes("counted"), cipher, RSA_PKCS1_OAEP_PADDING), 256);

    const std::vector<uint8_t> input = Bytes("counted");
    // A road is one way through the code, successes and failures alike, since an early return is
    // where a key or a context is easily left behind. The answer of the call matters: a road that
    // ended elsewhere than its name says would prove nothing about the blocks on it.
    struct Road {
        const char* what;
        std::function<bool()> call;  // true when the call took the road it names
    };
    const Road roads[] = {
        {"private key read and freed",
         [&] {
             RSA* key = UtilCrypto::_CreatePrivateRSA(keys->pkcs8Private);
             RSA_free(key);
             return key != nullptr;
         }},
        {"public key read and freed",
         [&] {
             RSA* key = UtilCrypto::_CreatePublicRSA(keys->publicKey);
             RSA_free(key);
             return key != nullptr;
         }},
        {"public key of the wrong form", [&] { return UtilCrypto::_CreatePublicRSA(keys->pkcs1Public) == nullptr; }},
        {"encryption",
         [&] {
             std::vector<uint8_t> out;
             return UtilCrypto::PublicKeyEncrypt(keys->publicKey, input, out, RSA_PKCS1_OAEP_PADDING) == 256;
         }},
        {"encryption of too much",
         [&] {
             std::vector<uint8_t> out;
             return UtilCrypto::PublicKeyEncrypt(keys->publicKey, std::vector<uint8_t>(300, 1), out,
                                                 RSA_PKCS1_PADDING) == -1;
         }},
        {"encryption with no key",
         [&] {
             std::vector<uint8_t> out;
             return UtilCrypto::PublicKeyEncrypt(keys->pkcs1Public, input, out, RSA_PKCS1_PADDING) == -1;
         }},
        {"decryption",
         [&] {
             std::vector<uint8_t> out;
             return UtilCrypto::PrivateKeyDecrypt(keys->pkcs8Private, cipher, out, RSA_PKCS1_OAEP_PADDING) ==
                    int(input.size());
         }},
        {"decryption of noise",
         [&] {
             std::vector<uint8_t> out;
             return UtilCrypto::PrivateKeyDecrypt(keys->pkcs8Private, std::vector<uint8_t>(256, 7), out,
                                                  RSA_PKCS1_OAEP_PADDING) == -1;
         }},
        {"decryption with no key",
         [&] {
             std::vector<uint8_t> out;
             return UtilCrypto::PrivateKeyDecrypt(keys->publicKey, cipher, out, RSA_PKCS1_OAEP_PADDING) == -1;
         }},
        {"signing",
         [&] {
             std::vector<uint8_t> out;
             return UtilCrypto::_SignRSA(keys->pkcs8Private, input, out);
         }},
        {"signing that fails at the end",
         [&] {
             std::vector<uint8_t> out;
             return !UtilCrypto::_SignRSA(*tooShort, input, out);
         }},
        {"signing with no key",
         [&] {
             std::vector<uint8_t> out;
             return !UtilCrypto::_SignRSA(keys->publicKey, input, out);
         }},
        {"verification", [&] { return UtilCrypto::_VerifyRSA(keys->publicKey, input, signature); }},
        {"verification of another signature",
         [&] { return !UtilCrypto::_VerifyRSA(other->publicKey, input, signature); }},
        {"verification with no key", [&] { return !UtilCrypto::_VerifyRSA(keys->pkcs1Public, input, signature); }},
        {"Base64 signing",
         [&] {
             std::string out;
             UtilCrypto::SignRSA(keys->pkcs8Private, "counted", out);
             return out == signatureText;
         }},
        {"Base64 verification", [&] { return UtilCrypto::VerifyRSA(keys->publicKey, input, signatureText); }},
    };
    for (const auto& road : roads) {
        // Failing roads write log records; they are collected here and not compared, as other
        // tests do that.
        LogCapture quiet;
        // The library keeps caches and the thread's error slots once made: the first calls make
        // them, the last one must give back everything it took.
        for (int warm = 0; warm < 2; ++warm) {
            ERR_clear_error();
            ASSERT_TRUE(road.call()) << road.what;
        }
        // Queued errors can hold allocated text, so the queue is emptied before both readings.
        // Left in place, they would be counted as blocks the call kept.
        ERR_clear_error();
        const long before = g_liveBlocks.load();
        ASSERT_TRUE(road.call()) << road.what;
        ERR_clear_error();
        // The vectors and strings of the roads come from the C++ allocator and do not enter this
        // count; only blocks taken through OpenSSL do. A negative difference fails as well.
        EXPECT_EQ(g_liveBlocks.load() - before, 0) << road.what << ": blocks left live";
    }
}
