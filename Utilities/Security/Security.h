#pragma once
// UtilSecurity: the maker's Authenticode test on program files, the caller-trust checks behind the
// library's CheckParentProcess and IsValidQuillfenSignature exports, and the launch of programs
// that carry the maker's signature.

#include <windows.h>

#include <functional>
#include <string>

namespace UtilSecurity {

// True when the image of the running process, as the kernel names it, carries a valid primary
// Authenticode signature and the first signature whose signer can be read verified with the simple
// display name exactly "Quillfen, Inc.". Verification runs offline. Id 0, an id no running process
// holds, and a process that cannot be opened are never signed.
bool IsValidQuillfenSignature(DWORD processId);

// True when the calling process's parent is running, was created no later than the caller, and its
// kernel image name is the maker's signed host service at <install folder>TovrelinService.exe
// (exact UTF-16 path); otherwise false and a critical record.
bool IsQorvelParentProcess();

// Starts "path" args only when the file at that absolute path carries the maker's signature. The
// texts are read once, in the ANSI code page (SetFileApisToOEM does not change what is started), and
// that reading is both verified and started. The file is held open against change from the check
// until the return and is itself the program started. Waits for the child with a time-out, together
// with the service-stop event. False (and a critical record) when refused, otherwise the launch's
// own result.
bool LaunchQuillfenProcess(const std::string& path, const std::string& arguments, const std::string& workingDirectory,
                           DWORD* exitCode, DWORD timeoutMs);

// As above, but the child is created suspended and runs only when its image is the held file and
// then check() answers true; otherwise it is ended unrun as a refused child.
bool LaunchQuillfenProcess(const std::string& path, const std::string& arguments, const std::string& workingDirectory,
                           std::function<bool()> check, DWORD* exitCode);

}  // namespace UtilSecurity
