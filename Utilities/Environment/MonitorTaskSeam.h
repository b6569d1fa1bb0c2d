#pragma once
// The COM library calls of the service-monitor task behind one narrow interface: the task's own steps
// run against whatever Task Scheduler service object this hands out. The exported functions use the
// platform's COM library; tests stand in for it where the platform's Task Scheduler lacks methods.

#include <windows.h>

#include <objbase.h>

#include <cstdint>
#include <string>

namespace UtilEnvironment::detail {

class IComLibrary {
public:
    virtual HRESULT InitializeEx(LPVOID reserved, DWORD coInit) = 0;
    virtual HRESULT InitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authServiceCount,
                                       SOLE_AUTHENTICATION_SERVICE* authServices, void* reserved1, DWORD authnLevel,
                                       DWORD impLevel, void* authList, DWORD capabilities, void* reserved3) = 0;
    virtual HRESULT CreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID interfaceId,
                                   LPVOID* object) = 0;
    virtual void Uninitialize() = 0;

protected:
    ~IComLibrary() = default;
};

// CoInitializeEx, CoInitializeSecurity, CoCreateInstance and CoUninitialize themselves.
IComLibrary& PlatformComLibrary();

bool CreateMonitorProcedure(IComLibrary& com, const std::wstring& taskName, std::uint32_t intervalMinutes);
bool DeleteMonitorProcedure(IComLibrary& com, const std::wstring& taskName);

}  // namespace UtilEnvironment::detail
