#pragma once
// The signer reading behind UtilSecurity, for this area's own code and its tests. Hosts use
// Security.h.

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "ScopedResource.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace UtilSecurity {

// (signer's simple display name, that signature's verify call returned 0), in the order the
// signatures are visited, primary first. A signature whose signer cannot be read has no entry, so
// an entry's position is not always its signature's index.
using SignerList = std::vector<std::pair<std::wstring, bool>>;

// Verifies every Authenticode signature of the file (primary, then each secondary) and collects the
// readable signers. True when the primary signature verified. An empty path returns false at once
// and leaves the list as it was.
bool _GetSignersFromFile(const std::wstring& filePath, bool strongSignPolicy, SignerList& signers);

// The thumbprint hook of the signer reading: always the empty text.
bool _GetThumbprintFromCert(PCCERT_CONTEXT certificate, std::wstring& thumbprint);

// The maker test on a narrow path read in the ANSI code page (the one CreateProcessA uses; bytes it
// cannot read fail): the primary signature verified, and the first readable
// signer's entry is verified and names exactly "Quillfen, Inc.".
bool _IsQuillfenSignedFile(const std::string& filePath);
// The same test on a UTF-16 path, verified as given: the form for paths the kernel reports.
bool _IsQuillfenSignedPath(const std::wstring& filePath);
// The maker test on a running image (see detail::IsQuillfenSignedImage) with the platform's calls.
bool _IsQuillfenSignedImage(HANDLE process, const std::wstring& imageName);

namespace detail {

// The platform's trust calls, gathered so tests can stand in for WinTrust where the platform cannot
// produce a case (an unreadable signer, a secondary signature read on its own).
struct TrustCalls {
    LONG(WINAPI* winVerifyTrust)(HWND window, GUID* action, LPVOID data);
    CRYPT_PROVIDER_DATA*(WINAPI* provDataFromStateData)(HANDLE stateData);
    CRYPT_PROVIDER_SGNR*(WINAPI* provSignerFromChain)(CRYPT_PROVIDER_DATA* providerData, DWORD signerIndex,
                                                      BOOL counterSigner, DWORD counterSignerIndex);
    CRYPT_PROVIDER_CERT*(WINAPI* provCertFromChain)(CRYPT_PROVIDER_SGNR* signer, DWORD certificateIndex);
    DWORD(WINAPI* certGetNameString)
    (PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara, LPWSTR name, DWORD nameLength);
    // NtQueryInformationProcess: the image check asks it whether a held file is a process's image.
    LONG(WINAPI* queryInformationProcess)(HANDLE process, ULONG infoClass, void* info, ULONG length, ULONG* returned);
};

// The real WinTrust and crypt32 entry points.
const TrustCalls& PlatformTrustCalls();

// The functions above and IsValidQuillfenSignature, through the given trust calls; the plain ones
// hand in the platform's own.
bool _GetSignersFromFile(const TrustCalls& trust, const std::wstring& filePath, bool strongSignPolicy,
                         SignerList& signers);
// The same, reading the file through a handle opened on it (null: the platform opens filePath).
bool _GetSignersFromFile(const TrustCalls& trust, const std::wstring& filePath, HANDLE file, bool strongSignPolicy,
                         SignerList& signers);
bool _IsQuillfenSignedFile(const TrustCalls& trust, const std::string& filePath);
bool _IsQuillfenSignedPath(const TrustCalls& trust, const std::wstring& filePath);
bool IsValidQuillfenSignature(const TrustCalls& trust, DWORD processId);
bool IsQorvelParentProcess(const TrustCalls& trust);

// The full path of the image that the kernel mapped for the process behind the handle (opened with
// at least PROCESS_QUERY_LIMITED_INFORMATION, or the own pseudo handle), in UTF-16 as the kernel
// holds it; empty when it cannot be read. Every trust decision starts from this name: the module
// snapshot's narrow path is the ANSI best-fit form of the process's own loader list, which the
// process itself can rewrite.
std::wstring KernelImageName(HANDLE process);

// The path in the form that opens exactly the file it names ("\\?\C:\...", "\\?\UNC\server\..."):
// the ordinary Win32 opening strips trailing dots and blanks and so may open a file beside it. A path
// that is neither a drive path nor a share path gives the empty text.
std::wstring VerbatimPath(const std::wstring& path);

// The file at that path, opened for the image check and the verify and sharing reading only: while
// it is held no one can write, rename, replace or delete it. Invalid when it cannot be opened.
Vellumir::UniqueFileHandle HoldImageFile(const std::wstring& path);

// True when the held file is the file the process's image was mapped from (the process opened with
// PROCESS_QUERY_INFORMATION, or the own pseudo handle).
bool IsImageFileOf(const TrustCalls& trust, HANDLE process, HANDLE file);

// The maker test on the file held open as `file`, verified through that handle and named by `path`.
bool _IsQuillfenSignedHeldFile(const TrustCalls& trust, const std::wstring& path, HANDLE file);

// The one judgement of a running image that every trust decision makes: the file at the kernel's
// image name is held, shown to be the image's own file and verified through the held handle.
bool IsQuillfenSignedImage(const TrustCalls& trust, HANDLE process, const std::wstring& imageName);

// The two signed launches with the given calls; the second also asks whether the suspended child's
// image is the held file, before the caller's check.
bool LaunchQuillfenProcess(const TrustCalls& trust, const std::string& path, const std::string& arguments,
                           const std::string& workingDirectory, DWORD* exitCode, DWORD timeoutMs);
bool LaunchQuillfenProcess(const TrustCalls& trust, const std::string& path, const std::string& arguments,
                           const std::string& workingDirectory, std::function<bool()> check, DWORD* exitCode);

}  // namespace detail

}  // namespace UtilSecurity
