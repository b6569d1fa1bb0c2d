/*
 * Backs the store tests by reaching the real credential, the AES-GCM format and the
 * data-protection format directly through the platform and libcrypto. The encoders and decoders
 * come in pairs, and the current password is obtained by reading the raw credential and then
 * decrypting its blob. Secrets met on the way go into a mutex-guarded list. A test environment
 * captures log records and compares them with that list when the run ends. Separately, a log sink
 * attached to the default logger counts records with a chosen message and runs a callback for
 * each.
 */
#include "StoreTestSupport.h"

#include "Bytes.h"
#include "LogCapture.h"
#include "VellumirSettings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/base_sink.h>

#include <dpapi.h>
#include <wincred.h>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace StoreTest {

const wchar_t* const kPasswordTarget = L"Quillfen/Tovrelin";

RawCredential ReadRawPassword()
{
    RawCredential raw;
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(kPasswordTarget, CRED_TYPE_GENERIC, 0, &credential)) return raw;
    raw.exists = true;
    // The blob is counted bytes with no terminator, so the length is passed explicitly, and it is
    // copied here because CredFree releases the memory it lies in.
    raw.blob.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    raw.persist = credential->Persist;
    ::CredFree(credential);
    return raw;
}

namespace {

// Returns void because ASSERT_TRUE, which returns from the function on failure, compiles only in
// void functions.
void WriteRaw(const std::string& blob, DWORD persist)
{
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<LPWSTR>(kPasswordTarget);
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    credential.Persist = persist;
    ASSERT_TRUE(::CredWriteW(&credential, 0)) << ::GetLastError();
}

}  // namespace

void WriteRawPassword(const std::string& blob) { WriteRaw(blob, CRED_PERSIST_LOCAL_MACHINE); }

// The result is ignored, so deleting a credential that does not exist is no error here.
void DeleteRawPassword() { ::CredDeleteW(kPasswordTarget, CRED_TYPE_GENERIC, 0); }

PasswordCredentialGuard::PasswordCredentialGuard() : _saved(ReadRawPassword()) {}

// Restores the saved blob with its original persistence; if nothing existed before, whatever the
// test left is removed.
PasswordCredentialGuard::~PasswordCredentialGuard()
{
    if (_saved.exists)
        WriteRaw(_saved.blob, _saved.persist);
    else
        DeleteRawPassword();
}

