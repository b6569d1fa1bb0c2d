#include "Utilities/Environment/Environment.h"

#include "Utilities/String/UtilString.h"

#include "Log.h"
#include "ScopedResource.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

namespace {

struct CoTaskMemTraits {  // strings the shell allocates for the caller
    using Type = wchar_t*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type p) noexcept { ::CoTaskMemFree(p); }
};
using UniqueCoTaskString = Vellumir::ScopedResource<CoTaskMemTraits>;

constexpr DWORD kModulePathSize = 261;

// The 32-bit program-files folder from the machine's known-folder table, in the ANSI code page.
// Empty when the table cannot answer: the caller's suffix then makes a rooted but driveless text,
// which never equals an absolute image path.
std::string ProgramFilesX86()
{
    UniqueCoTaskString folder;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, KF_FLAG_DEFAULT, nullptr, folder.Put())) ||
        !folder) {
        return std::string();
    }
    return UtilString::WstrToStr(folder.Get(), CP_ACP);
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
    _splitpath_s(parts.full, parts.drive, kModulePathSize, parts.folder, kModulePathSize, parts.name,
                 kModulePathSize, parts.extension, kModulePathSize);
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

std::string GetInstallPath()
{
    return ProgramFilesX86() + "\\Quillfen\\Tovrelin\\";
}

std::string GetDunsoralInstallPath()
{
    return ProgramFilesX86() + "\\Quillfen\\Dunsoral\\";
}

std::string GetApplicationPath(int applicationId)
{
    const std::string folder = GetInstallPath() + "Applications\\";
    switch (applicationId) {
    case 0: return folder + "Caldrix.exe";
    case 3: return folder + "Brunevo\\Brunevo.exe";
    case 4: return folder + "Yssomar.exe";
    case 5: return folder + "QuillfenTovrelinLauncher.exe";
    default: return std::string();
    }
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
    return detail::CreateGlobalEventWith(&::CreateEventA, name, manualReset, initialState);
}

namespace detail {

HANDLE CreateGlobalEventWith(CreateEventFunction create, const std::string& name, BOOL manualReset,
                             BOOL initialState)
{
    SECURITY_DESCRIPTOR descriptor = {};
    SECURITY_ATTRIBUTES attributes = {};
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        VLOG_ERROR("UtilEnvironment::CreateGlobalEvent", "Initialize security descriptor failed, {}",
                   ::GetLastError());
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

    HANDLE event = create(&attributes, manualReset, initialState, name.c_str());
    if (event == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
        // An existing event that this account may only wait on: waiting is all a launch needs.
        event = ::OpenEventA(SYNCHRONIZE, TRUE, name.c_str());
    }
    return event;
}

}  // namespace detail

}  // namespace UtilEnvironment
