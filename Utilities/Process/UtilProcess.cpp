#include "Utilities/Process/UtilProcess.h"

#include "Utilities/Environment/Environment.h"

#include "Log.h"
#include "ScopedResource.h"

#include <tlhelp32.h>

#include <cstring>
#include <utility>
#include <vector>

using Vellumir::UniqueFileHandle;
using Vellumir::UniqueHandle;

namespace {

// The tree kill needs all three rights on one handle: query for the creation time, terminate for
// the kill and synchronize for the wait after it.
constexpr DWORD kTreeAccess = SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE;  // 0x100401
// No query right here, since ending a single process by id reads no creation time; a target that
// grants only these rights can still be ended.
constexpr DWORD kTerminateAccess = SYNCHRONIZE | PROCESS_TERMINATE;                         // 0x100001
// Longest wait for each terminated member of a tree before the walk goes on, so a deep tree can
// add up to several seconds.
constexpr DWORD kTreeMemberGraceMs = 1000;
// Time a child gets to end by itself once the service-stop event is set; the form with redirected
// handles does not use it and stops its tree at once.
constexpr DWORD kServiceStopGraceMs = 10000;
// TerminateProcess only starts the termination, so a timed-out child gets this long to be really
// gone before its exit code is read.
constexpr DWORD kTimeoutStopWaitMs = 1000;
constexpr UINT kServiceStopExitCode = 1;
constexpr UINT kRefusedChildExitCode = ERROR_INVALID_FUNCTION;  // 1, the error its refusal records
constexpr UINT kTimeoutExitCode = ERROR_TIMEOUT;                // 1460

// The snapshot call reports failure as INVALID_HANDLE_VALUE, not as null, hence the file-handle
// wrapper. The 0 is ignored for a process snapshot, which covers the whole system.
UniqueFileHandle TakeProcessSnapshot() { return UniqueFileHandle(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)); }

// Process32First fails unless dwSize holds the structure's size, so every walk must start from an
// entry made here.
PROCESSENTRY32 EmptyProcessEntry()
{
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.dwSize = sizeof(entry);
    return entry;
}

// szExeFile up to its first NUL (the field is NUL-terminated by the platform, but never trust a
// fixed array to be).
std::string ExeFileOf(const PROCESSENTRY32& entry)
{
    return std::string(entry.szExeFile, strnlen(entry.szExeFile, sizeof(entry.szExeFile)));
}

// Shared walk of both parent lookups: 0 for a miss, an empty snapshot and a snapshot not taken.
DWORD FindParentIn(HANDLE snapshot, DWORD processId)
{
    // The parent id is the one recorded when the process was created. That parent may have ended
    // since and its id may belong to another process; no creation time is compared here.
    PROCESSENTRY32 entry = EmptyProcessEntry();
    if (!::Process32First(snapshot, &entry)) return 0;
    do {
        if (entry.th32ProcessID == processId) return entry.th32ParentProcessID;
    } while (::Process32Next(snapshot, &entry));
    return 0;
}

// The call demands all four output pointers, so the three unwanted times go to locals. False
// leaves the last error for the caller to log.
bool CreationTimeOf(HANDLE process, FILETIME* creationTime)
{
    FILETIME exitTime, kernelTime, userTime;
    return ::GetProcessTimes(process, creationTime, &exitTime, &kernelTime, &userTime) != FALSE;
}

// Forms 1 and 2, in the record of either character set: the two differ only in text fields that
// stay null here.
template <typename StartupInfo>
StartupInfo HiddenStartupInfo()
{
    StartupInfo startup;
    std::memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE;  // 0x19
    startup.wShowWindow = SW_HIDE;
    startup.dwXCountChars = 10;
    startup.dwYCountChars = 10;
    startup.dwFillAttribute = 0;
    return startup;
}

// Start-up data for the redirected form: standard output and standard error share one handle, so
// both streams arrive mixed in it. The handles must be inheritable and the child created with
// handle inheritance on, or they mean nothing in the child. The flags are 0x100 + 0x10 = 0x110.
STARTUPINFOA StdHandlesStartupInfo(HANDLE output, HANDLE input)
{
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USEFILLATTRIBUTE;  // 0x110
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    return startup;
}

// The child's process and thread handles, closed on every way out of a launch.
struct Child {
    UniqueHandle process;
    UniqueHandle thread;
};

