// The secret store with watched or refusing collaborators: the wipes of its locals, observed while
// the locals are alive (through the virtual Encrypt/Decrypt, the crypto interface and the random
// generator, or at the moment a record is written) and at the moment their memory is released,
// the refusals the real platform cannot be made to give, empty collaborators, and the hand-over of
// new collaborators.

#include "Utilities/CredentialManager/WindowsCredentialManager.h"
#include "Utilities/Crypto/Crypto.h"
#include "Utilities/Crypto/SecretHider.h"

#include "FaultInjection.h"
#include "LogCapture.h"
#include "StoreTestSupport.h"

#include <gtest/gtest.h>

#include <wincred.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using VellumirTest::Describe;
using VellumirTest::LogCapture;
using namespace StoreTest;

namespace {

// 31 bytes, so even unencrypted it is too long to live inside the string object in the usual
// standard libraries (15 to 22 characters). The release watch needs that, since it looks at the
// text's heap buffer.
const std::string kSecret = "zq-collaborator test secret \xE2\x9C\x93";

// An in-memory credential store that counts its calls and can refuse writes and deletes.
class MemoryCredentials : public ICredentialManager {
public:
    bool Write(uint32_t type, const std::wstring& target, const std::string& blob) override
    {
        ++writes;
        // The hook runs before the refusal is decided, so a refused write can be observed too. It
        // gets the caller's own string, not the copy kept in items.
        if (onWrite) onWrite(blob);
        if (refuseWrite) return false;
        items[{type, target}] = blob;
        return true;
    }
    bool Read(uint32_t type, const std::wstring& target, std::string& blob) override
    {
        ++reads;
        // The output is emptied before the lookup, so a missing entry gives false and an empty
        // blob.
        blob.clear();
        auto it = items.find({type, target});
        if (it == items.end()) return false;
        blob = it->second;
        return true;
    }
    bool Delete(uint32_t type, const std::wstring& target) override
    {
        ++deletes;
        if (refuseDelete) return false;
        // Erasing a missing entry still returns true, so only refuseDelete makes a delete fail.
        items.erase({type, target});
        return true;
    }

    std::map<std::pair<uint32_t, std::wstring>, std::string> items;
    int reads = 0, writes = 0, deletes = 0;
    bool refuseWrite = false, refuseDelete = false;
    std::function<void(const std::string&)> onWrite;
};

// The library's adapter, with switches to refuse a step and hooks that see the entropy the store
// hands over (one of the store's own locals).
class WatchingCrypto : public UtilCryptoAdapter {
public:
    bool EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText, std::vector<uint8_t>& tag,
                       const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                       const std::vector<uint8_t>& aad) override
    {
        // Refused calls count as well. Decryption is not overridden here, so calls is no full
        // tally of the crypto work.
        ++calls;
        if (refuseEncrypt) return false;
        return UtilCryptoAdapter::EncryptAESGCM(plainText, cipherText, tag, key, iv, aad);
    }
    bool ProtectData(const std::string& data, const std::string& entropy, std::string& sealedText) override
    {
        ++calls;
        // Only the address is kept. It points at the caller's string, so it may be read only while
        // that string is alive, in practice from a hook inside the store's running call. The hook
        // below comes before the refusal, so it sees refused sealings too.
        entropySeen = &entropy;
        if (onProtect) onProtect();
        if (refuseProtect) return false;
        // The qualified name calls the base version directly; an unqualified call would come back
        // here without end.
        return ICrypto::ProtectData(data, entropy, sealedText);
    }
    bool UnprotectData(const std::string& sealedText, const std::string& entropy, std::string& data) override
    {
        ++calls;
        entropySeen = &entropy;
        if (onUnprotect) onUnprotect();
        return ICrypto::UnprotectData(sealedText, entropy, data);
    }

    int calls = 0;
    bool refuseEncrypt = false, refuseProtect = false;
    const std::string* entropySeen = nullptr;
    std::function<void()> onProtect, onUnprotect;
};

// The store itself, with a look at the texts that reach its Encrypt and Decrypt.
class WatchingStore : public SecretHider {
public:
    using SecretHider::SecretHider;

