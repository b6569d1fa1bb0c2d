#pragma once
// UtilEnvironment: install layout and application paths, the service-stop event, environment facts
// and the service-monitor task. All of them are in Environment.cpp, so every record of the group
// names that one source file; the monitor task's COM seam for tests is MonitorTaskSeam.h.

#include <windows.h>

#include <cstdint>
#include <string>

namespace UtilEnvironment {

// ---- Install layout, application paths and the service-stop event ----

// The product's install folder: the machine's 32-bit program-files folder followed by
// "\Quillfen\Tovrelin\" (always ends with a backslash, ANSI text). The folder comes from the
// platform's known-folder table, never from the caller's environment block: the host check compares
// image paths against it, and whoever starts a process chooses that process's environment.
std::string GetInstallPath();
// Full path of one of the product's applications below "Applications\" of the install folder, or
// the empty text for an id the product does not have.
std::string GetApplicationPath(int applicationId);
// The install folder and an application's path in UTF-16, from the known folder as the platform
// holds it. The trust checks compare kernel image names with these: a narrow form has passed
// through the ANSI code page, whose best-fit mapping turns look-alike letters (a fullwidth "P", say)
// into the admitted ones.
std::wstring GetInstallPathW();
std::wstring GetApplicationPathW(int applicationId);
// The sibling product's install folder: the same 32-bit program-files folder + "\Quillfen\Dunsoral\".
std::string GetDunsoralInstallPath();
// File name and extension of the calling process's executable (not of the library).
std::string GetAppName();
// Drive and folder of the calling process's executable, ending with a backslash.
std::string GetAppPath();
// The Windows folder followed by "\Temp" (the system's temporary folder, not the user's).
std::string GetWindowsTempPath();

// Creates the named event, or opens it when it exists already (its reset mode and state then stay
// as they are). The event carries a DACL that gives SYSTEM and Administrators full access and
// everyone else only SYNCHRONIZE, so any process may wait on it but only the service side may set or
// reset it. A caller that may not have full access to an existing event gets a synchronize-only
// handle it can wait on. The handle is inheritable. Null on failure (last error left for the caller).
HANDLE CreateGlobalEvent(const std::string& name, BOOL manualReset, BOOL initialState);

namespace detail {
// The creation call CreateGlobalEvent goes through; tests hand in a stand-in to drive the
// access-denied path that Wine, which does not enforce DACLs, never takes by itself.
struct EventCalls {
    HANDLE(WINAPI* createEvent)(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
};
// CreateEventA itself.
const EventCalls& PlatformEventCalls();
HANDLE CreateGlobalEvent(const EventCalls& calls, const std::string& name, BOOL manualReset, BOOL initialState);
}  // namespace detail

// ---- Environment facts and the service-monitor task ----

// The device id of the sibling security service. A failed or empty read keeps the last good id of an
// earlier call (empty when there has been none).
std::string GetAgentGuid();
// Milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t GetCurrentTimestamp();
// The sibling security service's proxy server and bypass list, the list separated by ','. False when
// either value cannot be read; the proxy server text is then filled only if it was read.
bool GetProxySettings(std::string& proxyServer, std::string& bypassList);
// "1.0.0.1197"; throws std::runtime_error when the text cannot be formatted.
std::string GetVersionString();
// The Windows product name in lower case, or empty.
std::string GetWindowsProductName();
// The Windows release id, 0 when it cannot be read.
std::int32_t GetWindowsReleaseId();

// Registers, in the Task Scheduler's root folder, a task that starts the product's service every
// given number of minutes, replacing a task of the same name. COM string failures raise _com_error.
bool CreateMonitorProcedure(const std::wstring& taskName, std::uint32_t intervalMinutes);
// Deletes the task of that name from the root folder.
bool DeleteMonitorProcedure(const std::wstring& taskName);

}  // namespace UtilEnvironment
