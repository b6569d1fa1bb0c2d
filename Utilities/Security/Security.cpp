#include "Utilities/Security/Security.h"

#include "Utilities/Environment/Environment.h"
#include "Utilities/Process/UtilProcess.h"
#include "Utilities/Security/SecurityInternal.h"
#include "Utilities/Security/WinTrustSignatureSettings.h"
#include "Utilities/String/UtilString.h"

#include "Log.h"
#include "ScopedResource.h"

#include <softpub.h>
#include <winternl.h>

#include <climits>
#include <cstdint>
#include <cwchar>
#include <exception>
#include <utility>
#include <vector>

namespace {

const wchar_t kMakerSignerName[] = L"Quillfen, Inc.";
const wchar_t kHostServiceFile[] = L"TovrelinService.exe";
constexpr uint32_t kUtf8 = 65001;
// The longest path the kernel holds for a file, in UTF-16 units with the terminating NUL.
constexpr DWORD kLongestImageName = 32768;

// NtQueryInformationProcess's ProcessImageFileMapping class: a file handle in, success when that file
// is the one the process's image was mapped from.
constexpr ULONG kProcessImageFileMapping = 44;
constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);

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

namespace {

LONG WINAPI QueryInformationProcess(HANDLE process, ULONG infoClass, void* info, ULONG length, ULONG* returned)
{
    return ::NtQueryInformationProcess(process, static_cast<PROCESSINFOCLASS>(infoClass), info, length, returned);
}

}  // namespace

const TrustCalls& PlatformTrustCalls()
{
    static const TrustCalls calls{&::WinVerifyTrust,
                                  &::WTHelperProvDataFromStateData,
                                  &::WTHelperGetProvSignerFromChain,
                                  &::WTHelperGetProvCertFromChain,
                                  &::CertGetNameStringW,
                                  &QueryInformationProcess};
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
    return _GetSignersFromFile(trust, filePath, nullptr, strongSignPolicy, signers);
}

bool _GetSignersFromFile(const TrustCalls& trust, const std::wstring& filePath, HANDLE file, bool strongSignPolicy,
                         SignerList& signers)
{
    if (filePath.empty()) return false;
    SignerList().swap(signers);

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    HWND noUser = static_cast<HWND>(INVALID_HANDLE_VALUE);

    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = filePath.c_str();
    fileInfo.hFile = file;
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

// The narrow paths given here are read in the ANSI code page, once: the launch hands the platform
// this UTF-16 reading itself, so the file verified is the file that is started. Bytes the code page
// cannot read give no path at all rather than a replacement character that could name some other
// file.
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

namespace {

bool _IsMakerFirst(const SignerList& signers)
{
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

}  // namespace

bool _IsQuillfenSignedPath(const TrustCalls& trust, const std::wstring& filePath)
{
    SignerList signers;
    return _GetSignersFromFile(trust, filePath, false, signers) && _IsMakerFirst(signers);
}

bool _IsQuillfenSignedHeldFile(const TrustCalls& trust, const std::wstring& path, HANDLE file)
{
    SignerList signers;
    return _GetSignersFromFile(trust, path, file, false, signers) && _IsMakerFirst(signers);
}

bool _IsQuillfenSignedFile(const TrustCalls& trust, const std::string& filePath)
{
    return _IsQuillfenSignedPath(trust, _AnsiPathToWide(filePath));
}

std::wstring KernelImageName(HANDLE process)
{
    // The name the kernel recorded when it mapped the image: the process cannot rewrite it, unlike
    // its loader list and process parameters, which the module snapshot reads.
    std::vector<wchar_t> name(kLongestImageName);
    DWORD size = kLongestImageName;
    if (!::QueryFullProcessImageNameW(process, 0, name.data(), &size) || size == 0 || size >= kLongestImageName) {
        return std::wstring();
    }
    return std::wstring(name.data(), size);
}

std::wstring VerbatimPath(const std::wstring& path)
{
    const bool verbatim = path.rfind(L"\\\\?\\", 0) == 0;
    if (verbatim) return path;
    const bool drivePath = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
    if (drivePath) return L"\\\\?\\" + path;
    const bool sharePath = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'.';
    if (sharePath) return L"\\\\?\\UNC" + path.substr(1);
    return std::wstring();
}

Vellumir::UniqueFileHandle HoldImageFile(const std::wstring& path)
{
    // Execute and read data are what the image check and the verify read through; the attributes
    // carry the change time that stands in for the image check where the platform lacks it.
    constexpr DWORD access = FILE_EXECUTE | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    if (path.empty()) return Vellumir::UniqueFileHandle();
    return Vellumir::UniqueFileHandle(
        ::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

namespace {

bool CreationTimeOf(HANDLE process, FILETIME& creationTime)
{
    FILETIME exitTime, kernelTime, userTime;
    return ::GetProcessTimes(process, &creationTime, &exitTime, &kernelTime, &userTime) != FALSE;
}

// Where the platform cannot say which file a process was mapped from: a file that was renamed,
// linked, copied over or written since the process was created is not taken for its image. Each of
// those sets the change time, which no program can set back.
bool UnchangedSinceCreated(HANDLE process, HANDLE file)
{
    FILE_BASIC_INFO basic{};
    FILETIME created;
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic))) return false;
    if (!CreationTimeOf(process, created)) return false;
    ULARGE_INTEGER createdAt;
    createdAt.LowPart = created.dwLowDateTime;
    createdAt.HighPart = created.dwHighDateTime;
    return basic.ChangeTime.QuadPart >= 0 && static_cast<ULONGLONG>(basic.ChangeTime.QuadPart) <= createdAt.QuadPart;
}

}  // namespace

bool IsImageFileOf(const TrustCalls& trust, HANDLE process, HANDLE file)
{
    HANDLE query = file;
    const LONG status =
        trust.queryInformationProcess(process, kProcessImageFileMapping, &query, sizeof(query), nullptr);
    if (status == kStatusSuccess) return true;
    // Only a platform that does not know the question falls back; any answer it gives is final.
    return status == kStatusInvalidInfoClass && UnchangedSinceCreated(process, file);
}

bool IsQuillfenSignedImage(const TrustCalls& trust, HANDLE process, const std::wstring& imageName)
{
    const std::wstring path = VerbatimPath(imageName);
    const Vellumir::UniqueFileHandle held = HoldImageFile(path);
    if (!held) return false;
    return IsImageFileOf(trust, process, held.Get()) && _IsQuillfenSignedHeldFile(trust, path, held.Get());
}

namespace {

// The process that holds the id now, while it runs. A process that has ended stays reachable by its
// id as long as anyone holds a handle to it, but it has no main module left to judge. Id 0 is no
// process at all.
Vellumir::UniqueHandle OpenRunningProcess(DWORD processId)
{
    if (processId == 0) return Vellumir::UniqueHandle();
    // Query information, not only its limited form: the image check asks which file the image is.
    Vellumir::UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, processId));
    if (process && ::WaitForSingleObject(process.Get(), 0) != WAIT_TIMEOUT) process.Reset();
    return process;
}

}  // namespace

