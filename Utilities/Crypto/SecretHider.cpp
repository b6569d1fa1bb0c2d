/*
 * Seals secrets in up to two layers, with the password for the outer one kept in a Windows
 * credential entry. MakeSecret can pass the secret through Encrypt, which gives AES-256-GCM output
 * as hex text, and then hands it to ProtectData with the stored password as entropy; ReadSecret
 * undoes both in reverse order. RenewPassword creates that password and writes the entry, which
 * must exist before a call with readPassword set can succeed, and PurgePassword deletes it. The
 * operations share the credential manager and the crypto object, and one that finds an object it
 * needs null returns false.
 */
#include "Utilities/Crypto/SecretHider.h"

#include "Utilities/CredentialManager/WindowsCredentialManager.h"
#include "Utilities/Crypto/Crypto.h"
#include "Utilities/String/UtilString.h"

#include "Log.h"
#include "SecureWipe.h"
#include "VellumirSettings.h"

#include <openssl/rand.h>

#include <windows.h>
#include <wincred.h>

#include <cstdint>
#include <iterator>
#include <vector>

namespace {

constexpr uint32_t kPasswordType = CRED_TYPE_GENERIC;
const wchar_t* const kPasswordTarget = L"Quillfen/Tovrelin";
constexpr int kPasswordRandomBytes = 12;
constexpr size_t kPasswordLength = 16;  // Base64 of the 12 random bytes, no padding
constexpr size_t kTagSize = 16;

using Vellumir::Wipe;
using Vellumir::WipeOnExit;

// The store's fixed key, IV and AAD as the byte lists the crypto interface takes.
struct StoreParameters {
    // Copied afresh from the build settings for each call, because the interface takes vectors;
    // the destructor wipes the key copy on failure returns too.
    std::vector<uint8_t> key{std::begin(VellumirSettings::StoreKey), std::end(VellumirSettings::StoreKey)};
    std::vector<uint8_t> iv{std::begin(VellumirSettings::StoreIv), std::end(VellumirSettings::StoreIv)};
    std::vector<uint8_t> aad{std::begin(VellumirSettings::StoreAad), std::end(VellumirSettings::StoreAad)};
    ~StoreParameters() { Wipe(key); }
};
// The UtilCrypto functions behind the adapter take bare pointers without lengths, so a settings
// array of the wrong size has to stop the build.
static_assert(sizeof(VellumirSettings::StoreKey) == 32 && sizeof(VellumirSettings::StoreIv) == 12 &&
                  sizeof(VellumirSettings::StoreAad) == 16,
              "the store's AES-256-GCM key, IV and AAD have 32, 12 and 16 bytes");

// Plain range tests do not depend on the locale and, unlike isxdigit, are well defined for
// negative char values.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only such a text reaches the hex parser: its error record quotes the text it could not read,
// and an opened text that is not an encrypted text may be the secret itself.
bool IsEncryptedTextForm(const std::string& text)
{
    // The tag alone takes 32 digits, so that is the shortest text accepted; it stands for an empty
    // plain text. An odd count would leave half a byte.
    if (text.size() < 2 * kTagSize || text.size() % 2 != 0) return false;
    for (char c : text)
        if (!IsHexDigit(c)) return false;
    return true;
}

bool IsBase64Character(char c)
{
    // The padding sign "=" is left out on purpose: 12 bytes are four whole groups of three, giving
    // 16 characters and no padding.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Anything else (above all the empty text of a Base64 step that failed) would be stored as the
// password and seal every later secret with a weak or no entropy.
bool IsStorePasswordForm(const std::string& password)
{
    if (password.size() != kPasswordLength) return false;
    for (char c : password)
        if (!IsBase64Character(c)) return false;
    return true;
}

}  // namespace

ISecretHider::ISecretHider()
    : _credentialManager(std::make_shared<WindowsCredentialManager>()),
      _utilCrypto(std::make_shared<UtilCryptoAdapter>())
{
}

ISecretHider::ISecretHider(std::shared_ptr<ICredentialManager> credentialManager, std::shared_ptr<ICrypto> utilCrypto)
    : _credentialManager(std::move(credentialManager)), _utilCrypto(std::move(utilCrypto))
{
}

// Replaces both objects at once and accepts null, which the operations test for themselves. The
// pointers are assigned without a lock, so call it before other threads use the object.
void ISecretHider::Initialize(std::shared_ptr<ICredentialManager> credentialManager,
                              std::shared_ptr<ICrypto> utilCrypto)
{
    _credentialManager = credentialManager;
    _utilCrypto = utilCrypto;
}

SecretHider::SecretHider() = default;

SecretHider::SecretHider(std::shared_ptr<ICredentialManager> credentialManager, std::shared_ptr<ICrypto> utilCrypto)
    : CSingletonHolder<SecretHider>(), ISecretHider(std::move(credentialManager), std::move(utilCrypto))
{
}

SecretHider::~SecretHider() = default;

bool SecretHider::Encrypt(const std::string& plainText, std::string& encryptedText)
{
    if (!_utilCrypto) {
        encryptedText.clear();
        return false;
    }
    StoreParameters parameters;
    std::vector<uint8_t> cipherText;
    std::vector<uint8_t> tag;
    if (!_utilCrypto->EncryptAESGCM(plainText, cipherText, tag, parameters.key, parameters.iv, parameters.aad)) {
        encryptedText.clear();
        return false;
    }
    // The tag goes in front so that Decrypt can split at a fixed offset whatever the length of the
    // text. A 16-character password gives 16 + 16 = 32 bytes, hence 64 hex digits.
    cipherText.insert(cipherText.begin(), tag.begin(), tag.end());
    encryptedText = UtilString::ToHex(cipherText.data(), static_cast<uint32_t>(cipherText.size()), false);
    return true;
}

bool SecretHider::Decrypt(const std::string& encryptedText, std::string& plainText)
{
    if (!_utilCrypto || !IsEncryptedTextForm(encryptedText)) {
        Wipe(plainText);
        plainText.clear();
        return false;
    }
    const std::vector<uint8_t> bytes = UtilString::FromHex(encryptedText);
    // The form check above guarantees at least 32 digits, so there are 16 bytes for the tag and
    // both ranges stay inside the list.
    const std::vector<uint8_t> tag(bytes.begin(), bytes.begin() + kTagSize);
    const std::vector<uint8_t> cipherText(bytes.begin() + kTagSize, bytes.end());

    StoreParameters parameters;
    if (!_utilCrypto->DecryptAESGCM(cipherText, tag, plainText, parameters.key, parameters.iv, parameters.aad)) {
        // What was decrypted before the tag check failed may still be the secret.
        Wipe(plainText);
        plainText.clear();
        return false;
    }
    return true;
}

// Both buffers are the caller's: its guards give them their last wipe on every road out of the
// operation. The stored blob is wiped here as soon as the password has been taken out of it.
bool SecretHider::ReadStorePassword(const char* function, bool decryptPassword, std::string& storedBlob,
                                    std::string& password)
{
    // If the read fails, anything already placed in storedBlob is left to the caller's guard.
    if (!_credentialManager->Read(kPasswordType, kPasswordTarget, storedBlob)) {
        VLOG_ERROR(function, "Read password failed");
        return false;
    }
    // RenewPassword stores the password in Encrypt's form, so its entry needs decryptPassword
    // true; with false the stored hex text itself would serve as the password.
    if (decryptPassword) {
        if (!Decrypt(storedBlob, password)) {
            Wipe(storedBlob);
            VLOG_ERROR(function, "Decrypt password failed");
            return false;
        }
    } else {
        password = storedBlob;
    }
    Wipe(storedBlob);
    return true;
}

bool SecretHider::ReadSecret(const std::string& sealedText, std::string& plainText, bool readPassword,
                             bool decryptPassword)
{
    if (!_credentialManager || !_utilCrypto) {
        VLOG_CRITICAL("SecretHider::ReadSecret", "_credentialManager or _utilCrypto doesn't initlized");
        return false;
    }

    std::string storedBlob;
    std::string password;
    std::string openedText;
    // The guards are declared after the strings they watch and so are destroyed first, while the
    // strings still exist.
    WipeOnExit<std::string> wipeStoredBlob(storedBlob);
    WipeOnExit<std::string> wipePassword(password);
    WipeOnExit<std::string> wipeOpenedText(openedText);

    if (readPassword && !ReadStorePassword("SecretHider::ReadSecret", decryptPassword, storedBlob, password))
        return false;

    // The flags must match those given to MakeSecret, so that the same password is offered here;
    // with readPassword false it is empty.
    if (!_utilCrypto->UnprotectData(sealedText, password, openedText)) {
        Wipe(password);
        VLOG_ERROR("SecretHider::ReadSecret", "Unprotect data failed");
        return false;
    }
    Wipe(password);

    // The opened text must have Encrypt's form; otherwise Decrypt returns false and empties
    // plainText. The failures before this step leave plainText as the caller passed it.
    return Decrypt(openedText, plainText);
}

bool SecretHider::MakeSecret(const std::string& secret, std::string& sealedText, bool encrypt, bool readPassword,
                             bool decryptPassword)
{
    if (!_credentialManager || !_utilCrypto) {
        VLOG_CRITICAL("SecretHider::MakeSecret", "_credentialManager or _utilCrypto doesn't initlized");
        return false;
    }

    std::string textToSeal;
    std::string storedBlob;
    std::string entropy;
    // Without encryption the text to seal is a clear copy of the secret.
    WipeOnExit<std::string> wipeTextToSeal(textToSeal);
    WipeOnExit<std::string> wipeStoredBlob(storedBlob);
    WipeOnExit<std::string> wipeEntropy(entropy);

    if (encrypt) {
        if (!Encrypt(secret, textToSeal)) {
            VLOG_ERROR("SecretHider::MakeSecret", "Encrypt failed");
            return false;
        }
    } else {
        textToSeal = secret;
    }

    // Runs after the encryption, so a failure there returns before the credential entry is
    // touched.
    if (readPassword && !ReadStorePassword("SecretHider::MakeSecret", decryptPassword, storedBlob, entropy))
        return false;

    const bool sealed = _utilCrypto->ProtectData(textToSeal, entropy, sealedText);
    Wipe(entropy);
    if (!sealed) VLOG_ERROR("SecretHider::MakeSecret", "Protect data failed");
    return sealed;
}

bool SecretHider::RenewPassword()
{
    std::vector<uint8_t> randomBytes(kPasswordRandomBytes, 0);
    std::string password;
    std::string encryptedPassword;
    WipeOnExit<std::vector<uint8_t>> wipeRandomBytes(randomBytes);
    WipeOnExit<std::string> wipePassword(password);
    WipeOnExit<std::string> wipeEncryptedPassword(encryptedPassword);

    // Any result but 1 means the buffer may still hold its initial zeros, which must not become a
    // password.
    if (RAND_bytes(randomBytes.data(), kPasswordRandomBytes) != 1) return false;
    // The random bytes and the Base64 step bypass _utilCrypto, so an object set through Initialize
    // affects just the Encrypt call below.
    UtilCrypto::Base64Encode(randomBytes, password);
    if (!IsStorePasswordForm(password)) return false;

    if (!Encrypt(password, encryptedPassword)) {
        VLOG_CRITICAL("SecretHider::RenewPassword", "Encrypt random password failed");
        return false;
    }
    // From here on only the encrypted form is needed, so the clear copies go before the credential
    // manager is called.
    Wipe(randomBytes);
    randomBytes.clear();
    Wipe(password);

    if (!_credentialManager) {
        VLOG_CRITICAL("SecretHider::RenewPassword", "_credentialManager doesn't initlized");
        return false;
    }
    // Texts sealed earlier are not resealed here, yet once the entry is replaced ReadSecret offers
    // them the new password.
    return _credentialManager->Write(kPasswordType, kPasswordTarget, encryptedPassword);
}

bool SecretHider::PurgePassword()
{
    if (!_credentialManager) {
        VLOG_CRITICAL("SecretHider::PurgePassword", "_credentialManager doesn't initlized");
        return false;
    }
    // Calls with readPassword false do not use this entry and so do not depend on it.
    return _credentialManager->Delete(kPasswordType, kPasswordTarget);
}