// How a launch creates its child, given its form's creation flags: the error code recorded, or 0.
using ChildCreation = std::function<DWORD(DWORD creationFlags, Child& child)>;

// The creation record; the code is read while the failed call's arguments are still alive, so
// nothing can touch it in between.
DWORD RecordCreationFailure()
{
    const DWORD error = ::GetLastError();
    VLOG_ERROR("UtilProcess::LaunchProcess", "Create process failed, {}", error);
    return error;
}

// The program is the command line's first token.
DWORD CreateChild(const std::string& commandLine, const std::string& workingDirectory, STARTUPINFOA& startup,
                  BOOL inheritHandles, DWORD creationFlags, Child& child)
{
    // CreateProcessA may write into the command line; give it its own copy.
    std::vector<char> command(commandLine.begin(), commandLine.end());
    command.push_back('\0');
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, inheritHandles, creationFlags, nullptr,
                          workingDirectory.c_str(), &startup, &info)) {
        return RecordCreationFailure();
    }
    child.process.Reset(info.hProcess);
    child.thread.Reset(info.hThread);
    return ERROR_SUCCESS;
}

ChildCreation NarrowCreation(const std::string& commandLine, const std::string& workingDirectory, STARTUPINFOA& startup,
                             BOOL inheritHandles)
{
    return [&commandLine, &workingDirectory, &startup, inheritHandles](DWORD creationFlags, Child& child) {
        return CreateChild(commandLine, workingDirectory, startup, inheritHandles, creationFlags, child);
    };
}

// Forms 1 and 2 of a named program, hidden and without inheritance.
DWORD CreateNamedChild(const UtilProcess::detail::NamedProgram& program, DWORD creationFlags, Child& child)
{
    // CreateProcessW may write into the command line; give it its own copy.
    std::vector<wchar_t> command(program.commandLine.begin(), program.commandLine.end());
    command.push_back(L'\0');
    STARTUPINFOW startup = HiddenStartupInfo<STARTUPINFOW>();
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessW(program.applicationName.c_str(), command.data(), nullptr, nullptr, FALSE, creationFlags,
                          nullptr, program.workingDirectory.c_str(), &startup, &info)) {
        return RecordCreationFailure();
    }
    child.process.Reset(info.hProcess);
    child.thread.Reset(info.hThread);
    return ERROR_SUCCESS;
}

ChildCreation NamedCreation(const UtilProcess::detail::NamedProgram& program)
{
    return [&program](DWORD creationFlags, Child& child) { return CreateNamedChild(program, creationFlags, child); };
}

// The objects a launch waits on. The service-stop event and the further handle are left out when
// absent, so a launch whose event could not be opened still waits for its child and its time-out
// instead of failing the wait at once.
class LaunchWait {
public:
    // Why the wait ended, independent of the handle's position, which shifts when an optional
    // handle is left out.
    enum class Woken { Child, ServiceStop, FurtherHandle, TimedOut, Failed };

    LaunchWait(HANDLE child, HANDLE serviceStop, HANDLE further)
    {
        // The child goes in first: when several objects are signalled together the wait reports
        // the lowest index, so a child that has already ended is not treated as one to be stopped.
        Add(child, Woken::Child);
        if (serviceStop) Add(serviceStop, Woken::ServiceStop);
        if (further) Add(further, Woken::FurtherHandle);
    }

    Woken Wait(DWORD timeoutMs) const
    {
        // FALSE asks for any one object rather than all of them. The handles are only borrowed and
        // must stay open throughout the wait.
        const DWORD result = ::WaitForMultipleObjects(_count, _handles, FALSE, timeoutMs);
        if (result == WAIT_TIMEOUT) return Woken::TimedOut;
        // The index leads back to the meaning stored beside the handle. With no service-stop event
        // but a further handle, the slots are child and further, so result 1 gives FurtherHandle.
        // Any other value, such as WAIT_FAILED, falls through to Failed.
        if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + _count) return _meaning[result - WAIT_OBJECT_0];
        return Woken::Failed;
    }

private:
    // Keeps both arrays in step, so slot i of one always describes slot i of the other. There is
    // no bounds check: the constructor adds at most three, the arrays' size, and a fourth kind of
    // object needs larger arrays.
    void Add(HANDLE handle, Woken meaning)
    {
        _handles[_count] = handle;
        _meaning[_count] = meaning;
        ++_count;
    }

    HANDLE _handles[3] = {};
    Woken _meaning[3] = {};
    DWORD _count = 0;
};