    // The store calls its own Encrypt and Decrypt through virtual dispatch, which is what brings
    // its locals here. If it called them non-virtually, the lists would stay empty and the wipe
    // tests would fail.
    bool Encrypt(const std::string& plainText, std::string& encryptedText) override
    {
        encryptInputs.push_back(&plainText);
        return SecretHider::Encrypt(plainText, encryptedText);
    }
    bool Decrypt(const std::string& encryptedText, std::string& plainText) override
    {
        decryptInputs.push_back(&encryptedText);
        // The input is recorded before the hook runs, so a hook finds the current text at
        // decryptInputs.back() and can tell the steps apart by the size of the list.
        if (onDecrypt) onDecrypt();
        return SecretHider::Decrypt(encryptedText, plainText);
    }

    ICredentialManager* CredentialManager() const { return _credentialManager.get(); }
    ICrypto* Crypto() const { return _utilCrypto.get(); }

    // Addresses, not copies. Once the store's method has returned, entries for its locals dangle,
    // so the tests look through them only from hooks and clear the lists where positions matter.
    std::vector<const std::string*> encryptInputs, decryptInputs;
    std::function<void()> onDecrypt;
};

// The size must match as well: a string that was merely cleared has size 0 and fails here. The
// wipe has to overwrite the characters in place and keep the length, so a 16-character password
// passes only as 16 zero characters.
bool Zeroed(const std::string* text, size_t size) { return text != nullptr && text->size() == size && AllZero(*text); }

// Each test gets a fresh fixture, so hooks, refusals and damage to the stored blob do not carry
// over from one test to the next.
class Collaborators : public ::testing::Test {
protected:
    void SetUp() override { NeverLog(kSecret); }

    // A store on an in-memory credential with a fresh store password.
    void PrepareMemoryStore()
    {
        // Renewal leaves exactly one credential in the map, so items.begin() is the stored
        // password. It is decrypted to learn the clear text that no record may show. Both lists
        // are then cleared, because the entries from this setup would shift the positions that the
        // tests count.
        ASSERT_TRUE(_store.RenewPassword());
        std::string password;
        ASSERT_TRUE(_store.Decrypt(_credentials->items.begin()->second, password));
        NeverLog(password);
        _store.encryptInputs.clear();
        _store.decryptInputs.clear();
    }

    std::shared_ptr<MemoryCredentials> _credentials = std::make_shared<MemoryCredentials>();
    std::shared_ptr<WatchingCrypto> _crypto = std::make_shared<WatchingCrypto>();
    // Declared after the collaborators it is built from, since members are initialised in
    // declaration order. The fixture keeps its own references to them, so a test can set hooks and
    // refusals at any time.
    WatchingStore _store{_credentials, _crypto};
};

}  // namespace

// ---- wipes ----

TEST_F(Collaborators, ReadingWipesTheStoredBlobBeforeOpeningAndThePasswordBeforeDecrypting)
{
    PrepareMemoryStore();
    std::string sealed;
    ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, true, true, true));
    // MakeSecret has decrypted the stored blob once. Dropping that entry makes index 0 the stored
    // blob and index 1 the opened content in the reading below.
    _store.decryptInputs.clear();

    bool storedBlobWiped = false;
    bool passwordWiped = false;
    _crypto->onUnprotect = [&] {
        // 64 is the length of the stored blob: 12 random bytes give a password of 16 Base64
        // characters, encryption adds a 16-byte tag, and the 32 bytes are written as 64 hex
        // digits.
        storedBlobWiped = _store.decryptInputs.size() == 1 && Zeroed(_store.decryptInputs[0], 64);
    };
    _store.onDecrypt = [&] {
        // The first Decrypt is for the password, the second for the content, when the password has
        // done its work as entropy. The size check also keeps entropySeen, left over from the
        // sealing, from being read during the first call, when it points at a string that is gone.
        if (_store.decryptInputs.size() == 2) passwordWiped = Zeroed(_crypto->entropySeen, 16);
    };
    std::string plain;
    ASSERT_TRUE(_store.ReadSecretWithPassword(sealed, plain, true));
    EXPECT_EQ(plain, kSecret);
    EXPECT_TRUE(storedBlobWiped) << "the stored blob still held its text when the sealed text was opened";
    EXPECT_TRUE(passwordWiped) << "the password still held its text when the content was decrypted";

    // With the stored blob itself as entropy, that copy is wiped in its turn.
    ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, true, true, false));
    bool blobEntropyWiped = false;
    // With this flag the stored blob is not decrypted, so Decrypt runs only for the content and no
    // count is needed. The entropy is now 64 characters long instead of 16.
    _store.onDecrypt = [&] { blobEntropyWiped = Zeroed(_crypto->entropySeen, 64); };
    ASSERT_TRUE(_store.ReadSecret(sealed, plain, true, false));
    EXPECT_TRUE(blobEntropyWiped);
}

