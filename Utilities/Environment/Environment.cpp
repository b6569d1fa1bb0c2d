#include "Utilities/Environment/Environment.h"
#include "Utilities/Environment/DeviceIdCache.h"
#include "Utilities/Environment/MonitorTaskSeam.h"

#include "Utilities/Registry/Registry.h"
#include "Utilities/String/UtilString.h"

#include "Log.h"
#include "ScopedResource.h"

#include <comdef.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <taskschd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

struct CoTaskMemTraits {  // strings the shell allocates for the caller
    using Type = wchar_t*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type p) noexcept { ::CoTaskMemFree(p); }
};
using UniqueCoTaskString = Vellumir::ScopedResource<CoTaskMemTraits>;

constexpr DWORD kModulePathSize = 261;

// The 32-bit program-files folder from the machine's known-folder table, as the table holds it.
// Empty when the table cannot answer: the caller's suffix then makes a rooted but driveless text,
// which never equals an absolute image path.
std::wstring ProgramFilesX86Wide()
{
    UniqueCoTaskString folder;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, KF_FLAG_DEFAULT, nullptr, folder.Put())) || !folder) {
        return std::wstring();
    }
    return std::wstring(folder.Get());
}

// The same folder in the ANSI code page, for the narrow path answers.
std::string ProgramFilesX86() { return UtilString::WstrToStr(ProgramFilesX86Wide(), CP_ACP); }

// The file of each application below "Applications\" of the install folder, or null.
const wchar_t* ApplicationFile(int applicationId)
{
    switch (applicationId) {
    case 0: return L"Caldrix.exe";
    case 3: return L"Brunevo\\Brunevo.exe";
    case 4: return L"Yssomar.exe";
    case 5: return L"QuillfenTovrelinLauncher.exe";
    default: return nullptr;
    }
}

// The parts of the calling process's executable path; false (parts empty) when it cannot be read.
struct ModulePathParts {
    char full[kModulePathSize] = {};
    char drive[kModulePathSize] = {};
    char folder[kModulePathSize] = {};
    char name[kModulePathSize] = {};
    char extension[kModulePathSize] = {};
};

bool SplitOwnModulePath(ModulePathParts& parts)
{
    if (::GetModuleFileNameA(nullptr, parts.full, kModulePathSize) == 0) return false;
    _splitpath_s(parts.full, parts.drive, kModulePathSize, parts.folder, kModulePathSize, parts.name, kModulePathSize,
                 parts.extension, kModulePathSize);
    return true;
}

