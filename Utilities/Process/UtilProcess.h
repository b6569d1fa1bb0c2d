#pragma once
// Running processes: identity and enumeration from Tool Help snapshots, termination of single
// processes and whole trees, token privileges, and launching a child under the service-stop event.
// All texts are ANSI-code-page narrow strings, as the ANSI forms of the platform calls give them.

#include <windows.h>

#include <functional>
#include <map>
#include <string>

namespace UtilProcess {

// Set from outside the library when the product's service is stopping; every launch waits on it
// beside its child.
constexpr char ServiceStopEventName[] = "Global\\9c752f60468a478bb304eef3ba82538e";

// ---- Identity and enumeration ----

// Parent process id as the snapshot records it (the parent may have ended since), or 0. Never logs.
DWORD GetParentPid(DWORD processId);
// As GetParentPid, but a snapshot that cannot be taken is logged.
DWORD GetParentProcessPidById(DWORD processId);
// Id of the first process in snapshot order whose executable file name equals the text exactly
// (case-sensitive, no folder), or 0.
DWORD GetProcessId(const std::string& exeFileName);
// Full path of the process's executable (process id 0: the calling process), or the empty text.
std::string GetProcessImagePath(DWORD processId);
// Every running process, id to executable file name, in ascending order of id.
std::map<int, std::string> GetRunningProcessMap();

// ---- Termination and privileges ----

// Terminates the process and waits up to the time-out for it. True when the termination was
// accepted, whether or not the process has ended by the return.
bool KillProcessAndWait(HANDLE process, DWORD timeoutMs, UINT exitCode);
// Terminates every process whose recorded parent is parentProcessId and which was created no earlier
// than parentCreationTime (an older one belongs to an earlier holder of a reused id), and, when
// recursive, their descendants depth-first.
void KillProcessByParentPID(DWORD parentProcessId, const FILETIME* parentCreationTime, bool recursive, UINT exitCode);
// Terminates the process (handle with query-information, terminate and synchronize access; it stays
// the caller's), then its whole tree. Returns whether the process itself was terminated.
bool KillProcessTreeByHandle(HANDLE process, UINT exitCode);
bool KillProcessTreeByID(DWORD processId, UINT exitCode);
// Terminates one process without waiting; errorCode receives 0 or the platform's error code.
bool TerminateProcessByPID(DWORD processId, DWORD* errorCode, UINT exitCode);
// Terminates the first process in snapshot order with that executable file name, exit code 1.
bool Terminate(const std::string& exeFileName);
// Enables or disables one named privilege in the process's token.
bool ElevatePrivilege(HANDLE process, const std::string& privilegeName, bool enable);
// The same on a token opened with TOKEN_ADJUST_PRIVILEGES. Fails when the token does not hold the
// privilege at all.
bool _SetPrivilege(HANDLE token, const std::string& privilegeName, bool enable);

// ---- Launch ----
// Each form starts the command line (its first token is the program) hidden, in the working
// directory, with the caller's environment, and blocks until the child ends, the time-out passes, or
// the service-stop event is set; then writes the child's exit code. A child stopped at the time-out
// (or when the further handle is signalled) gets 1460, one stopped on the service-stop event gets 1.
// The result is false when the child could not be created, was refused by the check, or its exit
// code could not be read; the thread's last error then tells why.

// Form 1: with a time-out (INFINITE for none) and an optional further handle (may be null) that
// stops the child like the time-out. On the event the child gets 10 s to end by itself. killTree
// stops the child's whole process tree instead of the child alone.
bool LaunchProcess(const std::string& commandLine, const std::string& workingDirectory, DWORD* exitCode,
                   DWORD timeoutMs, HANDLE waitHandle, bool killTree);
// Form 2: the child starts suspended and runs only when the check answers true; a refused child is
// terminated unrun with exit code 1. No time-out; on the event the child gets 10 s.
bool LaunchProcess(const std::string& commandLine, const std::string& workingDirectory, std::function<bool()> check,
                   DWORD* exitCode);
// Form 3: form 2 with inherited handles, the child's standard output and error on outputHandle and
// its standard input on inputHandle (both must be inheritable to reach it), a time-out, and the whole
// tree stopped at once on the event.
bool LaunchProcess(const std::string& commandLine, const std::string& workingDirectory, std::function<bool()> check,
                   DWORD* exitCode, HANDLE outputHandle, DWORD timeoutMs, HANDLE inputHandle);

namespace detail {

// Forms 1 and 2 for one named program, with every text in UTF-16 (CreateProcessW): the file at
// applicationName is started exactly (no search of the calling program's folder, the working folder
// or PATH, no ".exe" appended), whatever the command line's first token says. The platform reads
// the texts as given, so no code-page setting of the calling process (SetFileApisToOEM) can make
// them name another file. The records show recordedCommandLine, the caller's own narrow text.
struct NamedProgram {
    std::wstring applicationName;
    std::wstring commandLine;
    std::wstring workingDirectory;
    std::string recordedCommandLine;
};
bool LaunchNamedProgram(const NamedProgram& program, DWORD* exitCode, DWORD timeoutMs, HANDLE waitHandle,
                        bool killTree);
// Form 2's check is given the suspended child's process handle (all access; it stays the launch's),
// so it can look at the child itself before it runs.
bool LaunchNamedProgram(const NamedProgram& program, std::function<bool(HANDLE child)> check, DWORD* exitCode);

}  // namespace detail

}  // namespace UtilProcess