TEST_F(Collaborators, FailedReadingsWipeWhatTheyHeldBeforeReportingIt)
{
    PrepareMemoryStore();
    std::string sealedWithoutPassword;
    // Sealed without the password, so the reading below, which supplies it as entropy, must be
    // refused by the data protection.
    ASSERT_TRUE(_store.MakeSecretWithoutPassword(kSecret, sealedWithoutPassword, true));

    // The opening refuses the password: the password is wiped by the time the store reports it.
    {
        LogCapture quiet;
        bool passwordWiped = false;
        // The hook runs while the record is being written, inside the store's call, so the local
        // password still exists and may be looked at.
        OnRecord hook("Unprotect data failed", [&] { passwordWiped = Zeroed(_crypto->entropySeen, 16); });
        std::string plain;
        EXPECT_FALSE(_store.ReadSecretWithPassword(sealedWithoutPassword, plain, true));
        EXPECT_EQ(hook.Count(), 1);
        EXPECT_TRUE(passwordWiped);
    }

    // The stored blob does not decrypt: it is wiped by the time the store reports it.
    std::string& stored = _credentials->items.begin()->second;
    // Position 50 lies past the 32 digits of the tag, in the encrypted password. The new digit is
    // still hex, so the text passes the format check and fails the cipher's verification. The
    // change goes through a reference into the map and lasts for the rest of the test.
    stored[50] = stored[50] == '0' ? '1' : '0';
    for (bool reading : {true, false}) {
        LogCapture quiet;
        // Entry 0 must be the stored blob of this round, not one left by an earlier call.
        _store.decryptInputs.clear();
        bool storedBlobWiped = false;
        OnRecord hook("Decrypt password failed", [&] { storedBlobWiped = Zeroed(_store.decryptInputs.at(0), 64); });
        std::string text = "held before";
        EXPECT_FALSE(reading ? _store.ReadSecretWithPassword(sealedWithoutPassword, text, true)
                             : _store.MakeSecretWithPassword(kSecret, text, true, true));
        // A failure at the password leaves the caller's text as it was, in reading and in sealing
        // alike.
        EXPECT_EQ(text, "held before");
        EXPECT_EQ(hook.Count(), 1);
        EXPECT_TRUE(storedBlobWiped) << (reading ? "ReadSecret" : "MakeSecret");
    }
}

TEST_F(Collaborators, SealingWipesTheStoredBlobBeforeSealingAndTheEntropyAfter)
{
    PrepareMemoryStore();
    bool storedBlobWiped = false;
    _crypto->onProtect = [&] {
        // The list was emptied by the setup, so a size of 1 means that this sealing has decrypted
        // the stored blob once. By the time ProtectData is entered that blob must already be zero.
        storedBlobWiped = _store.decryptInputs.size() == 1 && Zeroed(_store.decryptInputs[0], 64);
    };
    std::string sealed;
    ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, true, true, true));
    EXPECT_TRUE(storedBlobWiped);

    // A refused sealing: the entropy (password, or the stored blob itself) is wiped when it is reported.
    _crypto->onProtect = nullptr;
    _crypto->refuseProtect = true;
    // With true the entropy is the 16-character password, with false the 64-character stored blob.
    // The expected length follows the flag, so a wipe of the wrong string does not pass.
    for (bool decryptPassword : {true, false}) {
        LogCapture log;
        bool entropyWiped = false;
        OnRecord hook("Protect data failed",
                      [&] { entropyWiped = Zeroed(_crypto->entropySeen, decryptPassword ? 16 : 64); });
        std::string untouched = "held before";
        EXPECT_FALSE(_store.MakeSecretWithPassword(kSecret, untouched, true, decryptPassword));
        EXPECT_EQ(untouched, "held before");
        EXPECT_TRUE(entropyWiped);
        EXPECT_TRUE(log.Has(spdlog::level::err, "SecretHider::MakeSecret", "Protect data failed"))
            << Describe(log.Records());
        // The refusal comes before ICrypto::ProtectData is reached, so the store's own record is
        // the only one.
        EXPECT_EQ(log.Records().size(), 1u) << Describe(log.Records());
    }
}

