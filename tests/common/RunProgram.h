#pragma once
// Starts a program with its standard output and standard error on one pipe and collects what it
// writes, for behaviour that only shows in another process (exit-time destructors, a host that
// loads the DLL, a parent check).

#include <windows.h>

#include <string>

namespace VellumirTest {

struct RunResult {
    bool started = false;
    DWORD startError = 0;  // GetLastError of CreatePipe or CreateProcessW when it did not start
    DWORD exitCode = 0;
    DWORD processId = 0;
    std::string output;  // standard output and standard error together
};

// Runs a command line and collects its output; the program's path must be quoted by the caller
// when it holds blanks.
RunResult RunProgram(const std::wstring& commandLine, DWORD timeoutMs = 120000);

// The full path of a file in the folder of the running test program.
std::wstring BesideThisProgram(const std::wstring& fileName);

}  // namespace VellumirTest
