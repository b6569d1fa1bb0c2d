// The secret store against the real Credential Manager and data protection of the test prefix,
// with the library's own crypto adapter. Fakes stand in only where the platform cannot be made to
// fail (a refused encryption, sealing, write or delete) and to watch the store's locals while they
// are alive. Every test keeps the real "Quillfen/Tovrelin" credential as it found it.

#include "Utilities/CredentialManager/WindowsCredentialManager.h"
#include "Utilities/Crypto/Crypto.h"
#include "Utilities/Crypto/SecretHider.h"

#include "FaultInjection.h"
#include "LogCapture.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <wincred.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using VellumirTest::Describe;
using VellumirTest::ExpectedRecord;
using VellumirTest::LogCapture;
using VellumirTest::RecordsAre;
using namespace StoreTest;

namespace {

constexpr auto kErr = spdlog::level::err;
constexpr auto kCritical = spdlog::level::critical;

// Non-hex, so a store that handed an opened secret to the hex parser would get it quoted.
const std::string kSecret = "zq-Vellumir test secret, \xC3\xA4\xE2\x82\xAC!";
// The explicit length carries the text past its inner null byte; built from the literal alone, the
// string would stop after 21 characters.
const std::string kOtherSecret("second secret with a \0 byte inside", 35);

// The data protection's refusal: the platform's error code follows the text.
const ExpectedRecord kUnprotectFailed = {
    kCritical, "ICrypto::UnprotectData", "Unprotect data failed, error = ", {}, ExpectedRecord::Match::StartsWith};

// Runs the store on the real platform, so the tests share one credential on the machine. They
// depend on the guard, and must not run side by side with another program that renews or purges
// the same credential.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        NeverLog(kSecret);
        NeverLog(kOtherSecret);
    }

    // A fresh store password; returns it, decrypted without the library.
    std::string Renew()
    {
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and compile only
        // in functions returning void. After a failed renewal the test therefore goes on.
        EXPECT_TRUE(_store.RenewPassword());
        return CurrentPassword();
    }

    // Declared before the store, so it is constructed ahead of the first renewal and destroyed
    // after the store.
    PasswordCredentialGuard _guard;
    SecretHider _store;  // the default collaborators: WindowsCredentialManager, UtilCryptoAdapter
};

}  // namespace

// ---- the formats ----

TEST_F(Store, SealsWhatPlainPlatformCallsOpenAndOpensWhatTheyEncrypt)
{
    LogCapture log;
    const std::string password = Renew();
    const RawCredential raw = ReadRawPassword();
    ASSERT_TRUE(raw.exists);
    // 16 password characters and the 16-byte tag make 32 bytes, written as 64 hex digits.
    EXPECT_EQ(raw.blob.size(), 64u);
    EXPECT_TRUE(IsLowerHex(raw.blob)) << raw.blob;
    EXPECT_EQ(raw.persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    ASSERT_EQ(password.size(), 16u);
    EXPECT_TRUE(IsBase64Alphabet(password)) << password;

    // Store -> plain CryptUnprotectData + EVP.
    std::string sealed;
    ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, true, true, true));
    EXPECT_EQ(sealed.find_first_of("\r\n"), std::string::npos);
    // Decoding and encoding again must give back the same text, which rules out stray characters
    // and missing padding.
    EXPECT_EQ(sealed, Base64(UnBase64(sealed)));
    std::string opened;
    ASSERT_TRUE(DpapiOpen(sealed, password, opened));
    // Two digits for each byte after the 32 of the tag: the 31 bytes of kSecret give 32 + 62 = 94.
    EXPECT_EQ(opened.size(), 32 + 2 * kSecret.size());
    EXPECT_TRUE(IsLowerHex(opened));
    EXPECT_EQ(opened, GcmEncryptToHex(kSecret));  // tag first, fixed key, IV and AAD
    std::string plain;
    ASSERT_TRUE(GcmDecryptHex(opened, plain));
    EXPECT_EQ(plain, kSecret);
    EXPECT_FALSE(DpapiOpen(sealed, "", opened)) << "the password must be the sealing's entropy";

    // Plain CryptProtectData + EVP -> store.
    std::string foreign;
    // The opposite direction starts from a text that the store did not seal. That tests the format
    // itself, where a round trip would only show that the store agrees with itself.
    ASSERT_TRUE(DpapiSeal(GcmEncryptToHex(kOtherSecret), password, foreign));
    std::string read;
    ASSERT_TRUE(_store.ReadSecretWithPassword(foreign, read, true));
    EXPECT_EQ(read, kOtherSecret);
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
}