TEST_F(Collaborators, RenewalWipesTheClearPasswordBeforeWritingIt)
{
    bool passwordWiped = false;
    bool blobIsEncryptedPassword = false;
    // The setup with PrepareMemoryStore is left out, so the single entry in encryptInputs is the
    // clear password of this renewal. Looking at it during the write pins the order: encrypt,
    // wipe, then write.
    _credentials->onWrite = [&](const std::string& blob) {
        passwordWiped = _store.encryptInputs.size() == 1 && Zeroed(_store.encryptInputs[0], 16);
        blobIsEncryptedPassword = blob.size() == 64 && IsLowerHex(blob);
    };
    ASSERT_TRUE(_store.RenewPassword());
    EXPECT_TRUE(passwordWiped);
    EXPECT_TRUE(blobIsEncryptedPassword);
    EXPECT_EQ(_credentials->items.count({CRED_TYPE_GENERIC, L"Quillfen/Tovrelin"}), 1u);
}

TEST_F(Collaborators, ReadingWipesTheOpenedTextBeforeItIsReleasedOnEveryRoad)
{
    PrepareMemoryStore();
    const std::string encrypted = GcmEncryptToHex(kSecret);
    std::string changedTag = encrypted;
    // Index 3 is among the first 32 digits, the tag, and the new digit is still hex, so the text
    // gets as far as the verification and fails there.
    changedTag[3] = changedTag[3] == '0' ? '1' : '0';

    // Each road ends in Decrypt with the opened text: three succeed, one fails the verification
    // and one is refused because the text is not hex. The opened text has to be wiped in all five.
    struct Case {
        const char* road;
        std::string opened;  // what the sealed text holds, so what the store opens
        bool sealWithStore, encrypt, readPassword, decryptPassword;
        bool reads;
    } cases[] = {
        {"the password as entropy", encrypted, true, true, true, true, true},
        {"the stored blob as entropy", encrypted, true, true, true, false, true},
        {"no entropy", encrypted, true, true, false, false, true},
        {"a changed tag", changedTag, false, false, false, false, false},
        {"a secret sealed without encryption", kSecret, true, false, false, false, false},
    };
    for (const Case& c : cases) {
        std::string sealed;
        if (c.sealWithStore)
            ASSERT_TRUE(_store.MakeSecret(kSecret, sealed, c.encrypt, c.readPassword, c.decryptPassword)) << c.road;
        else
            ASSERT_TRUE(DpapiSeal(c.opened, "", sealed)) << c.road;

        LogCapture quiet;
        ReleaseWatch watch;
        _store.onDecrypt = [&] {
            const std::string& input = *_store.decryptInputs.back();
            // On the first road Decrypt also receives the blob of the stored password. Comparing
            // with the expected text leaves that one out, so exactly one block is watched.
            if (input == c.opened) watch.WatchText(input, "the opened text");
        };
        std::string plain;
        EXPECT_EQ(_store.ReadSecret(sealed, plain, c.readPassword, c.decryptPassword), c.reads) << c.road;
        // The hook refers to this round's watch and must be gone before the watch is.
        _store.onDecrypt = nullptr;
        EXPECT_EQ(plain, c.reads ? kSecret : "") << c.road;
        EXPECT_EQ(watch.Watched(), 1) << c.road << ": the opened text never reached the last step";
        EXPECT_TRUE(watch.AllReleasedZero()) << c.road;
    }
}

TEST_F(Collaborators, RenewalWipesTheRandomBytesBeforeWritingAndTheEncryptedTextBeforeReleasingIt)
{
    for (bool writeRefused : {false, true}) {
        _credentials->refuseWrite = writeRefused;
        const unsigned char* drawn = nullptr;
        RandomSource source([&](unsigned char* buffer, int count) {
            // The address of the store's buffer, to be read again only while RenewPassword is
            // still running. The fill is not zero, so zeros found there later can only come from a
            // wipe.
            drawn = buffer;
            std::memset(buffer, 0xA5, static_cast<size_t>(count));
            return 1;
        });
        NeverLog(Base64(std::vector<uint8_t>(12, 0xA5)));

        LogCapture quiet;
        ReleaseWatch watch;
        bool randomBytesWiped = false;
        _credentials->onWrite = [&](const std::string& blob) {
            randomBytesWiped =
                drawn != nullptr && std::all_of(drawn, drawn + 12, [](unsigned char b) { return b == 0; });
            // At 64 characters the blob has a heap buffer of its own. The watched buffer is the
            // store's string; the copy in the credential map is a separate block and keeps its
            // text.
            watch.WatchText(blob, "the encrypted password");
        };
        EXPECT_EQ(_store.RenewPassword(), !writeRefused);
        // Removed before the locals that it refers to go out of scope.
        _credentials->onWrite = nullptr;
        EXPECT_TRUE(randomBytesWiped) << "the random bytes still held their values when the password was written";
        EXPECT_EQ(watch.Watched(), 1);
        EXPECT_TRUE(watch.AllReleasedZero()) << (writeRefused ? "refused write" : "accepted write");
    }
    // Each source lived inside one round of the loop, so both have ended by now.
    EXPECT_TRUE(DefaultRandomInPlace());
}

