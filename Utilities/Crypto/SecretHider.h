#pragma once
// The secret store. It keeps the store password, AES-256-GCM encrypted, in the Credential Manager
// (generic credential "Quillfen/Tovrelin") and turns sealed secret texts back into secrets:
//   sealed text = Base64( CryptProtectData[local machine, entropy]( hex( tag || AES-256-GCM(secret) ) ) )
// with one fixed key, IV and AAD for every message (the build's store settings), so every program
// that seals for the store must be built with the same three values.

#include "ISecretHider.h"
#include "library/support/Singleton.h"

#include <memory>
#include <string>

class SecretHider : public CSingletonHolder<SecretHider>, public ISecretHider {
public:
    // Holds a WindowsCredentialManager and a UtilCryptoAdapter from the start.
    SecretHider();
    SecretHider(std::shared_ptr<ICredentialManager> credentialManager, std::shared_ptr<ICrypto> utilCrypto);
    ~SecretHider() override;

    // A new store password: 12 random bytes as 16 Base64 characters, stored encrypted. Secrets
    // sealed with the previous password no longer open. When the random bytes or their Base64 text
    // cannot be made, nothing is written.
    bool RenewPassword() override;
    // Removes the store password; a missing one counts as removed.
    bool PurgePassword() override;
    // readPassword: the stored password is the sealing's entropy (decrypted when decryptPassword is
    // set, else the stored text as it is); otherwise no entropy is used.
    bool MakeSecret(const std::string& secret, std::string& sealedText, bool encrypt, bool readPassword,
                    bool decryptPassword) override;
    // Opens with the same choice of entropy as MakeSecret and always decrypts the opened text, so
    // only secrets sealed with encryption come back. plainText is written only on the last step.
    bool ReadSecret(const std::string& sealedText, std::string& plainText, bool readPassword,
                    bool decryptPassword) override;

    bool Encrypt(const std::string& plainText, std::string& encryptedText) override;
    // A text that is not hex of at least the tag's 16 bytes fails like a failed decryption.
    bool Decrypt(const std::string& encryptedText, std::string& plainText) override;

private:
    // Reads the store password into password (decrypted, or the stored text as it is), writing its
    // records under the calling operation's name.
    bool ReadStorePassword(const char* function, bool decryptPassword, std::string& storedBlob, std::string& password);
};
