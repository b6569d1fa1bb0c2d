#pragma once
// The secret store's interface: it owns the two collaborators and the forwarding forms; the reading,
// sealing and store-password operations are the implementation's.

#include "ICredentialManager.h"
#include "ICrypto.h"

#include <memory>
#include <string>

class ISecretHider {
public:
    // A store made this way already holds a WindowsCredentialManager and a UtilCryptoAdapter.
    ISecretHider();
    ISecretHider(std::shared_ptr<ICredentialManager> credentialManager, std::shared_ptr<ICrypto> utilCrypto);
    // Not virtual: the store is destroyed through its own type. Members go in reverse order, so
    // _utilCrypto is released before _credentialManager.
    ~ISecretHider() = default;

    // Replaces both collaborators as given (empty ones included); called once, before any reading.
    virtual void Initialize(std::shared_ptr<ICredentialManager> credentialManager, std::shared_ptr<ICrypto> utilCrypto);

    virtual bool RenewPassword() = 0;
    virtual bool PurgePassword() = 0;
    virtual bool MakeSecret(const std::string& secret, std::string& sealedText, bool encrypt, bool readPassword,
                            bool decryptPassword) = 0;
    virtual bool ReadSecret(const std::string& sealedText, std::string& plainText, bool readPassword,
                            bool decryptPassword) = 0;

    virtual bool MakeSecretWithPassword(const std::string& secret, std::string& sealedText, bool encrypt,
                                        bool decryptPassword)
    {
        return MakeSecret(secret, sealedText, encrypt, true, decryptPassword);
    }
    virtual bool ReadSecretWithPassword(const std::string& sealedText, std::string& plainText, bool decryptPassword)
    {
        return ReadSecret(sealedText, plainText, true, decryptPassword);
    }
    virtual bool MakeSecretWithoutPassword(const std::string& secret, std::string& sealedText, bool encrypt)
    {
        return MakeSecret(secret, sealedText, encrypt, false, false);
    }
    virtual bool ReadSecretWithoutPassword(const std::string& sealedText, std::string& plainText)
    {
        return ReadSecret(sealedText, plainText, false, false);
    }

    // Encrypted text: lower-case hex of the 16-byte tag followed by the ciphertext.
    virtual bool Encrypt(const std::string& plainText, std::string& encryptedText) = 0;
    virtual bool Decrypt(const std::string& encryptedText, std::string& plainText) = 0;

protected:
    std::shared_ptr<ICredentialManager> _credentialManager;
    std::shared_ptr<ICrypto> _utilCrypto;
};