// Full access for SYSTEM and Administrators, wait-only for everyone else.
class EventAcl {
public:
    bool Build()
    {
        struct Entry {
            WELL_KNOWN_SID_TYPE sid;
            DWORD access;
        };
        const Entry entries[] = {
            {WinLocalSystemSid, EVENT_ALL_ACCESS},
            {WinBuiltinAdministratorsSid, EVENT_ALL_ACCESS},
            {WinWorldSid, SYNCHRONIZE},
        };
        BYTE sids[3][SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(ACL);
        for (int i = 0; i < 3; ++i) {
            DWORD sidSize = SECURITY_MAX_SID_SIZE;
            if (!::CreateWellKnownSid(entries[i].sid, nullptr, sids[i], &sidSize)) return false;
            size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sids[i]);
        }
        _buffer.assign((size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
        if (!::InitializeAcl(Get(), size, ACL_REVISION)) return false;
        for (int i = 0; i < 3; ++i) {
            if (!::AddAccessAllowedAce(Get(), ACL_REVISION, entries[i].access, sids[i])) return false;
        }
        return true;
    }
    PACL Get() { return reinterpret_cast<PACL>(_buffer.data()); }

private:
    std::vector<DWORD> _buffer;  // DWORD elements keep the ACL aligned
};

}  // namespace

namespace UtilEnvironment {

std::string GetInstallPath() { return ProgramFilesX86() + "\\Quillfen\\Tovrelin\\"; }

std::string GetDunsoralInstallPath() { return ProgramFilesX86() + "\\Quillfen\\Dunsoral\\"; }

std::string GetApplicationPath(int applicationId)
{
    const std::string folder = GetInstallPath() + "Applications\\";
    const wchar_t* file = ApplicationFile(applicationId);
    return file ? folder + UtilString::WstrToStr(file, CP_ACP) : std::string();
}

std::wstring GetInstallPathW() { return ProgramFilesX86Wide() + L"\\Quillfen\\Tovrelin\\"; }

std::wstring GetApplicationPathW(int applicationId)
{
    const wchar_t* file = ApplicationFile(applicationId);
    return file ? GetInstallPathW() + L"Applications\\" + file : std::wstring();
}

std::string GetAppName()
{
    ModulePathParts parts;
    if (!SplitOwnModulePath(parts)) {
        VLOG_ERROR("UtilEnvironment::GetAppName", "Get application name failed, {}", ::GetLastError());
    }
    return std::string(parts.name) + parts.extension;
}

std::string GetAppPath()
{
    ModulePathParts parts;
    if (!SplitOwnModulePath(parts)) {
        VLOG_ERROR("UtilEnvironment::GetAppPath", "Get application path failed, {}", ::GetLastError());
    }
    return std::string(parts.drive) + parts.folder;
}

std::string GetWindowsTempPath()
{
    char windows[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathA(nullptr, CSIDL_WINDOWS, nullptr, SHGFP_TYPE_CURRENT, windows))) {
        windows[0] = '\0';  // never read what the shell may have left half-written
    }
    return std::string(windows) + "\\Temp";
}

HANDLE CreateGlobalEvent(const std::string& name, BOOL manualReset, BOOL initialState)
{
    return detail::CreateGlobalEvent(detail::PlatformEventCalls(), name, manualReset, initialState);
}

namespace detail {

const EventCalls& PlatformEventCalls()
{
    static const EventCalls calls{&::CreateEventA};
    return calls;
}

HANDLE CreateGlobalEvent(const EventCalls& calls, const std::string& name, BOOL manualReset, BOOL initialState)
{
    SECURITY_DESCRIPTOR descriptor = {};
    SECURITY_ATTRIBUTES attributes = {};
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        VLOG_ERROR("UtilEnvironment::CreateGlobalEvent", "Initialize security descriptor failed, {}", ::GetLastError());
        return nullptr;
    }
    EventAcl acl;
    if (!acl.Build() || !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl.Get(), FALSE)) {
        VLOG_ERROR("UtilEnvironment::CreateGlobalEvent", "Set security descriptor failed, {}", ::GetLastError());
        return nullptr;
    }
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = TRUE;

    HANDLE event = calls.createEvent(&attributes, manualReset, initialState, name.c_str());
    if (event == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
        // An existing event that this account may only wait on: waiting is all a launch needs.
        event = ::OpenEventA(SYNCHRONIZE, TRUE, name.c_str());
    }
    return event;
}

}  // namespace detail

}  // namespace UtilEnvironment

// ---- Environment facts ----

namespace {

// KEY_READ in the 32-bit registry view, where the sibling security service keeps its values.
constexpr uint32_t kSecurityServiceAccess = 0x20219;
// KEY_READ in the caller's own view.
constexpr uint32_t kWindowsVersionAccess = 0x20019;

const char kDeviceKey[] = "SOFTWARE\\WOW6432Node\\Quillfen\\QFSecurityService";
const char kProxyKey[] = "SOFTWARE\\Quillfen\\QFSecurityService";
const char kWindowsVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Built on the first call (once, also when threads make that call together) and released at exit.
UtilEnvironment::detail::DeviceIdCache& TheDeviceIdCache()
{
    static UtilEnvironment::detail::DeviceIdCache cache;
    return cache;
}

}  // namespace

namespace UtilEnvironment {

std::string GetAgentGuid()
{
    detail::DeviceIdCache& cache = TheDeviceIdCache();
    std::string deviceId;
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kDeviceKey, kSecurityServiceAccess, "xdr_device_id", deviceId)) {
        VLOG_ERROR("UtilEnvironment::GetAgentGuid", "Get device id failed");
    } else if (deviceId.empty()) {
        VLOG_ERROR("UtilEnvironment::GetAgentGuid", "Get device id failed, the device id is empty");
    } else {
        cache.Replace(deviceId);
    }
    return cache.Copy();
}

std::int64_t GetCurrentTimestamp()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