std::string Base64(const std::vector<uint8_t>& bytes)
{
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. Five bytes give 4 * 2 + 1 = 9, and the resize to the returned 8
    // drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<uint8_t> UnBase64(const std::string& text)
{
    // Also guarantees at least four characters, which the padding checks at the end of the text
    // depend on.
    if (text.empty() || text.size() % 4 != 0) return {};
    std::vector<uint8_t> out(text.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are subtracted here: "TQ=="
    // decodes to 3 bytes, less 2 for padding, leaving 1.
    size_t padding = 0;
    if (text[text.size() - 1] == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

namespace {

struct Gcm {
    const uint8_t* key = VellumirSettings::StoreKey;
    const uint8_t* iv = VellumirSettings::StoreIv;
    const uint8_t* aad = VellumirSettings::StoreAad;
};

}  // namespace

std::string GcmEncryptToHex(const std::string& plain)
{
    Gcm p;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> cipher(plain.size() + 16);
    std::vector<uint8_t> tag(16);
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The IV length has to be set after the cipher is chosen and before the key and IV are loaded,
    // hence the split initialisation.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, p.key, p.iv);
    // A null output buffer marks this input as additional authenticated data: it affects the tag
    // but yields no ciphertext.
    EVP_EncryptUpdate(ctx, nullptr, &len, p.aad, 16);
    int total = 0;
    if (!plain.empty()) {
        EVP_EncryptUpdate(ctx, cipher.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
        total = len;
    }
    EVP_EncryptFinal_ex(ctx, cipher.data() + total, &len);
    total += len;
    // The tag exists only once EncryptFinal has run.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(static_cast<size_t>(total));
    // The tag goes first: a 5-byte plain text becomes 16 + 5 = 21 bytes before hex encoding.
    tag.insert(tag.end(), cipher.begin(), cipher.end());
    return VellumirTest::LowerHex(tag);
}

bool GcmDecryptHex(const std::string& hex, std::string& plain)
{
    const std::vector<uint8_t> bytes = VellumirTest::ParseHex(hex);
    // Anything shorter than a tag is rejected; exactly 16 bytes is a valid encoding of an empty
    // plain text.
    if (bytes.size() < 16) return false;
    Gcm p;
    std::vector<uint8_t> tag(bytes.begin(), bytes.begin() + 16);
    std::vector<uint8_t> out(bytes.size() - 16 + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, p.key, p.iv);
    EVP_DecryptUpdate(ctx, nullptr, &len, p.aad, 16);
    int total = 0;
    if (bytes.size() > 16) {
        EVP_DecryptUpdate(ctx, out.data(), &len, bytes.data() + 16, static_cast<int>(bytes.size() - 16));
        total = len;
    }
    // The expected tag must be in place before DecryptFinal, which does the comparison. Until that
    // succeeds the decrypted bytes are unauthenticated, so `plain` is assigned only afterwards and
    // keeps its old value on failure.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const int ok = EVP_DecryptFinal_ex(ctx, out.data() + total, &len);
    EVP_CIPHER_CTX_free(ctx);
    if (ok <= 0) return false;
    plain.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(total));
    return true;
}

bool DpapiSeal(const std::string& data, const std::string& entropy, std::string& sealedBase64)
{
    DATA_BLOB in = {static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    DATA_BLOB extra = {static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out = {};
    // Empty entropy is passed as null, and DpapiOpen does the same, so both sides agree. Machine
    // scope lets other accounts on this computer open the result.
    if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE, &out))
        return false;
    sealedBase64 = Base64(std::vector<uint8_t>(out.pbData, out.pbData + out.cbData));
    ::LocalFree(out.pbData);
    return true;
}

bool DpapiOpen(const std::string& sealedBase64, const std::string& entropy, std::string& data)
{
    std::vector<uint8_t> sealed = UnBase64(sealedBase64);
    DATA_BLOB in = {static_cast<DWORD>(sealed.size()), sealed.data()};
    DATA_BLOB extra = {static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out = {};
    // No machine flag is needed here, since the sealed data itself records its scope.
    if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr, 0, &out))
        return false;
    data.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return true;
}

bool IsLowerHex(const std::string& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An empty text passes, while '=' fails, so "TQ==" is refused.
bool IsBase64Alphabet(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

// Returns "" both when the credential is absent and when it fails to decrypt. On success the
// password and its encrypted form are registered as secrets before the caller sees them.
std::string CurrentPassword()
{
    const RawCredential raw = ReadRawPassword();
    std::string password;
    if (!raw.exists || !GcmDecryptHex(raw.blob, password)) return "";
    NeverLog(password);
    NeverLog(raw.blob);
    return password;
}

bool AllZero(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

// ---- the run-wide scan ----

namespace {

std::mutex g_secretsMutex;
std::vector<std::string> g_secrets;

// Compares only at the end because a secret may be registered after the record that contains it
// was written. GoogleTest owns the registered environment and runs TearDown after the tests.
class SecretScan : public ::testing::Environment {
public:
    void SetUp() override { _log = std::make_unique<VellumirTest::LogCapture>(); }
    void TearDown() override
    {
        std::lock_guard<std::mutex> lock(g_secretsMutex);
        const auto records = _log->Records();
        for (const auto& r : records) {
            EXPECT_NE(r.function, "UtilString::FromHex") << "the hex parser quoted what it read: " << r.message;
            for (const auto& secret : g_secrets)
                EXPECT_EQ(r.message.find(secret), std::string::npos)
                    << "a record carries secret material: [" << r.function << "] " << r.message;
        }
        _log.reset();
    }

private:
    std::unique_ptr<VellumirTest::LogCapture> _log;
};

::testing::Environment* const g_scan = ::testing::AddGlobalTestEnvironment(new SecretScan);

}  // namespace

void NeverLog(const std::string& secret)
{
    // An empty string in particular would be found in every record and fail the scan.
    if (secret.size() < 4) return;  // too short to tell apart from ordinary text
    std::lock_guard<std::mutex> lock(g_secretsMutex);
    if (std::find(g_secrets.begin(), g_secrets.end(), secret) == g_secrets.end()) g_secrets.push_back(secret);
}

// ---- record hook ----

class OnRecord::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    Sink(std::string message, std::function<void()> check) : _message(std::move(message)), _check(std::move(check)) {}
    int count = 0;

protected:
    // Runs with the base sink's non-recursive mutex held, so the callback must not log through the
    // same logger: the record would come back to this sink and deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // The payload is the message before any pattern is applied, and it is not NUL-terminated,
        // so it is copied by length for an exact comparison.
        if (std::string(msg.payload.data(), msg.payload.size()) == _message) {
            ++count;
            _check();
        }
    }
    void flush_() override {}

private:
    std::string _message;
    std::function<void()> _check;
};

OnRecord::OnRecord(std::string message, std::function<void()> check)
    : _sink(std::make_shared<Sink>(std::move(message), std::move(check)))
{
    spdlog::default_logger_raw()->sinks().push_back(_sink);
}

OnRecord::~OnRecord()
{
    auto& sinks = spdlog::default_logger_raw()->sinks();
    // Removes this sink by pointer identity, so other hooks stay attached even if they wait for
    // the same message.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), _sink), sinks.end());
}

int OnRecord::Count() const { return _sink->count; }

}  // namespace StoreTest
