#include "Utilities/Security/Security.h"

#include "Utilities/Environment/Environment.h"
#include "Utilities/Process/UtilProcess.h"
#include "Utilities/Security/SecurityInternal.h"
#include "Utilities/Security/WinTrustSignatureSettings.h"

#include "Log.h"

#include <softpub.h>

#include <climits>
#include <cwchar>
#include <exception>
#include <vector>

namespace {

const wchar_t kMakerSignerName[] = L"Quillfen, Inc.";
const char kHostServiceFile[] = "TovrelinService.exe";

constexpr DWORD kProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_SAFER_FLAG | WTD_REVOCATION_CHECK_NONE;
static_assert(kProvFlags == 0x1110, "offline verification flags");

// Reads the signer of the signature that the last verify call left in the state data.
bool _GetSignerFromhWVTStateData(const UtilSecurity::detail::TrustCalls& trust, HANDLE stateData,
                                 std::wstring& signerName, std::wstring& thumbprint)
{
    signerName.clear();
    if (stateData == nullptr) {
        VLOG_WARN("`anonymous-namespace'::_GetSignerFromhWVTStateData", "hWVTStateData is NULL");
        return false;
    }
    CRYPT_PROVIDER_DATA* providerData = trust.provDataFromStateData(stateData);
    if (providerData == nullptr) {
        VLOG_WARN("`anonymous-namespace'::_GetSignerFromhWVTStateData",
                  "Call WTHelperProvDataFromStateData() to get Provider Data failed");
        return false;
    }
    CRYPT_PROVIDER_SGNR* signer = trust.provSignerFromChain(providerData, 0, FALSE, 0);
    if (signer == nullptr) {
        VLOG_WARN("`anonymous-namespace'::_GetSignerFromhWVTStateData",
                  "Call WTHelperGetProvSignerFromChain() to get Provider Signer failed");
        return false;
    }
    CRYPT_PROVIDER_CERT* providerCert = trust.provCertFromChain(signer, 0);
    if (providerCert == nullptr) {
        VLOG_WARN("`anonymous-namespace'::_GetSignerFromhWVTStateData",
                  "Call WTHelperGetProvCertFromChain() to get Provider Certificate failed");
        return false;
    }
    PCCERT_CONTEXT certificate = providerCert->pCert;
    if (certificate == nullptr) {
        VLOG_WARN("`anonymous-namespace'::_GetSignerFromhWVTStateData", "Get Signer Certificate failed");
        return false;
    }

    const DWORD length = trust.certGetNameString(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    try {
        std::vector<wchar_t> buffer(length);
        trust.certGetNameString(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buffer.data(), length);
        signerName.assign(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
        if (!UtilSecurity::_GetThumbprintFromCert(certificate, thumbprint)) {
            VLOG_ERROR("`anonymous-namespace'::_GetSignerFromhWVTStateData", "Get thumbprint failed");
        }
        return true;
    } catch (const std::exception& e) {
        VLOG_ERROR("`anonymous-namespace'::_GetSignerFromhWVTStateData", "Get exception {}", e.what());
        return false;
    }
}

}  // namespace

namespace UtilSecurity {

namespace detail {

const TrustCalls& PlatformTrustCalls()
{
    static const TrustCalls calls{&::WinVerifyTrust, &::WTHelperProvDataFromStateData,
                                  &::WTHelperGetProvSignerFromChain, &::WTHelperGetProvCertFromChain,
                                  &::CertGetNameStringW};
    return calls;
}

}  // namespace detail

bool _GetThumbprintFromCert(PCCERT_CONTEXT /*certificate*/, std::wstring& thumbprint)
{
    thumbprint.clear();
    return true;
}

namespace detail {

bool _GetSignersFromFile(const TrustCalls& trust, const std::wstring& filePath, bool strongSignPolicy,
                         SignerList& signers)
{
    if (filePath.empty()) return false;
    SignerList().swap(signers);

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    HWND noUser = static_cast<HWND>(INVALID_HANDLE_VALUE);

    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = filePath.c_str();
    fileInfo.hFile = nullptr;
    fileInfo.pgKnownSubject = nullptr;

    // The platform's strong-signature rules (SHA-2 and RSA >= 2048), only when a caller asks for them.
    CERT_STRONG_SIGN_PARA strongSign{};
    strongSign.cbSize = sizeof(strongSign);
    strongSign.dwInfoChoice = CERT_STRONG_SIGN_OID_INFO_CHOICE;
    strongSign.pszOID = const_cast<LPSTR>(szOID_CERT_STRONG_SIGN_OS_1);

    VellumirTrust::SignatureSettings settings{};
    settings.cbStruct = sizeof(settings);
    settings.dwIndex = 0;
    settings.dwFlags = WSS_VERIFY_SPECIFIC | WSS_GET_SECONDARY_SIG_COUNT;
    settings.cSecondarySigs = 0;
    settings.dwVerifiedSigIndex = 0;
    settings.pCryptoPolicy = strongSignPolicy ? &strongSign : nullptr;

    VellumirTrust::TrustData data{};
    data.cbStruct = sizeof(data);
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = kProvFlags;
    data.dwUIContext = WTD_UICONTEXT_EXECUTE;
    data.pSignatureSettings = &settings;

    std::wstring signerName;
    std::wstring thumbprint;

    // One signature: verify, read its signer from the state the verify call left, then close.
    auto visit = [&](DWORD index) {
        settings.dwIndex = index;
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        // The close call need not clear the handle; a stale one would be read as this call's state.
        data.hWVTStateData = nullptr;
        const LONG result = trust.winVerifyTrust(noUser, &action, &data);
        if (_GetSignerFromhWVTStateData(trust, data.hWVTStateData, signerName, thumbprint)) {
            signers.emplace_back(signerName, result == ERROR_SUCCESS);
        }
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        trust.winVerifyTrust(noUser, &action, &data);
        return result;
    };

    const LONG primaryResult = visit(0);
    for (DWORD index = 1; index <= settings.cSecondarySigs; ++index) {
        visit(index);
    }
    return primaryResult == ERROR_SUCCESS;
}

}  // namespace detail

bool _GetSignersFromFile(const std::wstring& filePath, bool strongSignPolicy, SignerList& signers)
{
    return detail::_GetSignersFromFile(detail::PlatformTrustCalls(), filePath, strongSignPolicy, signers);
}

namespace {

// The narrow paths given here come from the ANSI calls (the module snapshot) and go to them
// (CreateProcessA), so they are read in the ANSI code page: the file verified is then the file that
// is started or that the process runs. Bytes the code page cannot read give no path at all rather
// than a replacement character that could name some other file.
std::wstring _AnsiPathToWide(const std::string& filePath)
{
    if (filePath.empty() || filePath.size() > static_cast<size_t>(INT_MAX)) return std::wstring();
    const int size = static_cast<int>(filePath.size());
    const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, filePath.data(), size, nullptr, 0);
    if (n < 1) return std::wstring();
    std::wstring widePath(static_cast<size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, filePath.data(), size, &widePath[0], n) != n) {
        return std::wstring();
    }
    return widePath;
}

}  // namespace

namespace detail {

bool _IsQuillfenSignedFile(const TrustCalls& trust, const std::string& filePath)
{
    const std::wstring widePath = _AnsiPathToWide(filePath);
    SignerList signers;
    if (!_GetSignersFromFile(trust, widePath, false, signers)) return false;

    // The first entry decides: it is the first signature whose signer could be read, so when the
    // primary signer is unreadable a secondary signature's entry heads the list. Later entries never
    // change the answer.
    bool result = false;
    for (size_t position = 0; position < signers.size(); ++position) {
        const auto& [name, verified] = signers[position];
        const bool match = verified && name == kMakerSignerName;
        if (match && position == 0) result = true;
    }
    return result;
}

bool IsValidQuillfenSignature(const TrustCalls& trust, DWORD processId)
{
    // A module snapshot of id 0 is the caller's own, so a missing parent (id 0) would otherwise be
    // judged by the calling program's signature.
    if (processId == 0) return false;
    return _IsQuillfenSignedFile(trust, UtilProcess::GetProcessImagePath(processId));
}

}  // namespace detail

bool _IsQuillfenSignedFile(const std::string& filePath)
{
    return detail::_IsQuillfenSignedFile(detail::PlatformTrustCalls(), filePath);
}

bool IsValidQuillfenSignature(DWORD processId)
{
    return detail::IsValidQuillfenSignature(detail::PlatformTrustCalls(), processId);
}

bool IsQorvelParentProcess()
{
    const DWORD parentId = UtilProcess::GetParentPid(::GetCurrentProcessId());
    const std::string parentPath = UtilProcess::GetProcessImagePath(parentId);
    const std::string expectedPath = UtilEnvironment::GetInstallPath() + kHostServiceFile;
    const bool isSigned = IsValidQuillfenSignature(parentId);
    if (isSigned && parentPath == expectedPath) return true;

    VLOG_CRITICAL("UtilSecurity::IsQorvelParentProcess",
                  "Check parent process signature and path failed, ppid={}, path={}", parentId, parentPath);
    return false;
}

namespace {

bool _AdmitLaunch(const char* function, const std::string& path, std::string& commandLine)
{
    if (!_IsQuillfenSignedFile(path)) {
        VLOG_CRITICAL(function, "Launch valid quillfen process failed, path=\"{}\"", path);
        return false;
    }
    commandLine = "\"" + path + "\" ";
    return true;
}

}  // namespace

bool LaunchQuillfenProcess(const std::string& path, const std::string& arguments, const std::string& workingDirectory,
                           DWORD* exitCode, DWORD timeoutMs)
{
    std::string commandLine;
    if (!_AdmitLaunch("UtilSecurity::LaunchQuillfenProcess", path, commandLine)) return false;
    commandLine += arguments;
    return UtilProcess::LaunchProcess(commandLine, workingDirectory, exitCode, timeoutMs, nullptr, false);
}

bool LaunchQuillfenProcess(const std::string& path, const std::string& arguments, const std::string& workingDirectory,
                           std::function<bool()> check, DWORD* exitCode)
{
    std::string commandLine;
    if (!_AdmitLaunch("UtilSecurity::LaunchQuillfenProcess", path, commandLine)) return false;
    commandLine += arguments;
    return UtilProcess::LaunchProcess(commandLine, workingDirectory, check, exitCode);
}

}  // namespace UtilSecurity