// Asks for a manual-reset event, initially not set, so one signal wakes all waiting launches and
// stays visible to later ones. If the event exists already, its own mode and state count. A null
// result is acceptable, since LaunchWait then leaves the event out.
UniqueHandle OpenServiceStopEvent()
{
    return UniqueHandle(UtilEnvironment::CreateGlobalEvent(UtilProcess::ServiceStopEventName, TRUE, FALSE));
}

// Forms 1 and 2 on the service-stop event: the child gets its grace to end by itself, then only the
// child is stopped.
void StopChildAfterGrace(HANDLE process, const std::string& commandLine)
{
    // A child that ends within the grace keeps its own exit code. Only a WAIT_TIMEOUT leads on to
    // termination, so a failed wait also returns here.
    if (::WaitForSingleObject(process, kServiceStopGraceMs) != WAIT_TIMEOUT) return;
    if (::TerminateProcess(process, kServiceStopExitCode)) {
        VLOG_INFO("UtilProcess::LaunchProcess", "Stop process success when service stopping, {}", commandLine);
    } else {
        VLOG_ERROR("UtilProcess::LaunchProcess", "Stop process failed when service stopping, {}, {}", ::GetLastError(),
                   commandLine);
    }
}

// Reads the exit code into the caller's variable; the error code recorded, or 0.
DWORD ReadExitCode(HANDLE process, DWORD* exitCode)
{
    // Read into a local first, so the caller's variable changes only on success, and a null
    // pointer means the code is not wanted. A child that is still running reads as STILL_ACTIVE
    // (259), which counts as a successful read.
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) {
        const DWORD error = ::GetLastError();
        VLOG_ERROR("UtilProcess::LaunchProcess", "Get process exit code failed, {}", error);
        return error;
    }
    if (exitCode) *exitCode = code;
    return 0;
}

// The launch's result, with the recorded error left as the thread's last error for the caller.
bool LaunchResult(DWORD recordedError)
{
    // On success the thread's last error is left as it is, so callers should look at it only after
    // a false result.
    if (recordedError != 0) ::SetLastError(recordedError);
    return recordedError == 0;
}

// Forms 2 and 3 before the child runs: asks the check while the child is still suspended. A refused
// child is terminated unrun. Should the check throw (an empty one throws std::bad_function_call),
// the child is terminated as well, so no suspended process outlives the launch; the exception passes on.
bool ChildPassesCheck(const std::function<bool(HANDLE)>& check, HANDLE process)
{
    bool passed = false;
    try {
        passed = check(process);
    } catch (...) {
        ::TerminateProcess(process, kRefusedChildExitCode);
        throw;
    }
    if (!passed) {
        VLOG_ERROR("UtilProcess::LaunchProcess",
                   "Functional check failed so terminating process, set ERROR_INVALID_FUNCTION");
        ::TerminateProcess(process, kRefusedChildExitCode);
    }
    return passed;
}

// Forms 2 and 3: the child is created suspended and runs only once its check answered true.
// Returns 0 when the child may be resumed, else the error the launch records.
DWORD CreateCheckedChild(const ChildCreation& create, const std::function<bool(HANDLE)>& check, DWORD* exitCode,
                         Child& child)
{
    if (const DWORD error = create(CREATE_NO_WINDOW | CREATE_SUSPENDED, child)) return error;
    if (!ChildPassesCheck(check, child.process.Get())) {
        if (exitCode) *exitCode = kRefusedChildExitCode;
        return ERROR_INVALID_FUNCTION;
    }
    return ERROR_SUCCESS;
}

// The public checks take no argument.
std::function<bool(HANDLE)> IgnoringTheChild(const std::function<bool()>& check)
{
    return [&check](HANDLE) { return check(); };
}

