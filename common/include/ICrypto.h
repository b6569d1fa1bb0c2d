#pragma once
// The crypto interface of the secret store: AES-256-GCM, random bytes and Base64 come from the
// implementation; the sealing of bytes with the Windows data-protection API is the interface's own,
// built on its Base64 operations.

#include <windows.h>
#include <dpapi.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "SecureWipe.h"

class ICrypto {
public:
    virtual bool EncryptAESGCM(const std::string& plainText, std::vector<uint8_t>& cipherText,
                               std::vector<uint8_t>& tag, const std::vector<uint8_t>& key,
                               const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad) = 0;
    virtual bool DecryptAESGCM(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& tag,
                               std::string& plainText, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                               const std::vector<uint8_t>& aad) = 0;
    virtual std::vector<uint8_t> GenerateRandomBytes(uint32_t count) = 0;
    virtual std::string Base64Encode(const std::vector<uint8_t>& bytes) = 0;
    virtual std::vector<uint8_t> Base64Decode(const std::string& text) = 0;

    virtual bool ProtectData(const std::string& data, const std::string& entropy, std::string& sealedText);
    virtual bool UnprotectData(const std::string& sealedText, const std::string& entropy, std::string& data);

    // No virtual destructor: owners hold the concrete type through std::make_shared.
};

namespace Vellumir {

// Owner of the bytes the data-protection API allocates for a DATA_BLOB: released with LocalFree
// exactly once. When the bytes are opened secret material they are wiped first, on every road out.
class ProtectedDataBlob {
public:
    explicit ProtectedDataBlob(bool wipeOnRelease) noexcept : _wipeOnRelease(wipeOnRelease) {}
    ~ProtectedDataBlob() { Reset(); }
    ProtectedDataBlob(const ProtectedDataBlob&) = delete;
    ProtectedDataBlob& operator=(const ProtectedDataBlob&) = delete;

    DATA_BLOB* Put() noexcept
    {
        Reset();
        return &_blob;
    }
    const BYTE* Data() const noexcept { return _blob.pbData; }
    DWORD Size() const noexcept { return _blob.cbData; }

    void Wipe() noexcept { Vellumir::Wipe(_blob.pbData, _blob.cbData); }

    void Reset() noexcept
    {
        if (_blob.pbData != nullptr) {
            if (_wipeOnRelease) Wipe();
            ::LocalFree(_blob.pbData);
        }
        _blob = DATA_BLOB{};
    }

private:
    DATA_BLOB _blob{};
    bool _wipeOnRelease;
};

namespace detail {

// A blob counts its bytes in 32 bits: a longer input would be cut to its first bytes and the
// rest silently left out of the sealing.
inline bool FitsBlob(const char* function, const char* what, size_t size)
{
    if (size <= static_cast<size_t>(MAXDWORD)) return true;
    VLOG_ERROR(function, "{} too long for a data blob ({} bytes)", what, size);
    return false;
}

// The platform takes non-const byte pointers for its input blobs; it only reads them. The size has
// passed FitsBlob.
inline DATA_BLOB BlobOver(const void* bytes, size_t size) noexcept
{
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(size);
    blob.pbData = static_cast<BYTE*>(const_cast<void*>(bytes));
    return blob;
}

}  // namespace detail

}  // namespace Vellumir

inline bool ICrypto::ProtectData(const std::string& data, const std::string& entropy, std::string& sealedText)
{
    if (!Vellumir::detail::FitsBlob("ICrypto::ProtectData", "Data", data.size()) ||
        !Vellumir::detail::FitsBlob("ICrypto::ProtectData", "Entropy", entropy.size())) {
        sealedText.clear();
        return false;
    }
    DATA_BLOB dataIn = Vellumir::detail::BlobOver(data.data(), data.size());
    DATA_BLOB entropyBlob = Vellumir::detail::BlobOver(entropy.data(), entropy.size());
    Vellumir::ProtectedDataBlob dataOut(false);

    // Local-machine scope: any account on this machine can open the blob; the entropy binds it to
    // the store password.
    if (!::CryptProtectData(&dataIn, nullptr, entropy.empty() ? nullptr : &entropyBlob, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE, dataOut.Put())) {
        VLOG_CRITICAL("ICrypto::ProtectData", "Protect data failed, error = {}", ::GetLastError());
        sealedText.clear();
        return false;
    }
    if (dataOut.Size() == 0) {
        VLOG_WARN("ICrypto::ProtectData", "dataBlobOut.cbData is zero");
        return false;
    }
    const std::vector<uint8_t> sealed(dataOut.Data(), dataOut.Data() + dataOut.Size());
    sealedText = Base64Encode(sealed);
    // An encoder that refuses the blob (one too long for it) gives the empty text, which must not
    // pass for a sealing.
    if (sealedText.empty()) {
        VLOG_ERROR("ICrypto::ProtectData", "Base64 encoding of the sealed data failed");
        return false;
    }
    return true;
}

inline bool ICrypto::UnprotectData(const std::string& sealedText, const std::string& entropy, std::string& data)
{
    // A text that does not decode gives an empty blob, which the platform refuses below.
    const std::vector<uint8_t> sealed = Base64Decode(sealedText);
    if (!Vellumir::detail::FitsBlob("ICrypto::UnprotectData", "Sealed data", sealed.size()) ||
        !Vellumir::detail::FitsBlob("ICrypto::UnprotectData", "Entropy", entropy.size())) {
        data.clear();
        return false;
    }
    DATA_BLOB dataIn = Vellumir::detail::BlobOver(sealed.data(), sealed.size());
    DATA_BLOB entropyBlob = Vellumir::detail::BlobOver(entropy.data(), entropy.size());
    Vellumir::ProtectedDataBlob dataOut(true);

    if (!::CryptUnprotectData(&dataIn, nullptr, entropy.empty() ? nullptr : &entropyBlob, nullptr, nullptr, 0,
                              dataOut.Put())) {
        VLOG_CRITICAL("ICrypto::UnprotectData", "Unprotect data failed, error = {}", ::GetLastError());
        data.clear();
        return false;
    }
    if (dataOut.Size() == 0) {
        VLOG_WARN("ICrypto::UnprotectData", "dataBlobOut.cbData is zero");
        return false;
    }
    data.resize(dataOut.Size());
    memcpy_s(&data[0], data.size(), dataOut.Data(), dataOut.Size());
    dataOut.Wipe();
    return true;
}
