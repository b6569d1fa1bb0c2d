#pragma once
// UtilSecurity: the maker's Authenticode test on program files, the caller-trust checks behind the
// library's CheckParentProcess and IsValidQuillfenSignature exports, and the launch of programs
// that carry the maker's signature.

#include <windows.h>

#include <functional>
#include <string>

namespace UtilSecurity {

// True when the main module of the process carries a valid primary Authenticode signature and the
// first signature whose signer can be read verified with the simple display name exactly
// "Quillfen, Inc.". Verification runs offline. Id 0 (no process; its snapshot would be the caller's
// own) is never signed.
bool IsValidQuillfenSignature(DWORD processId);

// True when the calling process's parent is the maker's signed host service at
// <install folder>TovrelinService.exe (byte-exact path); otherwise false and a critical record.
bool IsQorvelParentProcess();

// Starts "path" args only when the file carries the maker's signature (the path is read in the ANSI
// code page, as CreateProcessA reads it); waits for the child with a time-out, together with the
// service-stop event. False (and a critical record) when refused, otherwise the launch's own result.
bool LaunchQuillfenProcess(const std::string& path, const std::string& arguments, const std::string& workingDirectory,
                           DWORD* exitCode, DWORD timeoutMs);

// As above, but the child is created suspended and runs only when check() answers true.
bool LaunchQuillfenProcess(const std::string& path, const std::string& arguments, const std::string& workingDirectory,
                           std::function<bool()> check, DWORD* exitCode);

}  // namespace UtilSecurity