bool LaunchForm1(const ChildCreation& create, const std::string& commandLine, DWORD* exitCode, DWORD timeoutMs,
                 HANDLE waitHandle, bool killTree)
{
    Child child;
    if (const DWORD error = create(CREATE_NO_WINDOW, child)) return LaunchResult(error);
    const UniqueHandle serviceStop = OpenServiceStopEvent();
    const LaunchWait wait(child.process.Get(), serviceStop.Get(), waitHandle);

    switch (wait.Wait(timeoutMs)) {
    case LaunchWait::Woken::ServiceStop:
        if (killTree) {
            if (::WaitForSingleObject(child.process.Get(), kServiceStopGraceMs) == WAIT_TIMEOUT) {
                UtilProcess::KillProcessTreeByHandle(child.process.Get(), kServiceStopExitCode);
            }
        } else {
            StopChildAfterGrace(child.process.Get(), commandLine);
        }
        break;
    case LaunchWait::Woken::FurtherHandle:
    case LaunchWait::Woken::TimedOut:
        if (killTree) {
            UtilProcess::KillProcessTreeByHandle(child.process.Get(), kTimeoutExitCode);
        } else if (!::TerminateProcess(child.process.Get(), kTimeoutExitCode)) {
            VLOG_ERROR("UtilProcess::LaunchProcess", "Stop process failed when process timeout, {}, {}",
                       ::GetLastError(), commandLine);
        } else if (::WaitForSingleObject(child.process.Get(), kTimeoutStopWaitMs) == WAIT_TIMEOUT) {
            VLOG_INFO("UtilProcess::LaunchProcess", "Process has still being killed when process timeout, {}",
                      commandLine);
        } else {
            VLOG_INFO("UtilProcess::LaunchProcess", "Stop process success when process timeout, {}", commandLine);
        }
        break;
    case LaunchWait::Woken::Child:
    case LaunchWait::Woken::Failed: break;
    }
    return LaunchResult(ReadExitCode(child.process.Get(), exitCode));
}

bool LaunchForm2(const ChildCreation& create, const std::string& commandLine, const std::function<bool(HANDLE)>& check,
                 DWORD* exitCode)
{
    Child child;
    if (const DWORD error = CreateCheckedChild(create, check, exitCode, child)) return LaunchResult(error);
    ::ResumeThread(child.thread.Get());
    const UniqueHandle serviceStop = OpenServiceStopEvent();
    const LaunchWait wait(child.process.Get(), serviceStop.Get(), nullptr);

    if (wait.Wait(INFINITE) == LaunchWait::Woken::ServiceStop) {
        StopChildAfterGrace(child.process.Get(), commandLine);
    }
    return LaunchResult(ReadExitCode(child.process.Get(), exitCode));
}

}  // namespace

namespace UtilProcess {

// ---- Identity and enumeration ----

DWORD GetParentPid(DWORD processId)
{
    UniqueFileHandle snapshot = TakeProcessSnapshot();
    if (!snapshot) return 0;
    return FindParentIn(snapshot.Get(), processId);
}

// Same lookup as GetParentPid, except that a snapshot that cannot be taken is logged. Both answer
// 0 for that and for an unknown id.
DWORD GetParentProcessPidById(DWORD processId)
{
    UniqueFileHandle snapshot = TakeProcessSnapshot();
    if (!snapshot) {
        VLOG_ERROR("UtilProcess::GetParentProcessPidById", "List running process fiailed, {}", ::GetLastError());
        return 0;
    }
    return FindParentIn(snapshot.Get(), processId);
}

// Returns the first match in snapshot order, or 0. The comparison is exact and case-sensitive
// against the bare file name, so "App.exe" does not find "app.exe", and a full path never matches.
DWORD GetProcessId(const std::string& exeFileName)
{
    UniqueFileHandle snapshot = TakeProcessSnapshot();
    if (!snapshot) {
        VLOG_ERROR("UtilProcess::GetProcessId", "List running process fiailed, {}", ::GetLastError());
        return 0;
    }
    PROCESSENTRY32 entry = EmptyProcessEntry();
    if (!::Process32First(snapshot.Get(), &entry)) return 0;
    do {
        if (ExeFileOf(entry) == exeFileName) return entry.th32ProcessID;
    } while (::Process32Next(snapshot.Get(), &entry));
    return 0;
}

// The first entry of a module snapshot is the process's own executable, so one step yields its
// full path. The snapshot needs read access to the process, and a 32-bit caller cannot take one of
// a 64-bit process; such failures give an empty string without a log line. Id 0 means the calling
// process.
std::string GetProcessImagePath(DWORD processId)
{
    UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId));
    if (!snapshot) return std::string();
    MODULEENTRY32 module;
    std::memset(&module, 0, sizeof(module));
    module.dwSize = sizeof(module);
    if (!::Module32First(snapshot.Get(), &module)) return std::string();
    return std::string(module.szExePath, strnlen(module.szExePath, sizeof(module.szExePath)));
}