TEST_F(Store, EncryptionIsFixedLowerHexWithTheTagFirst)
{
    LogCapture log;
    std::string first;
    std::string second;
    ASSERT_TRUE(_store.Encrypt("0123456789abcdef", first));
    ASSERT_TRUE(_store.Encrypt("0123456789abcdef", second));
    // Key, IV and AAD are fixed, so equal texts encrypt equally. A change to one of them would
    // make the stored password and the texts sealed before it fail the verification.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_TRUE(IsLowerHex(first));
    EXPECT_EQ(first, GcmEncryptToHex("0123456789abcdef"));

    std::string empty = "stale";
    ASSERT_TRUE(_store.Encrypt("", empty));
    // An empty text still carries its 16-byte tag, 32 digits, which makes this the shortest text
    // that Decrypt accepts.
    EXPECT_EQ(empty.size(), 32u);
    std::string plain = "stale";
    ASSERT_TRUE(_store.Decrypt(empty, plain));
    EXPECT_EQ(plain, "");
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
}

TEST_F(Store, DecryptRefusesWhatIsNotAnEncryptedTextWithoutAnyRecord)
{
    const std::string valid = GcmEncryptToHex(kOtherSecret);
    // Each of these is refused before the cipher is asked: some are shorter than the 32 digits of
    // the tag, some have an odd length, some hold a character that is not hex. The replacements
    // inside the valid text keep its even length, so only the character is at fault.
    const std::string cases[] = {
        "",
        "00",
        std::string(30, 'a'),  // 15 bytes: shorter than the tag
        std::string(31, 'a'),
        valid.substr(0, 31),
        valid + "0",            // odd length
        "g" + valid.substr(1),  // not a hex digit
        valid.substr(0, 40) + " " + valid.substr(41),
        "+" + valid.substr(1),  // a sign the number parser would accept
        kSecret,                // what an unencrypted sealing opens to
    };
    for (const auto& text : cases) {
        LogCapture log;
        std::string plain = "held before";
        EXPECT_FALSE(_store.Decrypt(text, plain)) << text;
        // A refusal empties the output, so the caller's earlier content cannot be taken for a
        // plain text.
        EXPECT_TRUE(plain.empty()) << text;
        EXPECT_TRUE(log.Records().empty()) << text << "\n" << Describe(log.Records());
    }

    // A well-formed text with a changed tag reaches the cipher and fails there.
    std::string changedTag = valid;
    changedTag[0] = changedTag[0] == '0' ? '1' : '0';
    LogCapture log;
    std::string plain = "held before";
    EXPECT_FALSE(_store.Decrypt(changedTag, plain));
    EXPECT_TRUE(plain.empty());
    // The one refusal in this test that leaves a record, because the cipher itself reports it.
    EXPECT_TRUE(RecordsAre(log, {{kErr, "UtilCrypto::DecryptAESGCM", "AES-GCM verify failed"}}));
}

// ---- the flag roads ----

TEST_F(Store, EveryFlagRoadOpensOnlyWithItsOwnEntropy)
{
    Renew();
    enum class Entropy { Password, StoredBlob, None };
    auto entropyOf = [](bool readPassword, bool decryptPassword) {
        // The second flag counts only when the first is set. Sealing with {false, true} therefore
        // uses no entropy and opens with {false, false}.
        return !readPassword ? Entropy::None : decryptPassword ? Entropy::Password : Entropy::StoredBlob;
    };
    struct Flags {
        bool readPassword, decryptPassword;
    };
    // Four sealings and three readings, each with and without encryption, make 24 readings. In
    // each half 4 of the 12 have matching entropy, one for each way of sealing.
    const Flags makeRoads[] = {{true, true}, {true, false}, {false, false}, {false, true}};
    const Flags readRoads[] = {{true, true}, {true, false}, {false, false}};

    for (bool encrypt : {true, false}) {
        for (const Flags& make : makeRoads) {
            std::string sealed;
            {
                LogCapture log;
                ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, encrypt, make.readPassword, make.decryptPassword));
                EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
            }
            for (const Flags& read : readRoads) {
                const std::string road =
                    "encrypt=" + std::to_string(encrypt) + " make=" + std::to_string(make.readPassword) +
                    std::to_string(make.decryptPassword) + " read=" + std::to_string(read.readPassword) +
                    std::to_string(read.decryptPassword);
                LogCapture log;
                std::string plain = "held before";
                const bool ok = _store.ReadSecret(sealed, plain, read.readPassword, read.decryptPassword);
                const bool opens = entropyOf(make.readPassword, make.decryptPassword) ==
                                   entropyOf(read.readPassword, read.decryptPassword);
                if (!opens) {
                    EXPECT_FALSE(ok) << road;
                    // The opening fails ahead of the last step, so the caller's text is untouched.
                    // When the opening succeeds and Decrypt then refuses the content, as in the
                    // last branch, the text is emptied instead.
                    EXPECT_EQ(plain, "held before") << road;
                    EXPECT_TRUE(
                        RecordsAre(log, {kUnprotectFailed, {kErr, "SecretHider::ReadSecret", "Unprotect data failed"}}))
                        << road;
                } else if (encrypt) {
                    EXPECT_TRUE(ok) << road;
                    EXPECT_EQ(plain, kSecret) << road;
                    EXPECT_TRUE(log.Records().empty()) << road << "\n" << Describe(log.Records());
                } else {
                    // The sealed bytes are the secret itself: it opens, is not an encrypted text,
                    // and must not come back nor reach any record.
                    EXPECT_FALSE(ok) << road;
                    EXPECT_TRUE(plain.empty()) << road;
                    EXPECT_TRUE(log.Records().empty()) << road << "\n" << Describe(log.Records());
                }
            }
        }
    }
}

