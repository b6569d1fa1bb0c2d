#pragma once
// Shared pieces of the secret-store tests: the real store-password credential saved and restored
// around each test, an independent implementation of the store's formats (straight on libcrypto
// and the data-protection API, not through the library), the secrets a run must never log, and a
// hook that runs a check at the moment a given record is written.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace StoreTest {

extern const wchar_t* const kPasswordTarget;  // L"Quillfen/Tovrelin"

// The credential as the platform holds it; nullopt-like: `exists` false when there is none.
struct RawCredential {
    bool exists = false;
    std::string blob;
    DWORD persist = 0;
};
RawCredential ReadRawPassword();
void WriteRawPassword(const std::string& blob);
void DeleteRawPassword();

// Keeps whatever "Quillfen/Tovrelin" held before the test and puts it back afterwards.
class PasswordCredentialGuard {
public:
    PasswordCredentialGuard();
    ~PasswordCredentialGuard();
    PasswordCredentialGuard(const PasswordCredentialGuard&) = delete;
    PasswordCredentialGuard& operator=(const PasswordCredentialGuard&) = delete;

private:
    RawCredential _saved;
};

// The formats, written independently of the library.
std::string Base64(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> UnBase64(const std::string& text);
std::string GcmEncryptToHex(const std::string& plain);  // hex(tag || ciphertext), store key/IV/AAD
bool GcmDecryptHex(const std::string& hex, std::string& plain);
bool DpapiSeal(const std::string& data, const std::string& entropy, std::string& sealedBase64);
bool DpapiOpen(const std::string& sealedBase64, const std::string& entropy, std::string& data);
bool IsLowerHex(const std::string& text);
bool IsBase64Alphabet(const std::string& text);  // letters, digits, '+', '/' only (no padding)

// The store password currently in the Credential Manager, decrypted independently ("" if none).
std::string CurrentPassword();

// Texts that no record of this run may contain; checked once the whole run is over, together with
// the rule that no record at all comes from the hex parser (its record quotes what it read).
void NeverLog(const std::string& secret);

// Runs `check` when a record with exactly this message is written (on the writing thread).
class OnRecord {
public:
    OnRecord(std::string message, std::function<void()> check);
    ~OnRecord();
    OnRecord(const OnRecord&) = delete;
    OnRecord& operator=(const OnRecord&) = delete;
    int Count() const;

    class Sink;

private:
    std::shared_ptr<Sink> _sink;
};

bool AllZero(const std::string& text);

}  // namespace StoreTest