bool IsValidQuillfenSignature(const TrustCalls& trust, DWORD processId)
{
    const Vellumir::UniqueHandle process = OpenRunningProcess(processId);
    if (!process) return false;
    return IsQuillfenSignedImage(trust, process.Get(), KernelImageName(process.Get()));
}

namespace {

// The process behind the recorded parent id is the one that started the caller only if it already
// existed then: an id is reused once its process has ended, and a later holder is created after the
// caller. Creation times share the clock's granularity, so a parent may show the caller's own time.
bool StartedBeforeThisProcess(HANDLE parent)
{
    FILETIME parentCreated, ownCreated;
    if (!CreationTimeOf(parent, parentCreated) || !CreationTimeOf(::GetCurrentProcess(), ownCreated)) return false;
    return ::CompareFileTime(&parentCreated, &ownCreated) <= 0;
}

// The parent's image name (as read, for the record) and whether that process is the signed host
// service at its install path and already ran when this process was created.
bool IsTheHostService(const TrustCalls& trust, HANDLE parent, std::wstring& parentPath)
{
    parentPath = KernelImageName(parent);
    if (parentPath.empty()) return false;
    const std::wstring expectedPath = UtilEnvironment::GetInstallPathW() + kHostServiceFile;
    // The signature first, then the path, as one refusal covers both.
    const bool isSigned = IsQuillfenSignedImage(trust, parent, parentPath);
    return isSigned && parentPath == expectedPath && StartedBeforeThisProcess(parent);
}

}  // namespace

bool IsQorvelParentProcess(const TrustCalls& trust)
{
    const DWORD parentId = UtilProcess::GetParentPid(::GetCurrentProcessId());
    // One handle serves every question, so the times, the name and the signature all concern the
    // process that holds the id now. With no parent found (id 0) there is no process and no path:
    // the caller is never its own parent.
    std::wstring parentPath;
    const Vellumir::UniqueHandle parent = OpenRunningProcess(parentId);
    if (parent && IsTheHostService(trust, parent.Get(), parentPath)) return true;

    VLOG_CRITICAL("UtilSecurity::IsQorvelParentProcess",
                  "Check parent process signature and path failed, ppid={}, path={}", parentId,
                  UtilString::WstrToStr(parentPath, kUtf8));
    return false;
}

}  // namespace detail

bool _IsQuillfenSignedFile(const std::string& filePath)
{
    return detail::_IsQuillfenSignedFile(detail::PlatformTrustCalls(), filePath);
}

bool _IsQuillfenSignedPath(const std::wstring& filePath)
{
    return detail::_IsQuillfenSignedPath(detail::PlatformTrustCalls(), filePath);
}