TEST_F(Store, WithoutPasswordFormsNeedNoCredential)
{
    std::string sealed;
    ASSERT_TRUE(_store.MakeSecretWithoutPassword(kSecret, sealed, true));
    // Removed between sealing and reading, so a reading that still asked for the password would
    // fail and leave records. PurgePassword succeeds even if there was no credential to begin
    // with.
    ASSERT_TRUE(_store.PurgePassword());

    LogCapture log;
    std::string plain;
    ASSERT_TRUE(_store.ReadSecretWithoutPassword(sealed, plain));
    EXPECT_EQ(plain, kSecret);
    EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());

    std::string opened;
    EXPECT_TRUE(DpapiOpen(sealed, "", opened));
    EXPECT_EQ(opened, GcmEncryptToHex(kSecret));
}

TEST_F(Store, EmptyAndBinarySecretsRoundTrip)
{
    Renew();
    // The length of 3 keeps the bytes after the leading null. Such a secret would come back empty
    // if one of the steps treated it as a null-terminated text.
    for (const std::string& secret : {std::string(), std::string("\0\x01\xff", 3), kSecret}) {
        LogCapture log;
        std::string sealed;
        ASSERT_TRUE(_store.MakeSecretWithPassword(secret, sealed, true, true));
        std::string plain = "held before";
        ASSERT_TRUE(_store.ReadSecretWithPassword(sealed, plain, true));
        EXPECT_EQ(plain, secret);
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
    }
}

TEST_F(Store, ASealedTextReadFromALineOpensWithItsLineBreak)
{
    // A sealed text kept in a file comes back with its line break. Secrets 8 bytes apart make data
    // protection blobs 16 bytes apart, so the three texts end with each of the Base64 paddings.
    Renew();
    std::set<size_t> paddings;
    // Lengths 0, 8 and 16 encrypt to 32, 48 and 64 digits. Each step adds 16 bytes, and 16 leaves
    // a remainder of 1 when divided by 3, so three steps meet each Base64 padding once.
    for (const std::string& secret : {std::string(), std::string(8, 'a'), std::string(16, 'b')}) {
        std::string sealed;
        ASSERT_TRUE(_store.MakeSecretWithPassword(secret, sealed, true, true));
        // The distance from the last character that is not a pad to the end of the text: 1 without
        // padding, 2 with one pad, 3 with two. The set below therefore has to hold 1, 2 and 3.
        paddings.insert(sealed.size() - sealed.find_last_not_of('='));
        for (const char* lineBreak : {"\n", "\r\n"}) {
            std::string plain;
            EXPECT_TRUE(_store.ReadSecretWithPassword(sealed + lineBreak, plain, true)) << sealed;
            EXPECT_EQ(plain, secret);
        }
    }
    EXPECT_EQ(paddings, (std::set<size_t>{1, 2, 3})) << "no padding, one and two pads";
}

// ---- the store password ----

