// The loader's entry: the library lives only in the product's remote-shell application, at its
// install path and signed by the maker. Anywhere else the attach fails and Windows refuses the load,
// so no export can run in a process that is not the admitted host.

#include "Vellumir.h"
#include "library/Entry.h"

#include "Utilities/CredentialManager/WindowsCredentialManager.h"
#include "Utilities/Crypto/Crypto.h"
#include "Utilities/Crypto/SecretHider.h"
#include "Utilities/Environment/Environment.h"
#include "Utilities/Security/SecurityInternal.h"
#include "library/support/Singleton.h"

#include <windows.h>

#include <memory>
#include <string>

namespace {

constexpr int kRemoteShellApplication = 3;

}  // namespace

bool VellumirEntry::IsAdmittedHostPath(const std::wstring& imagePath)
{
    // No normalisation on purpose: a path made canonical here would admit whatever spelling the
    // platform happened to report, and the platform differs in what it resolves.
    return !imagePath.empty() && imagePath == UtilEnvironment::GetApplicationPathW(kRemoteShellApplication);
}

namespace {

BOOL AttachProcess()
{
    // The name the kernel holds for this process's image, in UTF-16: the loader list that a module
    // snapshot reads is the process's own memory, and its narrow form is a best-fit conversion.
    const std::wstring ownImagePath = UtilSecurity::detail::KernelImageName(::GetCurrentProcess());
    if (!VellumirEntry::IsAdmittedHostPath(ownImagePath)) return FALSE;
    // The maker test on the file at the very name just compared, held and shown to be this image.
    if (!UtilSecurity::_IsQuillfenSignedImage(::GetCurrentProcess(), ownImagePath)) return FALSE;

    ISecretHider* store = CSingletonHolder<SecretHider>::GetInstance();
    std::shared_ptr<ICrypto> crypto = std::make_shared<UtilCryptoAdapter>();
    std::shared_ptr<ICredentialManager> credentialManager = std::make_shared<WindowsCredentialManager>();
    store->Initialize(credentialManager, crypto);
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/)
{
    // Detach and the thread notifications need no work: the exit-time destructors release the store.
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    // An exception that reached the loader would end the host instead of refusing the load.
    try {
        return AttachProcess();
    } catch (...) {
        return FALSE;
    }
}
