/*
 * Stores, fetches and removes generic byte strings in the Windows credential store, keyed by a
 * type and a target name. Write and Delete call the platform directly, while the class's Read
 * forwards to the free Read with the platform's release call. That function lets a CredentialOwner
 * hold what CredReadW returns, copies the bytes out, and leaves release to the owner's destructor.
 */
#include "Utilities/CredentialManager/WindowsCredentialManager.h"

#include "Log.h"
#include "SecureWipe.h"

#include <wincred.h>

#include <cstring>

namespace {

// The platform's copy of the blob goes back zeroed on every road out of a read, an exception thrown
// while it is being copied included.
class CredentialOwner {
public:
    explicit CredentialOwner(const CredentialManager::detail::CredentialCalls& calls) : _calls(calls) {}
    ~CredentialOwner()
    {
        // After a failed lookup the pointer is still null, so there is nothing to wipe or free.
        if (_credential == nullptr) return;
        Vellumir::Wipe(_credential->CredentialBlob, _credential->CredentialBlobSize);
        _calls.freeCredential(_credential);
    }
    // Two owners of one pointer would release it twice.
    CredentialOwner(const CredentialOwner&) = delete;
    CredentialOwner& operator=(const CredentialOwner&) = delete;

    PCREDENTIALW Get() const { return _credential; }
    // Meant to be filled once per owner: a second fill would overwrite the held pointer without
    // releasing it.
    PCREDENTIALW* Put() { return &_credential; }

private:
    const CredentialManager::detail::CredentialCalls& _calls;
    PCREDENTIALW _credential = nullptr;
};

}  // namespace

namespace CredentialManager::detail {

const CredentialCalls& PlatformCredentialCalls()
{
    // The static outlives each CredentialOwner that keeps a reference to it.
    static const CredentialCalls calls{&::CredFree};
    return calls;
}

bool Read(const CredentialCalls& calls, uint32_t type, const std::wstring& target, std::string& blob)
{
    CredentialOwner credential(calls);
    const BOOL found = ::CredReadW(target.c_str(), type, 0, credential.Put());
    // The error code is taken at once, before another call can replace it.
    const DWORD error = found ? ERROR_SUCCESS : ::GetLastError();
    blob.clear();
    if (!found) {
        VLOG_ERROR("WindowsCredentialManager::Read", "Read crendtial failed, error = {}", error);
        return false;
    }

    const DWORD size = credential.Get()->CredentialBlobSize;
    // An empty credential counts as found: the caller gets true and an empty blob.
    if (size == 0) return true;

    blob.resize(size);
    const errno_t copyError = memcpy_s(&blob[0], blob.size(), credential.Get()->CredentialBlob, size);
    if (copyError != 0) {
        VLOG_ERROR("WindowsCredentialManager::Read", "memcpy_s failed, errno = {}", copyError);
        // Wiping comes before clear(), which only resets the length and would leave the bytes in
        // the buffer.
        Vellumir::Wipe(blob);
        blob.clear();
        return false;
    }
    return true;
}

}  // namespace CredentialManager::detail

WindowsCredentialManager::~WindowsCredentialManager() = default;

bool WindowsCredentialManager::Write(uint32_t type, const std::wstring& target, const std::string& blob)
{
    CREDENTIALW credential = {};
    credential.Flags = 0;
    credential.Type = type;
    // The structure's fields are not const, but CredWriteW only reads through them.
    credential.TargetName = const_cast<LPWSTR>(target.c_str());
    credential.Comment = nullptr;
    credential.LastWritten = FILETIME{0, 0};
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = nullptr;
    credential.UserName = nullptr;

    if (!::CredWriteW(&credential, 0)) {
        VLOG_ERROR("WindowsCredentialManager::Write", "Write crendtial failed, error = {}", ::GetLastError());
        return false;
    }
    return true;
}

bool WindowsCredentialManager::Read(uint32_t type, const std::wstring& target, std::string& blob)
{
    return CredentialManager::detail::Read(CredentialManager::detail::PlatformCredentialCalls(), type, target, blob);
}

bool WindowsCredentialManager::Delete(uint32_t type, const std::wstring& target)
{
    if (::CredDeleteW(target.c_str(), type, 0)) return true;

    const DWORD error = ::GetLastError();
    // Deleting a missing credential succeeds, so a repeated Delete returns true.
    if (error == ERROR_NOT_FOUND) return true;
    VLOG_ERROR("WindowsCredentialManager::Delete", "Delete crendtial failed, error = {}", error);
    return false;
}