TEST_F(Store, RenewalGivesAFreshPasswordAndOrphansEarlierSecrets)
{
    const std::string firstPassword = Renew();
    const std::string firstBlob = ReadRawPassword().blob;
    std::string sealed;
    ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, true, true, true));

    const std::string secondPassword = Renew();
    const std::string secondBlob = ReadRawPassword().blob;
    // Since encryption is fixed, the blobs can differ only because the passwords do.
    EXPECT_NE(firstBlob, secondBlob);
    EXPECT_NE(firstPassword, secondPassword);
    for (const std::string* blob : {&firstBlob, &secondBlob}) {
        EXPECT_EQ(blob->size(), 64u);
        EXPECT_TRUE(IsLowerHex(*blob));
        std::string password;
        // The first blob still decrypts after it has been replaced: the key that protects the
        // password does not depend on the password.
        ASSERT_TRUE(_store.Decrypt(*blob, password));
        EXPECT_EQ(password.size(), 16u);
        EXPECT_TRUE(IsBase64Alphabet(password)) << password;
    }

    LogCapture log;
    std::string plain = "held before";
    // The text was sealed with the first password as entropy and the store now supplies the
    // second, so the platform refuses it. A renewal makes secrets sealed with the earlier password
    // unreadable; they have to be read before it and sealed again after it.
    EXPECT_FALSE(_store.ReadSecretWithPassword(sealed, plain, true));
    EXPECT_EQ(plain, "held before");
    EXPECT_TRUE(RecordsAre(log, {kUnprotectFailed, {kErr, "SecretHider::ReadSecret", "Unprotect data failed"}}));
}

TEST_F(Store, RenewalWithoutRandomBytesOrTheirBase64TextLeavesTheCredential)
{
    // Without the allocator in place the second case could not be produced, and the renewal would
    // succeed and replace the credential.
    ASSERT_TRUE(OpenSslAllocatorInstalled()) << "OpenSSL allocated before the tests could take over its allocator";
    Renew();
    const RawCredential before = ReadRawPassword();
    ASSERT_TRUE(before.exists);

    struct Case {
        const char* road;
        bool generatorFails;
    } cases[] = {{"the random generator fails", true}, {"the Base64 text of the random bytes cannot be made", false}};
    for (const Case& c : cases) {
        LogCapture log;
        int draws = 0;
        {
            // The inner scope ends the source right after the renewal, so the checks below already
            // run with the default generator.
            RandomSource source([&](unsigned char* buffer, int count) {
                ++draws;
                // 0 is the failure result of RAND_bytes, passed on to the store as it is.
                if (c.generatorFails) return 0;
                std::memset(buffer, 0x5A, static_cast<size_t>(count));
                // The next thing OpenSSL allocates is the Base64 step's encoder, and it gets nothing.
                FailNextOpenSslAllocation();
                return 1;
            });
            EXPECT_FALSE(_store.RenewPassword()) << c.road;
        }
        CancelAllocationFailures();
        // A failed OpenSSL call can leave entries in this thread's error queue; they must not be
        // taken for errors of a later call.
        ERR_clear_error();
        EXPECT_TRUE(DefaultRandomInPlace()) << "the default generator is back";
        // Exactly one draw shows that the renewal got as far as the generator and did not try
        // again after the failure.
        EXPECT_EQ(draws, 1) << c.road;
        const RawCredential after = ReadRawPassword();
        EXPECT_TRUE(after.exists) << c.road;
        // The new password has to be complete before it is written, so a failure on the way leaves
        // the old blob byte for byte.
        EXPECT_EQ(after.blob, before.blob) << c.road;
        EXPECT_TRUE(log.Records().empty()) << c.road << "\n" << Describe(log.Records());
    }
    NeverLog(Base64(std::vector<uint8_t>(12, 0x5A)));

    // With the default generator back, a renewal works again.
    const std::string password = Renew();
    EXPECT_EQ(password.size(), 16u);
    EXPECT_NE(ReadRawPassword().blob, before.blob);
}

TEST_F(Store, PurgeCountsAMissingPasswordAsPurgedAndLaterReadsFail)
{
    Renew();
    std::string sealed;
    ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, true, true, true));
    {
        LogCapture log;
        EXPECT_TRUE(_store.PurgePassword());
        EXPECT_FALSE(ReadRawPassword().exists);
        EXPECT_TRUE(_store.PurgePassword());
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
    }
    const ExpectedRecord missing = {kErr, "WindowsCredentialManager::Read", "Read crendtial failed, error = 1168"};
    // The credential is read before the flag matters, so both values fail in the same way and with
    // the same two records: first the credential manager's, then the store's.
    for (bool decryptPassword : {true, false}) {
        LogCapture log;
        std::string plain = "held before";
        EXPECT_FALSE(_store.ReadSecretWithPassword(sealed, plain, decryptPassword));
        EXPECT_EQ(plain, "held before");
        EXPECT_TRUE(RecordsAre(log, {missing, {kErr, "SecretHider::ReadSecret", "Read password failed"}}));
    }
    for (bool decryptPassword : {true, false}) {
        LogCapture log;
        std::string resealed = "held before";
        EXPECT_FALSE(_store.MakeSecretWithPassword(kSecret, resealed, true, decryptPassword));
        EXPECT_EQ(resealed, "held before");
        EXPECT_TRUE(RecordsAre(log, {missing, {kErr, "SecretHider::MakeSecret", "Read password failed"}}));
    }
}