bool GetProxySettings(std::string& proxyServer, std::string& bypassList)
{
    // The reader writes its output only on success, so a failure leaves what was not read untouched.
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kProxyKey, kSecurityServiceAccess, "proxy_server", proxyServer)) {
        return false;
    }
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kProxyKey, kSecurityServiceAccess, "proxy_bypass", bypassList)) {
        return false;
    }
    std::replace(bypassList.begin(), bypassList.end(), ';', ',');
    return true;
}

std::string GetVersionString()
{
    static const char kFormat[] = "%s.%s.%s";
    static const char kMajorMinor[] = "1.0";
    static const char kRevision[] = "0";
    static const char kBuild[] = "1197";

    const int size = std::snprintf(nullptr, 0, kFormat, kMajorMinor, kRevision, kBuild) + 1;
    if (size < 1) throw std::runtime_error("Error during formatting.");
    const auto buffer = std::make_unique<char[]>(static_cast<size_t>(size));
    std::snprintf(buffer.get(), static_cast<size_t>(size), kFormat, kMajorMinor, kRevision, kBuild);
    return std::string(buffer.get(), buffer.get() + size - 1);
}

std::string GetWindowsProductName()
{
    std::string productName;
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kWindowsVersionKey, kWindowsVersionAccess, "ProductName",
                                 productName)) {
        return std::string();
    }
    return UtilString::ToLower(productName);
}

std::int32_t GetWindowsReleaseId()
{
    std::string releaseId;
    if (!UtilRegistry::GetString(HKEY_LOCAL_MACHINE, kWindowsVersionKey, kWindowsVersionAccess, "ReleaseId",
                                 releaseId)) {
        return 0;
    }
    return std::atoi(releaseId.c_str());
}

}  // namespace UtilEnvironment

// The service-monitor task: a Task Scheduler 2.0 task that starts the product's service on a
// repeating time trigger. Every interface is released at the step that is done with it; what is
// still held when an operation returns is released by its owner's scope, and the apartment, whose
// owner is declared first, is left last.

namespace {

using UtilEnvironment::detail::IComLibrary;
using Vellumir::ComPtr;

const wchar_t kServiceControlProgram[] = L"\\SYSTEM32\\SC.EXE";
const wchar_t kServiceArguments[] = L" START QFTovrelin";

class PlatformComLibrary final : public IComLibrary {
public:
    HRESULT InitializeEx(LPVOID reserved, DWORD coInit) override { return ::CoInitializeEx(reserved, coInit); }
    HRESULT InitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authServiceCount,
                               SOLE_AUTHENTICATION_SERVICE* authServices, void* reserved1, DWORD authnLevel,
                               DWORD impLevel, void* authList, DWORD capabilities, void* reserved3) override
    {
        return ::CoInitializeSecurity(securityDescriptor, authServiceCount, authServices, reserved1, authnLevel,
                                      impLevel, authList, capabilities, reserved3);
    }
    HRESULT CreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID interfaceId,
                           LPVOID* object) override
    {
        return ::CoCreateInstance(classId, outer, context, interfaceId, object);
    }
    void Uninitialize() override { ::CoUninitialize(); }
};

// COM on this thread for the life of the object: entered when it is made, left when it goes, and
// left only when entering succeeded (S_FALSE included), so a thread already in another apartment is
// not unbalanced. Declared before every interface owner of an operation, it goes after all of them
// on every return, and when a COM string that cannot be made leaves the operation by exception.
class ScopedComInitializer {
public:
    enum SelectMta { kMta };

    ScopedComInitializer(IComLibrary& com, SelectMta)
        : _com(com), _result(com.InitializeEx(nullptr, COINIT_MULTITHREADED))
    {
    }
    ~ScopedComInitializer()
    {
        if (Succeeded()) _com.Uninitialize();
    }
    ScopedComInitializer(const ScopedComInitializer&) = delete;
    ScopedComInitializer& operator=(const ScopedComInitializer&) = delete;

    bool Succeeded() const { return SUCCEEDED(_result); }
    HRESULT Result() const { return _result; }

private:
    IComLibrary& _com;
    const HRESULT _result;
};

