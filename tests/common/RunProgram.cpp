#include "RunProgram.h"

#include "ScopedResource.h"

#include <cstdio>
#include <vector>

namespace VellumirTest {

namespace {

std::string Utf8(const std::wstring& text)
{
    if (text.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

}  // namespace

RunResult RunProgram(const std::wstring& commandLine, DWORD timeoutMs)
{
    RunResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    Vellumir::UniqueHandle readEnd;
    Vellumir::UniqueHandle writeEnd;
    if (!::CreatePipe(readEnd.Put(), writeEnd.Put(), &inherit, 0)) {
        result.startError = ::GetLastError();
        return result;
    }
    ::SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd.Get();
    startup.hStdError = writeEnd.Get();
    PROCESS_INFORMATION process{};
    // Once in a CI run, Wine refused to start a program that it started a moment before and after;
    // a second try tells such a hiccup from a program that cannot start, and says so.
    for (int attempt = 0; attempt < 2 && !result.started; ++attempt) {
        if (attempt > 0) {
            std::fprintf(stderr, "CreateProcessW failed with error %lu; trying once more: %s\n", result.startError,
                         Utf8(commandLine).c_str());
            ::Sleep(500);
        }
        std::wstring line = commandLine;
        result.started = ::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                          &process) != FALSE;
        if (!result.started) result.startError = ::GetLastError();
    }
    // Only the child may hold the write end, or the reading below never sees the end of its output.
    writeEnd.Reset();
    if (!result.started) return result;

    const Vellumir::UniqueHandle processHandle(process.hProcess);
    const Vellumir::UniqueHandle threadHandle(process.hThread);
    result.processId = process.dwProcessId;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd.Get(), chunk, sizeof(chunk), &got, nullptr) && got > 0) result.output.append(chunk, got);
    ::WaitForSingleObject(processHandle.Get(), timeoutMs);
    ::GetExitCodeProcess(processHandle.Get(), &result.exitCode);
    return result;
}

std::wstring BesideThisProgram(const std::wstring& fileName)
{
    std::vector<wchar_t> path(MAX_PATH * 4);
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring own(path.data(), length);
    const size_t slash = own.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : own.substr(0, slash + 1)) + fileName;
}

}  // namespace VellumirTest