// Maps process id to bare executable name. An empty map stands for a failed snapshot, as a
// successful one holds at least the caller.
std::map<int, std::string> GetRunningProcessMap()
{
    std::map<int, std::string> processes;
    UniqueFileHandle snapshot = TakeProcessSnapshot();
    if (!snapshot) {
        VLOG_ERROR("UtilProcess::GetRunningProcessMap", "List running process fiailed, {}", ::GetLastError());
        return processes;
    }
    PROCESSENTRY32 entry = EmptyProcessEntry();
    if (!::Process32First(snapshot.Get(), &entry)) return processes;
    do {
        processes[static_cast<int>(entry.th32ProcessID)] = ExeFileOf(entry);
    } while (::Process32Next(snapshot.Get(), &entry));
    return processes;
}

// ---- Termination and privileges ----

bool KillProcessAndWait(HANDLE process, DWORD timeoutMs, UINT exitCode)
{
    // True means the termination was accepted, not that the process is gone: a wait that runs out
    // is silent and a failed one is only logged. The handle needs terminate and synchronize
    // rights.
    if (!::TerminateProcess(process, exitCode)) {
        VLOG_ERROR("UtilProcess::KillProcessAndWait", "TerminateProcess failed ({})", ::GetLastError());
        return false;
    }
    const DWORD waited = ::WaitForSingleObject(process, timeoutMs);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) {
        VLOG_ERROR("UtilProcess::KillProcessAndWait", "WaitForSingleObject failed ({})", ::GetLastError());
    }
    return true;
}

// Ends the children of a process that may itself already be gone, as they keep its id as their
// recorded parent. The creation time must be that of the process meant by the id and must not be
// null. Failures on single children are passed over, so nothing is reported back.
void KillProcessByParentPID(DWORD parentProcessId, const FILETIME* parentCreationTime, bool recursive, UINT exitCode)
{
    UniqueFileHandle snapshot = TakeProcessSnapshot();
    if (!snapshot) return;
    PROCESSENTRY32 entry = EmptyProcessEntry();
    if (!::Process32First(snapshot.Get(), &entry)) return;
    do {
        if (entry.th32ParentProcessID != parentProcessId) continue;
        const std::string exeFile = ExeFileOf(entry);
        VLOG_INFO("UtilProcess::KillProcessByParentPID",
                  "KillProcessByParentPID: match! ParentProcessID: {}, ChildProcessID:{}, Process Name: {}",
                  parentProcessId, entry.th32ProcessID, exeFile);

        // The open handle keeps the child's id from being reused, also after its termination, so
        // the recursion below can rely on that id. A child that cannot be opened is skipped along
        // with its descendants.
        UniqueHandle child(::OpenProcess(kTreeAccess, FALSE, entry.th32ProcessID));
        if (!child) continue;
        FILETIME childCreationTime;
        if (!CreationTimeOf(child.Get(), &childCreationTime)) {
            VLOG_ERROR("UtilProcess::KillProcessByParentPID", "GetProcessTimes failed ({})", ::GetLastError());
            continue;
        }
        // A real child cannot be older than its parent. With the parent created at 100, a child
        // from 150 compares as -1 and is ended, an equal time gives 0 and is ended too, while one
        // from 90 gives 1 and is left alone.
        if (::CompareFileTime(parentCreationTime, &childCreationTime) <= 0) {
            VLOG_INFO("UtilProcess::KillProcessByParentPID", "KillProcessByParentPID: terminate child process id: {}",
                      entry.th32ProcessID);
            // The child is ended before its own children are looked up. The recursion takes a
            // fresh snapshot afterwards, so it also sees processes the child started after the
            // current snapshot.
            KillProcessAndWait(child.Get(), kTreeMemberGraceMs, exitCode);
            if (recursive) KillProcessByParentPID(entry.th32ProcessID, &childCreationTime, recursive, exitCode);
        } else {
            // Created before its recorded parent: started by an earlier holder of the parent's id.
            VLOG_INFO("UtilProcess::KillProcessByParentPID",
                      "It seems PID reuse occurred. Ignore killing the child. Process id: {}, Process name: {}",
                      entry.th32ProcessID, exeFile);
        }
    } while (::Process32Next(snapshot.Get(), &entry));
}