// The apartment, entered, then the process's COM security. Any failure of the second,
// RPC_E_TOO_LATE included, ends the operation.
bool OpenCom(IComLibrary& com, const ScopedComInitializer& apartment, const char* function)
{
    if (!apartment.Succeeded()) {
        VLOG_ERROR(function, "CoInitializeEx failed: {0:x}", apartment.Result());
        return false;
    }
    const HRESULT hr = com.InitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) {
        VLOG_ERROR(function, "CoInitializeSecurity failed: {0:x}", hr);
        return false;
    }
    return true;
}

HRESULT ConnectLocally(ITaskService* service)
{
    VARIANT server, user, domain, password;
    ::VariantInit(&server);
    ::VariantInit(&user);
    ::VariantInit(&domain);
    ::VariantInit(&password);
    const HRESULT hr = service->Connect(server, user, domain, password);
    ::VariantClear(&server);
    ::VariantClear(&user);
    ::VariantClear(&domain);
    ::VariantClear(&password);
    return hr;
}

// The Task Scheduler service of this machine, connected, and its root folder. On failure the caller
// returns, and the owners it holds release what was obtained.
bool ConnectRootFolder(IComLibrary& com, const char* function, ComPtr<ITaskService>& service,
                       ComPtr<ITaskFolder>& rootFolder)
{
    HRESULT hr =
        com.CreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService, service.PutVoid());
    if (FAILED(hr)) {
        VLOG_ERROR(function, "Create an instance of ITaskService failed, {0:x}", hr);
        return false;
    }

    hr = ConnectLocally(service.Get());
    if (FAILED(hr)) {
        VLOG_ERROR(function, "ITaskService::Connect failed: {0:x}", hr);
        return false;
    }

    hr = service->GetFolder(_bstr_t(L"\\"), rootFolder.Put());
    if (FAILED(hr)) {
        VLOG_ERROR(function, "Cannot get Root folder pointer: {0:x}", hr);
        return false;
    }
    return true;
}

// The task runs at the highest run level, so its program comes from the platform's own Windows folder
// and never from an environment variable that whoever starts the registering process can set.
// Returns the platform's error code, read before anything here is freed, so the caller records the
// code of the failing call and not whatever a release left behind.
DWORD ServiceControlProgramPath(std::wstring& path)
{
    const UINT size = ::GetSystemWindowsDirectoryW(nullptr, 0);
    if (size == 0) return ::GetLastError();
    std::wstring folder(size, L'\0');
    const UINT length = ::GetSystemWindowsDirectoryW(&folder[0], size);
    if (length == 0) return ::GetLastError();
    // The folder grew between the two calls: the platform sets no error for that.
    if (length >= size) return ERROR_INSUFFICIENT_BUFFER;
    folder.resize(length);
    path = folder + kServiceControlProgram;
    return ERROR_SUCCESS;
}

// The registration information: its author.
bool PutRegistrationInfo(ITaskDefinition* definition)
{
    ComPtr<IRegistrationInfo> registrationInfo;
    HRESULT hr = definition->get_RegistrationInfo(registrationInfo.Put());
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get identification pointer, {0:x}", hr);
        return false;
    }
    hr = registrationInfo->put_Author(_bstr_t(L"Quillfen Inc."));
    registrationInfo.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot put identification info, {0:x}", hr);
        return false;
    }
    return true;
}

// The principal: the interactive user's token at the highest run level, for the group SYSTEM. The
// logon type and run level are set without testing their results.
bool PutPrincipal(ITaskDefinition* definition)
{
    ComPtr<IPrincipal> principal;
    HRESULT hr = definition->get_Principal(principal.Put());
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get principal pointer, {0:x}", hr);
        return false;
    }
    principal->put_LogonType(TASK_LOGON_INTERACTIVE_TOKEN);
    principal->put_RunLevel(TASK_RUNLEVEL_HIGHEST);
    hr = principal->put_GroupId(_bstr_t(L"SYSTEM"));
    principal.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get principal pointer, {0:x}", hr);
        return false;
    }
    return true;
}

