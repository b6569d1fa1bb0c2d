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

namespace WindowsCredentialManagerTesting {

// The call that releases what CredReadW hands back (CredFree by default). Tests replace it to look
// at the credential as it is released; nullptr restores CredFree.
using FreeCredentialFn = VOID(WINAPI*)(PVOID);
void SetFreeCredential(FreeCredentialFn free);

}  // namespace WindowsCredentialManagerTesting
