#pragma once
// Runs a fixture program that sits beside the test program and collects what it writes to standard
// output, for behaviour that only shows once a process has ended (exit-time destructors).

#include <windows.h>

#include <string>

namespace VellumirTest {

struct ProcessOutput {
    bool started = false;
    std::string error;  // why it could not be run
    DWORD exitCode = 0;
    std::string output;
};

ProcessOutput RunFixture(const std::wstring& fileName, const std::wstring& arguments = L"");

}  // namespace VellumirTest
