#include "SecurityFixtures.h"

#include "Utilities/String/UtilString.h"

#include <gtest/gtest.h>

#include <shellapi.h>
#include <shlobj.h>

namespace SecurityFixtures {

// Expects an absolute path: "/b/x" becomes "Z:\b\x", while "b/x" would give "Z:b\x", which depends
// on the current folder of drive Z.
std::wstring FromUnixPath(const std::string& unixPath)
{
    std::wstring path = L"Z:" + FromUtf8(unixPath);
    for (auto& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

std::wstring FixturesDir() { return FromUnixPath(VELLUMIR_SECURITY_FIXTURES) + L"\\"; }

std::wstring Signed(const std::wstring& fileName) { return FixturesDir() + L"signed\\" + fileName; }

std::string Utf8(const std::wstring& text) { return UtilString::WstrToStr(text, CP_UTF8); }

std::wstring FromUtf8(const std::string& text) { return UtilString::StrToWstr(text, CP_UTF8); }

std::wstring InstallFolder() { return L"C:\\Program Files (x86)\\Quillfen\\Tovrelin\\"; }

std::wstring AdmittedHostPath() { return InstallFolder() + L"Applications\\Brunevo\\Brunevo.exe"; }

std::wstring HostServicePath() { return InstallFolder() + L"TovrelinService.exe"; }

std::wstring LookAlikeInstallFolder()
{
    std::wstring folder = InstallFolder();
    const size_t at = folder.find(L"Program Files (x86)");
    EXPECT_NE(at, std::wstring::npos) << Utf8(folder);
    if (at != std::wstring::npos) folder[at] = L'\uFF30';
    return folder;
}

std::wstring LookAlikeHostPath() { return LookAlikeInstallFolder() + L"Applications\\Brunevo\\Brunevo.exe"; }

void RemoveLookAlikeTree()
{
    const std::wstring folder = LookAlikeInstallFolder();
    const std::wstring root = folder.substr(0, folder.find(L'\\', 3));
    SHFILEOPSTRUCTW operation{};
    const std::wstring from = root + L'\0';
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_NO_UI;
    SHFileOperationW(&operation);
}

bool Place(const std::wstring& from, const std::wstring& to)
{
    const std::wstring folder = to.substr(0, to.find_last_of(L'\\'));
    const int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    // An existing folder counts as success, so several files can be placed in one folder.
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
        ADD_FAILURE() << "cannot make folder " << Utf8(folder) << ": " << made;
        return false;
    }
    // FALSE lets the copy replace a file left at the target by an earlier run.
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
        ADD_FAILURE() << "cannot copy " << Utf8(from) << " to " << Utf8(to) << ": " << GetLastError();
        return false;
    }
    return true;
}

// The result is ignored, so removing a file that does not exist is no failure; WaitingChild relies
// on this.
void Remove(const std::wstring& path) { DeleteFileW(path.c_str()); }

bool AnsiCodePageIs1252()
{
    if (GetACP() == 1252) return true;
    ADD_FAILURE() << "the ANSI code page is " << GetACP() << ", not 1252: run the program with LC_ALL=C.UTF-8 "
                  << "(Wine takes the code page from LC_ALL, LC_CTYPE or LANG)";
    return false;
}

TwoReadings EncodedPath()
{
    const std::string folder = "C:\\Vellumir Tests\\Enc\\";
    return {folder + "\xC3\xA9.exe", FromUtf8(folder) + L"\u00e9.exe", FromUtf8(folder) + L"\u00c3\u00a9.exe"};
}

WaitingChild::WaitingChild(const std::wstring& program, SECURITY_ATTRIBUTES* processSecurity,
                           const std::wstring& waiter)
{
    const std::wstring folder = program.substr(0, program.find_last_of(L'\\') + 1);
    marker_ = folder + L"cmdline.txt";
    Remove(marker_);

    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    if (!CreatePipe(&readEnd, &input_, &inherit, 0)) {
        ADD_FAILURE() << "cannot make a pipe: " << GetLastError();
        input_ = nullptr;
        return;
    }
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = readEnd;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The waiter writes its marker in its working folder, which it takes from the launcher.
    std::wstring line = L"\"" + program + L"\" " + (waiter.empty() ? L"" : L"\"" + waiter + L"\" ") + L"--wait";
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(nullptr, &line[0], processSecurity, nullptr, TRUE, 0, nullptr, folder.c_str(),
                                        &startup, &process) != FALSE;
    const DWORD error = GetLastError();
    CloseHandle(readEnd);
    if (!started) {
        ADD_FAILURE() << "cannot start " << Utf8(program) << ": " << error;
        return;
    }
    CloseHandle(process.hThread);
    process_ = process.hProcess;
    id_ = process.dwProcessId;
    // Its module list exists once it has written its command line.
    for (int i = 0; i < 400 && GetFileAttributesW(marker_.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    if (GetFileAttributesW(marker_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ADD_FAILURE() << Utf8(program) << " did not write " << Utf8(marker_) << " within 20 s";
    }
}

WaitingChild::~WaitingChild()
{
    // Closed before the wait, since end of input is what lets the child finish.
    if (input_ != nullptr) CloseHandle(input_);
    if (process_ != nullptr) {
        if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the waiting child " << id_ << " did not end; stopping it";
            TerminateProcess(process_, 1);
        }
        CloseHandle(process_);
    }
    Remove(marker_);
}

// A hit counts only at the start or after a blank or newline: for key "pid" in "ppid=7 pid=42",
// the hit at 1 follows 'p' and is skipped, and the one at 7 gives "42". A value ends at the first
// blank or line end.
std::string Field(const std::string& output, const std::string& key)
{
    const std::string marker = key + "=";
    size_t at = output.find(marker);
    while (at != std::string::npos && at > 0 && output[at - 1] != ' ' && output[at - 1] != '\n') {
        at = output.find(marker, at + 1);
    }
    if (at == std::string::npos) return {};
    const size_t start = at + marker.size();
    const size_t end = output.find_first_of(" \r\n", start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace SecurityFixtures