// The handle needs query, terminate and synchronize rights and stays the caller's. The result
// covers the root process only; descendants are attempted even when the root could not be ended.
bool KillProcessTreeByHandle(HANDLE process, UINT exitCode)
{
    FILETIME creationTime;
    // Read before anything is ended: without this time the walk could not tell real children from
    // those of an earlier holder of the id, so a failure stops here with the tree intact.
    if (!CreationTimeOf(process, &creationTime)) {
        VLOG_ERROR("UtilProcess::KillProcessTreeByHandle", "GetProcessTimes failed ({})", ::GetLastError());
        return false;
    }
    const bool terminated = KillProcessAndWait(process, kTreeMemberGraceMs, exitCode);
    // The global qualifier selects the Windows call that turns a handle into an id; the function
    // of the same name in this namespace looks up by file name.
    KillProcessByParentPID(::GetProcessId(process), &creationTime, true, exitCode);
    return terminated;
}

// Works like the handle form on a handle it opens itself. That handle stays open until the walk is
// over, so the id cannot pass to a new process in the meantime.
bool KillProcessTreeByID(DWORD processId, UINT exitCode)
{
    UniqueHandle process(::OpenProcess(kTreeAccess, FALSE, processId));
    if (!process) {
        VLOG_ERROR("UtilProcess::KillProcessTreeByID", "OpenProcess failed ({})", ::GetLastError());
        return false;
    }
    FILETIME creationTime;
    if (!CreationTimeOf(process.Get(), &creationTime)) {
        VLOG_ERROR("UtilProcess::KillProcessTreeByID", "GetProcessTimes failed ({})", ::GetLastError());
        return false;
    }
    const bool terminated = KillProcessAndWait(process.Get(), kTreeMemberGraceMs, exitCode);
    KillProcessByParentPID(processId, &creationTime, true, exitCode);
    return terminated;
}

// Ends one process without its children and does not wait for it to disappear. The error pointer
// must not be null; it receives 0 on success, otherwise the code of the step that failed.
bool TerminateProcessByPID(DWORD processId, DWORD* errorCode, UINT exitCode)
{
    *errorCode = 0;
    UniqueHandle process(::OpenProcess(kTerminateAccess, FALSE, processId));
    if (!process) {
        *errorCode = ::GetLastError();
        VLOG_ERROR("UtilProcess::TerminateProcessByPID", "Open process handle failed, {}", *errorCode);
        return false;
    }
    if (!::TerminateProcess(process.Get(), exitCode)) {
        *errorCode = ::GetLastError();
        VLOG_ERROR("UtilProcess::TerminateProcessByPID", "Terminate process failed, {}", *errorCode);
        return false;
    }
    return true;
}

// Ends only the first process of that name, with exit code 1; further instances keep running.
// Since 0 is the lookup's value for a miss, it is never passed on as an id.
bool Terminate(const std::string& exeFileName)
{
    const DWORD processId = GetProcessId(exeFileName);
    VLOG_INFO("UtilProcess::Terminate", "Terminate process, name=\"{}\" pid=\"{}\"", exeFileName, processId);
    if (processId == 0) {
        VLOG_ERROR("UtilProcess::Terminate", "Process not found, process name={} ", exeFileName);
        return false;
    }
    DWORD errorCode = 0;
    return TerminateProcessByPID(processId, &errorCode, 1);
}

// Changes the privilege in the process's own token, so the effect lasts beyond this call and
// reaches the whole process. The handle must allow the token to be opened.
bool ElevatePrivilege(HANDLE process, const std::string& privilegeName, bool enable)
{
    UniqueHandle token;
    if (!::OpenProcessToken(process, TOKEN_ADJUST_PRIVILEGES, token.Put())) {
        VLOG_ERROR("UtilProcess::ElevatePrivilege", "OpenProcessToken failed, {}", ::GetLastError());
        return false;
    }
    return _SetPrivilege(token.Get(), privilegeName, enable);
}

