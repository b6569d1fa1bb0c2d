/*
 * Starts a program from the test program's own folder, gathers what it prints through one pipe and
 * waits for its end. RunFixture drains the pipe before it waits, so a child that fills the pipe
 * cannot hang against a parent waiting for its exit. The read loop ends only when no write end is
 * open, so the parent must close its own copy first.
 */
#include "ProcessOutput.h"

#include <vector>

namespace VellumirTest {

namespace {

std::wstring BesideThisProgram(const std::wstring& fileName)
{
    std::vector<wchar_t> path(MAX_PATH * 4);
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring own(path.data(), length);
    const size_t slash = own.find_last_of(L"\\/");
    // The cut keeps the slash, so C:\t\a.exe and f.exe give C:\t\f.exe; without a slash the bare
    // file name is returned.
    return (slash == std::wstring::npos ? std::wstring() : own.substr(0, slash + 1)) + fileName;
}

}  // namespace

ProcessOutput RunFixture(const std::wstring& fileName, const std::wstring& arguments)
{
    ProcessOutput result;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        result.error = "CreatePipe failed: " + std::to_string(::GetLastError());
        return result;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    const std::wstring program = BesideThisProgram(fileName);
    // The quotes keep a path with spaces together as the child's first argument. CreateProcessW
    // may write into this buffer, so it cannot be a constant.
    std::wstring commandLine = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    // Errors share the pipe, so output holds both streams.
    startup.hStdError = writeEnd;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    const BOOL created = ::CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &process);
    ::CloseHandle(writeEnd);
    if (!created) {
        result.error = "CreateProcessW failed: " + std::to_string(::GetLastError());
        ::CloseHandle(readEnd);
        return result;
    }
    result.started = true;

    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) result.output.append(buffer, got);
    ::CloseHandle(readEnd);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &result.exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return result;
}

}  // namespace VellumirTest