TEST_F(Store, ADamagedStoredPasswordFailsAtThePassword)
{
    Renew();
    std::string sealed;
    ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, true, true, true));
    std::string changed = ReadRawPassword().blob;
    // Position 40 is past the 32 digits of the tag, in the encrypted password, and the new
    // character is still a lower-case hex digit. The blob keeps its form and fails only in the
    // verification.
    changed[40] = changed[40] == 'a' ? 'b' : 'a';
    // The right length with the wrong characters, so a check of the length alone would let it
    // through.
    const std::string notHex = "this stored blob is neither hex nor a password, it is 64 chars..";
    NeverLog(notHex);

    struct Case {
        std::string blob;
        std::vector<ExpectedRecord> before;  // the collaborators' records ahead of the store's
    } cases[] = {
        {changed, {{kErr, "UtilCrypto::DecryptAESGCM", "AES-GCM verify failed"}}},
        {notHex, {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // Written straight into the credential, past the store. The sealed text stays intact, so a
        // failure can come only from the stored password.
        WriteRawPassword(c.blob);
        {
            LogCapture log;
            std::string plain = "held before";
            EXPECT_FALSE(_store.ReadSecretWithPassword(sealed, plain, true)) << c.blob;
            EXPECT_EQ(plain, "held before");
            // Only the changed blob gets as far as the cipher and adds a record of its own. The
            // other two are refused by their form, and the store's record stands alone.
            auto expected = c.before;
            expected.push_back({kErr, "SecretHider::ReadSecret", "Decrypt password failed"});
            EXPECT_TRUE(RecordsAre(log, expected)) << c.blob;
        }
        {
            LogCapture log;
            std::string resealed = "held before";
            // Sealing has to fail as well; otherwise a secret would be bound to a password that
            // cannot be recovered.
            EXPECT_FALSE(_store.MakeSecretWithPassword(kSecret, resealed, true, true)) << c.blob;
            EXPECT_EQ(resealed, "held before");
            auto expected = c.before;
            expected.push_back({kErr, "SecretHider::MakeSecret", "Decrypt password failed"});
            EXPECT_TRUE(RecordsAre(log, expected)) << c.blob;
        }
    }
}

TEST_F(Store, AChangedTagOpensThenFailsWithAnEmptyPlainText)
{
    const std::string password = Renew();
    std::string encrypted;
    ASSERT_TRUE(_store.Encrypt(kSecret, encrypted));
    // Index 5 lies in the tag, and the new digit is still hex.
    encrypted[5] = encrypted[5] == 'f' ? 'e' : 'f';
    std::string sealed;
    // Sealed with the current password, so the opening succeeds and the failure is left to the
    // decryption of the content.
    ASSERT_TRUE(DpapiSeal(encrypted, password, sealed));

    LogCapture log;
    std::string plain = "held before";
    EXPECT_FALSE(_store.ReadSecretWithPassword(sealed, plain, true));
    // The failure is in the last step, which has already emptied the caller's text; compare the
    // damaged sealed texts in the next test, which leave it alone.
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(RecordsAre(log, {{kErr, "UtilCrypto::DecryptAESGCM", "AES-GCM verify failed"}}));
}

TEST_F(Store, DamagedSealedTextsFailAtTheOpening)
{
    Renew();
    std::string sealed;
    ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, true, true, true));
    std::string flipped = sealed;
    // One character in the middle is exchanged for another of the Base64 alphabet. The text still
    // decodes, but to different bytes, and the data protection's own integrity check refuses them.
    flipped[sealed.size() / 2] = flipped[sealed.size() / 2] == 'A' ? 'B' : 'A';
    for (const std::string& text : {std::string(), std::string("not base64 at all!"), flipped}) {
        LogCapture log;
        std::string plain = "held before";
        EXPECT_FALSE(_store.ReadSecretWithPassword(text, plain, true)) << text;
        EXPECT_EQ(plain, "held before");
        // All three end in the same two records, whether the text is empty, is not Base64 or
        // decodes to altered bytes.
        EXPECT_TRUE(RecordsAre(log, {kUnprotectFailed, {kErr, "SecretHider::ReadSecret", "Unprotect data failed"}}))
            << text;
    }
}
