#pragma once
// ICredentialManager over the Windows Credential Manager. Credentials are written for the local
// machine (kept across logons, not carried to other machines), with no user name.

#include "ICredentialManager.h"

#include <windows.h>

#include <cstdint>
#include <string>

class WindowsCredentialManager : public ICredentialManager {
public:
    bool Write(uint32_t type, const std::wstring& target, const std::string& blob) override;
    // The platform's own copy of a found blob is overwritten with zero bytes before it is freed,
    // also when copying it out throws.
    bool Read(uint32_t type, const std::wstring& target, std::string& blob) override;
    bool Delete(uint32_t type, const std::wstring& target) override;
    virtual ~WindowsCredentialManager();
};

namespace CredentialManager::detail {

// The call that releases what CredReadW hands back; tests stand in for it to look at the credential
// as it is released.
struct CredentialCalls {
    VOID(WINAPI* freeCredential)(PVOID buffer);
};
// CredFree itself.
const CredentialCalls& PlatformCredentialCalls();

// WindowsCredentialManager::Read, releasing the credential through the given calls.
bool Read(const CredentialCalls& calls, uint32_t type, const std::wstring& target, std::string& blob);

}  // namespace CredentialManager::detail