// ---- refusals the platform does not give on demand ----

TEST_F(Collaborators, RefusedStepsFailWithTheirRecords)
{
    PrepareMemoryStore();
    const std::string before = _credentials->items.begin()->second;

    _crypto->refuseEncrypt = true;
    {
        LogCapture log;
        std::string sealed = "held before";
        // Neither flag asks for the store password, so no step on the password can fail first or
        // add a record.
        EXPECT_FALSE(_store.MakeSecret(kSecret, sealed, true, false, false));
        EXPECT_EQ(sealed, "held before");
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, "SecretHider::MakeSecret", "Encrypt failed"));
    }
    {
        LogCapture log;
        const int writes = _credentials->writes;
        EXPECT_FALSE(_store.RenewPassword());
        // After a failed encryption no write is attempted, so the old password stays in place and
        // secrets sealed with it remain readable.
        EXPECT_EQ(_credentials->writes, writes);
        EXPECT_EQ(_credentials->items.begin()->second, before);
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::critical, "SecretHider::RenewPassword", "Encrypt random password failed"));
    }
    _crypto->refuseEncrypt = false;

    {
        LogCapture log;
        _credentials->refuseWrite = true;
        EXPECT_FALSE(_store.RenewPassword());
        _credentials->refuseDelete = true;
        EXPECT_FALSE(_store.PurgePassword());
        EXPECT_EQ(_credentials->items.begin()->second, before);
        EXPECT_TRUE(log.Records().empty()) << "only the credential store reports its refusals\n"
                                           << Describe(log.Records());
    }
}

TEST_F(Collaborators, MissingCollaboratorsFailWithoutCrashing)
{
    auto credentials = std::make_shared<MemoryCredentials>();
    auto crypto = std::make_shared<UtilCryptoAdapter>();
    struct Case {
        std::shared_ptr<ICredentialManager> credentialManager;
        std::shared_ptr<ICrypto> utilCrypto;
    } cases[] = {{nullptr, nullptr}, {credentials, nullptr}, {nullptr, crypto}};
    // Compared as a whole, so it has to match the store's wording letter for letter.
    const std::string missing = "_credentialManager or _utilCrypto doesn't initlized";

    for (auto& c : cases) {
        SecretHider store(c.credentialManager, c.utilCrypto);
        LogCapture log;
        std::string text = "held before";
        EXPECT_FALSE(store.ReadSecret("anything", text, true, true));
        EXPECT_FALSE(store.ReadSecretWithoutPassword("anything", text));
        EXPECT_FALSE(store.MakeSecret(kSecret, text, true, true, true));
        EXPECT_FALSE(store.MakeSecretWithoutPassword(kSecret, text, false));
        EXPECT_EQ(text, "held before");
        const auto records = log.Records();
        ASSERT_EQ(records.size(), 4u) << Describe(records);
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, spdlog::level::critical);
            // The records come in the order of the calls: two readings, then two sealings.
            EXPECT_EQ(records[i].function, i < 2 ? "SecretHider::ReadSecret" : "SecretHider::MakeSecret");
            EXPECT_EQ(records[i].message, missing);
        }
    }

    // Encryption needs only the crypto object; without it, false and empty outputs.
    {
        SecretHider store(credentials, nullptr);
        LogCapture log;
        std::string out = "held before";
        EXPECT_FALSE(store.Encrypt(kSecret, out));
        EXPECT_TRUE(out.empty());
        out = "held before";
        // 64 hex digits have the form of an encrypted text, so it is the missing crypto object
        // that fails here and not the format check. Encrypt and Decrypt empty the output on this
        // failure, whereas ReadSecret and MakeSecret above leave it alone.
        EXPECT_FALSE(store.Decrypt(std::string(64, 'a'), out));
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());

        EXPECT_FALSE(store.RenewPassword());
        // The credential manager is present in this store, so a write would have been possible;
        // renewal must give up before it.
        EXPECT_EQ(credentials->writes, 0);
        EXPECT_TRUE(log.Has(spdlog::level::critical, "SecretHider::RenewPassword", "Encrypt random password failed"));
        EXPECT_EQ(log.Records().size(), 1u) << Describe(log.Records());
    }
    {
        SecretHider store(nullptr, crypto);
        LogCapture log;
        EXPECT_FALSE(store.RenewPassword());
        EXPECT_FALSE(store.PurgePassword());
        const auto records = log.Records();
        ASSERT_EQ(records.size(), 2u) << Describe(records);
        EXPECT_TRUE(
            log.Has(spdlog::level::critical, "SecretHider::RenewPassword", "_credentialManager doesn't initlized"));
        EXPECT_TRUE(
            log.Has(spdlog::level::critical, "SecretHider::PurgePassword", "_credentialManager doesn't initlized"));
    }
}