bool _SetPrivilege(HANDLE token, const std::string& privilegeName, bool enable)
{
    LUID luid;
    // The token works with locally unique ids, so a name such as "SeDebugPrivilege" is first
    // resolved on the local system, which the null system name selects.
    if (!::LookupPrivilegeValueA(nullptr, privilegeName.c_str(), &luid)) {
        VLOG_ERROR("UtilProcess::_SetPrivilege", "LookupPrivilegeValue ({}) failed, {}", privilegeName,
                   ::GetLastError());
        return false;
    }
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    // Attributes of 0 disable the privilege but keep it in the token, so a later call can enable
    // it again.
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    // The previous state is not requested, which is why a token opened with adjust rights alone is
    // enough. Nothing may come between this call and the last-error check below, or the partial
    // result would be lost.
    if (!::AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr)) {
        VLOG_ERROR("UtilProcess::_SetPrivilege", "AdjustTokenPrivileges ({}) failed, {}", privilegeName,
                   ::GetLastError());
        return false;
    }
    // The call succeeds even when the token does not hold the privilege; only the last error says so.
    if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
        VLOG_ERROR("UtilProcess::_SetPrivilege", "The token does not have the specified privilege. ({})",
                   privilegeName);
        return false;
    }
    return true;
}

// ---- Launch ----

bool LaunchProcess(const std::string& commandLine, const std::string& workingDirectory, DWORD* exitCode,
                   DWORD timeoutMs, HANDLE waitHandle, bool killTree)
{
    STARTUPINFOA startup = HiddenStartupInfo<STARTUPINFOA>();
    return LaunchForm1(NarrowCreation(commandLine, workingDirectory, startup, FALSE), commandLine, exitCode, timeoutMs,
                       waitHandle, killTree);
}

bool LaunchProcess(const std::string& commandLine, const std::string& workingDirectory, std::function<bool()> check,
                   DWORD* exitCode)
{
    STARTUPINFOA startup = HiddenStartupInfo<STARTUPINFOA>();
    return LaunchForm2(NarrowCreation(commandLine, workingDirectory, startup, FALSE), commandLine,
                       IgnoringTheChild(check), exitCode);
}

namespace detail {

bool LaunchNamedProgram(const NamedProgram& program, DWORD* exitCode, DWORD timeoutMs, HANDLE waitHandle, bool killTree)
{
    return LaunchForm1(NamedCreation(program), program.recordedCommandLine, exitCode, timeoutMs, waitHandle, killTree);
}

bool LaunchNamedProgram(const NamedProgram& program, std::function<bool(HANDLE child)> check, DWORD* exitCode)
{
    return LaunchForm2(NamedCreation(program), program.recordedCommandLine, check, exitCode);
}

}  // namespace detail

bool LaunchProcess(const std::string& commandLine, const std::string& workingDirectory, std::function<bool()> check,
                   DWORD* exitCode, HANDLE outputHandle, DWORD timeoutMs, HANDLE inputHandle)
{
    STARTUPINFOA startup = StdHandlesStartupInfo(outputHandle, inputHandle);
    Child child;
    if (const DWORD error = CreateCheckedChild(NarrowCreation(commandLine, workingDirectory, startup, TRUE),
                                               IgnoringTheChild(check), exitCode, child)) {
        return LaunchResult(error);
    }
    ::ResumeThread(child.thread.Get());
    const UniqueHandle serviceStop = OpenServiceStopEvent();
    const LaunchWait wait(child.process.Get(), serviceStop.Get(), nullptr);

    switch (wait.Wait(timeoutMs)) {
    case LaunchWait::Woken::ServiceStop:
        if (KillProcessTreeByHandle(child.process.Get(), kServiceStopExitCode)) {
            VLOG_INFO("UtilProcess::LaunchProcess", "Stop process success when service stopping, {}", commandLine);
        } else {
            VLOG_ERROR("UtilProcess::LaunchProcess", "Stop process failed when service stopping, {}, {}",
                       ::GetLastError(), commandLine);
        }
        break;
    case LaunchWait::Woken::TimedOut:
        if (KillProcessTreeByHandle(child.process.Get(), kTimeoutExitCode)) {
            VLOG_INFO("UtilProcess::LaunchProcess", "Stop process success when timeout, {}", commandLine);
        } else {
            VLOG_ERROR("UtilProcess::LaunchProcess", "Stop process failed when timeout, {}, {}", ::GetLastError(),
                       commandLine);
        }
        break;
    case LaunchWait::Woken::Child:
    case LaunchWait::Woken::FurtherHandle:
    case LaunchWait::Woken::Failed: break;
    }
    return LaunchResult(ReadExitCode(child.process.Get(), exitCode));
}

}  // namespace UtilProcess