// The settings: start when available, and an idle wait time-out of five minutes.
bool PutSettings(ITaskDefinition* definition)
{
    ComPtr<ITaskSettings> settings;
    HRESULT hr = definition->get_Settings(settings.Put());
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get settings pointer, {0:x}", hr);
        return false;
    }
    hr = settings->put_StartWhenAvailable(VARIANT_TRUE);
    if (FAILED(hr)) {
        settings.Reset();
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot put setting information, {0:x}", hr);
        return false;
    }

    ComPtr<IIdleSettings> idleSettings;
    hr = settings->get_IdleSettings(idleSettings.Put());
    settings.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get idle setting information, {0:x}", hr);
        return false;
    }
    hr = idleSettings->put_WaitTimeout(_bstr_t(L"PT5M"));
    idleSettings.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot put idle setting information, {0:x}", hr);
        return false;
    }
    return true;
}

// The time trigger's id, start boundary and repetition interval; the trigger is released once its
// repetition pattern is obtained. An id that cannot be set is only recorded.
bool PutTimeTrigger(ComPtr<ITimeTrigger>& timeTrigger, std::uint32_t intervalMinutes)
{
    HRESULT hr = timeTrigger->put_Id(_bstr_t(L"Trigger1"));
    if (FAILED(hr)) VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot put trigger ID, {0:x}", hr);

    hr = timeTrigger->put_StartBoundary(_bstr_t(L"2005-01-01T12:05:00"));
    if (FAILED(hr)) {
        timeTrigger.Reset();
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot add start boundary to trigger, {0:x}", hr);
        return false;
    }
    ComPtr<IRepetitionPattern> repetition;
    hr = timeTrigger->get_Repetition(repetition.Put());
    timeTrigger.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get repetition pattern, {0:x}", hr);
        return false;
    }
    {
        // "PT<minutes>M", the minutes in unsigned decimal, whatever their count.
        const _bstr_t interval((L"PT" + std::to_wstring(intervalMinutes) + L"M").c_str());
        hr = repetition->put_Interval(interval);
    }
    repetition.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot put repetition interval, {0:x}", hr);
        return false;
    }
    return true;
}

// The one trigger: a time trigger.
bool PutTrigger(ITaskDefinition* definition, std::uint32_t intervalMinutes)
{
    ComPtr<ITriggerCollection> triggers;
    HRESULT hr = definition->get_Triggers(triggers.Put());
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get trigger collection, {0:x}", hr);
        return false;
    }
    ComPtr<ITrigger> trigger;
    hr = triggers->Create(TASK_TRIGGER_TIME, trigger.Put());
    triggers.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot create trigger, {0:x}", hr);
        return false;
    }
    ComPtr<ITimeTrigger> timeTrigger;
    hr = trigger->QueryInterface(IID_ITimeTrigger, timeTrigger.PutVoid());
    trigger.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "QueryInterface call failed for ITimeTrigger, {0:x}", hr);
        return false;
    }
    return PutTimeTrigger(timeTrigger, intervalMinutes);
}

// The one action: run the service control program with its arguments.
bool PutAction(ITaskDefinition* definition, const std::wstring& path, const std::wstring& arguments)
{
    ComPtr<IActionCollection> actions;
    HRESULT hr = definition->get_Actions(actions.Put());
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get Task collection pointer, {0:x}", hr);
        return false;
    }
    ComPtr<IAction> action;
    hr = actions->Create(TASK_ACTION_EXEC, action.Put());
    actions.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot create the action, {0:x}", hr);
        return false;
    }
    ComPtr<IExecAction> execAction;
    hr = action->QueryInterface(IID_IExecAction, execAction.PutVoid());
    action.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "QueryInterface call failed for IExecAction, {0:x}", hr);
        return false;
    }
    hr = execAction->put_Path(_bstr_t(path.c_str()));
    if (FAILED(hr)) {
        execAction.Reset();
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot put action path, {0:x}", hr);
        return false;
    }
    hr = execAction->put_Arguments(_bstr_t(arguments.c_str()));
    execAction.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot put action arguments, {0:x}", hr);
        return false;
    }
    return true;
}