// ---- construction and hand-over ----

TEST_F(Collaborators, InitializeReplacesBothAndReleasesThePreviousOnes)
{
    auto oldCredentials = std::make_shared<MemoryCredentials>();
    auto oldCrypto = std::make_shared<WatchingCrypto>();
    const std::weak_ptr<MemoryCredentials> oldCredentialsAlive = oldCredentials;
    const std::weak_ptr<WatchingCrypto> oldCryptoAlive = oldCrypto;
    WatchingStore store(oldCredentials, oldCrypto);
    // After these two resets the store holds the last references, so the weak pointers can expire
    // only if Initialize lets go of the old objects.
    oldCredentials.reset();
    oldCrypto.reset();

    auto newCredentials = std::make_shared<MemoryCredentials>();
    auto newCrypto = std::make_shared<WatchingCrypto>();
    store.Initialize(newCredentials, newCrypto);
    EXPECT_TRUE(oldCredentialsAlive.expired());
    EXPECT_TRUE(oldCryptoAlive.expired());
    EXPECT_EQ(store.CredentialManager(), newCredentials.get());
    EXPECT_EQ(store.Crypto(), newCrypto.get());

    ASSERT_TRUE(store.RenewPassword());
    std::string sealed;
    ASSERT_TRUE(store.MakeSecretWithPassword(kSecret, sealed, true, true));
    std::string plain;
    ASSERT_TRUE(store.ReadSecretWithPassword(sealed, plain, true));
    EXPECT_EQ(plain, kSecret);
    EXPECT_EQ(newCredentials->writes, 1);
    // One read for the sealing and one for the reading; the renewal writes without reading first.
    EXPECT_EQ(newCredentials->reads, 2);
    EXPECT_GT(newCrypto->calls, 0);

    // Empty collaborators are taken as they are.
    store.Initialize(nullptr, nullptr);
    LogCapture log;
    EXPECT_FALSE(store.ReadSecretWithPassword(sealed, plain, true));
    EXPECT_TRUE(log.Has(spdlog::level::critical, "SecretHider::ReadSecret",
                        "_credentialManager or _utilCrypto doesn't initlized"));
}

TEST_F(Collaborators, DefaultStoreAndTheInstanceHoldThePlatformCollaborators)
{
    WatchingStore store;
    // dynamic_cast gives null for a null pointer as well as for another type, so these two checks
    // cover both presence and type.
    EXPECT_NE(dynamic_cast<WindowsCredentialManager*>(store.CredentialManager()), nullptr);
    EXPECT_NE(dynamic_cast<UtilCryptoAdapter*>(store.Crypto()), nullptr);

    SecretHider* instance = CSingletonHolder<SecretHider>::GetInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(CSingletonHolder<SecretHider>::GetInstance(), instance);
    // The instance is equipped from the start: it seals and reads with the real platform.
    PasswordCredentialGuard guard;
    // This replaces the real credential, so the guard has to exist before it.
    ASSERT_TRUE(instance->RenewPassword());
    CurrentPassword();
    std::string sealed;
    ASSERT_TRUE(instance->MakeSecretWithPassword(kSecret, sealed, true, true));
    std::string plain;
    ASSERT_TRUE(instance->ReadSecretWithPassword(sealed, plain, true));
    EXPECT_EQ(plain, kSecret);
}