bool _IsQuillfenSignedImage(HANDLE process, const std::wstring& imageName)
{
    return detail::IsQuillfenSignedImage(detail::PlatformTrustCalls(), process, imageName);
}

bool IsValidQuillfenSignature(DWORD processId)
{
    return detail::IsValidQuillfenSignature(detail::PlatformTrustCalls(), processId);
}

bool IsQorvelParentProcess() { return detail::IsQorvelParentProcess(detail::PlatformTrustCalls()); }

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A path that names one file whoever resolves it: a drive with its root ("C:\\..."), or a UNC or
// device path ("\\\\server\\share\\...", "\\\\?\\..."). Anything else is resolved against a working
// folder, and the process-creation call also searches the calling program's folder and appends
// ".exe", so the file verified need not be the file started.
bool IsAbsolutePath(const std::wstring& path)
{
    const bool driveLetter =
        path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    if (driveLetter && path[1] == L':' && IsSeparator(path[2])) return true;
    return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

// The launch reads the narrow texts it is given once, in the ANSI code page, and hands the platform
// only the UTF-16 result: the file held and verified is named by the very text that is started,
// whatever the process's file calls are set to (SetFileApisToOEM reads narrow names in another code
// page). The file stays held, sharing reading only, until the launch returns, so it cannot be
// changed, replaced, deleted or renamed between the verify and the process creation.
struct AdmittedLaunch {
    Vellumir::UniqueFileHandle held;
    UtilProcess::detail::NamedProgram program;
};

constexpr char kLaunchFunction[] = "UtilSecurity::LaunchQuillfenProcess";

// The signature test of a launch, through the held handle. On refusal the one critical record is
// written.
bool _AdmitLaunch(const detail::TrustCalls& trust, const std::string& path, const std::string& arguments,
                  const std::string& workingDirectory, AdmittedLaunch& launch)
{
    const std::wstring widePath = _AnsiPathToWide(path);
    bool admitted = IsAbsolutePath(widePath);
    if (admitted) {
        launch.held = detail::HoldImageFile(widePath);
        admitted = launch.held && detail::_IsQuillfenSignedHeldFile(trust, widePath, launch.held.Get());
    }
    if (!admitted) {
        VLOG_CRITICAL(kLaunchFunction, "Launch valid quillfen process failed, path=\"{}\"", path);
        return false;
    }
    // The arguments and the folder are read as the platform's ANSI calls would have read them.
    launch.program.applicationName = widePath;
    launch.program.commandLine = L"\"" + widePath + L"\" " + UtilString::StrToWstr(arguments, CP_ACP);
    launch.program.workingDirectory = UtilString::StrToWstr(workingDirectory, CP_ACP);
    launch.program.recordedCommandLine = "\"" + path + "\" " + arguments;
    return true;
}

}  // namespace

// Both forms name the verified file as the program to start, so the command line's first token
// (the same path, quoted) is only what the child reads as its own name.

namespace detail {

bool LaunchQuillfenProcess(const TrustCalls& trust, const std::string& path, const std::string& arguments,
                           const std::string& workingDirectory, DWORD* exitCode, DWORD timeoutMs)
{
    AdmittedLaunch launch;
    if (!_AdmitLaunch(trust, path, arguments, workingDirectory, launch)) return false;
    return UtilProcess::detail::LaunchNamedProgram(launch.program, exitCode, timeoutMs, nullptr, false);
}

bool LaunchQuillfenProcess(const TrustCalls& trust, const std::string& path, const std::string& arguments,
                           const std::string& workingDirectory, std::function<bool()> check, DWORD* exitCode)
{
    AdmittedLaunch launch;
    if (!_AdmitLaunch(trust, path, arguments, workingDirectory, launch)) return false;
    // The process creation opens the program by its name again, so what it mapped is shown to be the
    // held file before the caller's check and before the child runs.
    const HANDLE held = launch.held.Get();
    return UtilProcess::detail::LaunchNamedProgram(
        launch.program, [&](HANDLE child) { return IsImageFileOf(trust, child, held) && check(); }, exitCode);
}

}  // namespace detail

bool LaunchQuillfenProcess(const std::string& path, const std::string& arguments, const std::string& workingDirectory,
                           DWORD* exitCode, DWORD timeoutMs)
{
    return detail::LaunchQuillfenProcess(detail::PlatformTrustCalls(), path, arguments, workingDirectory, exitCode,
                                         timeoutMs);
}

bool LaunchQuillfenProcess(const std::string& path, const std::string& arguments, const std::string& workingDirectory,
                           std::function<bool()> check, DWORD* exitCode)
{
    return detail::LaunchQuillfenProcess(detail::PlatformTrustCalls(), path, arguments, workingDirectory,
                                         std::move(check), exitCode);
}

}  // namespace UtilSecurity