// Create-or-update under the task's name, for the interactive user, with an empty security
// descriptor. The three VARIANTs are cleared whatever the result.
HRESULT RegisterDefinition(ITaskFolder* rootFolder, ITaskDefinition* definition, const std::wstring& taskName,
                           ComPtr<IRegisteredTask>& registeredTask)
{
    VARIANT userId, password;
    ::VariantInit(&userId);
    ::VariantInit(&password);
    _variant_t securityDescriptor(L"");
    const HRESULT hr = rootFolder->RegisterTaskDefinition(_bstr_t(taskName.c_str()), definition, TASK_CREATE_OR_UPDATE,
                                                          userId, password, TASK_LOGON_INTERACTIVE_TOKEN,
                                                          securityDescriptor, registeredTask.Put());
    ::VariantClear(&userId);
    ::VariantClear(&password);
    securityDescriptor.Clear();
    return hr;
}

}  // namespace

namespace UtilEnvironment {

namespace detail {

IComLibrary& PlatformComLibrary()
{
    static ::PlatformComLibrary platform;
    return platform;
}

bool CreateMonitorProcedure(IComLibrary& com, const std::wstring& taskName, std::uint32_t intervalMinutes)
{
    // Owners are destroyed in the reverse of their declaration, so every return releases what is
    // still held as the operation's end requires - the service, the root folder, the definition,
    // the registered task - and leaves the apartment last.
    const ScopedComInitializer apartment(com, ScopedComInitializer::kMta);
    ComPtr<IRegisteredTask> registeredTask;
    ComPtr<ITaskDefinition> definition;
    ComPtr<ITaskFolder> rootFolder;
    ComPtr<ITaskService> service;
    if (!OpenCom(com, apartment, "UtilEnvironment::CreateMonitorProcedure")) return false;

    std::wstring path;
    if (const DWORD error = ServiceControlProgramPath(path)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Cannot get the Windows folder, {}", error);
        return false;
    }
    const std::wstring arguments(kServiceArguments);

    if (!ConnectRootFolder(com, "UtilEnvironment::CreateMonitorProcedure", service, rootFolder)) return false;

    HRESULT hr = service->NewTask(0, definition.Put());
    service.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure",
                   "CoCreate an instance of the TaskService class failed, {0:x}", hr);
        return false;
    }

    if (!PutRegistrationInfo(definition.Get()) || !PutPrincipal(definition.Get()) || !PutSettings(definition.Get()) ||
        !PutTrigger(definition.Get(), intervalMinutes) || !PutAction(definition.Get(), path, arguments)) {
        return false;
    }

    // The earlier task goes only once its replacement is fully built, so a failure above leaves the
    // machine with the task it had. Whether there was one does not matter: the result is not tested.
    rootFolder->DeleteTask(_bstr_t(taskName.c_str()), 0);

    hr = RegisterDefinition(rootFolder.Get(), definition.Get(), taskName, registeredTask);
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::CreateMonitorProcedure", "Error saving the Task , {0:x}", hr);
        return false;
    }

    VLOG_INFO("UtilEnvironment::CreateMonitorProcedure", "Success! Task successfully registered. ");
    return true;
}

bool DeleteMonitorProcedure(IComLibrary& com, const std::wstring& taskName)
{
    // Released in the reverse of their declaration on every return: the service (unless the step
    // below has released it), the root folder, then the apartment.
    const ScopedComInitializer apartment(com, ScopedComInitializer::kMta);
    ComPtr<ITaskFolder> rootFolder;
    ComPtr<ITaskService> service;
    if (!OpenCom(com, apartment, "UtilEnvironment::DeleteMonitorProcedure")) return false;

    if (!ConnectRootFolder(com, "UtilEnvironment::DeleteMonitorProcedure", service, rootFolder)) return false;

    const HRESULT hr = rootFolder->DeleteTask(_bstr_t(taskName.c_str()), 0);
    service.Reset();
    if (FAILED(hr)) {
        VLOG_ERROR("UtilEnvironment::DeleteMonitorProcedure", "Delete task failed, {0:x}", hr);
        return false;
    }
    return true;
}

}  // namespace detail

bool CreateMonitorProcedure(const std::wstring& taskName, std::uint32_t intervalMinutes)
{
    return detail::CreateMonitorProcedure(detail::PlatformComLibrary(), taskName, intervalMinutes);
}

bool DeleteMonitorProcedure(const std::wstring& taskName)
{
    return detail::DeleteMonitorProcedure(detail::PlatformComLibrary(), taskName);
}

}  // namespace UtilEnvironment
