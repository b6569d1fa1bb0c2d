#include "ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ProcessTest {

std::string OwnFolder()
{
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text(path);
    return text.substr(0, text.find_last_of('\\') + 1);
}

std::string FixturePath()
{
    return OwnFolder() + "ProcessFixture.exe";
}

std::string FixtureCommand(const std::string& arguments)
{
    return "\"" + FixturePath() + "\" " + arguments;
}

Started::~Started()
{
    if (process) StopIfRunning(process.Get());
}

Started StartProgram(const std::string& program, const std::string& arguments)
{
    Started started;
    std::string command = "\"" + program + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info)) {
        ADD_FAILURE() << "cannot start: " << command << " error " << ::GetLastError();
        return started;
    }
    ::CloseHandle(info.hThread);
    started.process.Reset(info.hProcess);
    started.id = info.dwProcessId;
    return started;
}

Started StartFixture(const std::string& arguments)
{
    return StartProgram(FixturePath(), arguments);
}

ScratchFolder::ScratchFolder(const std::string& name)
{
    char temp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, temp);
    _path = std::string(temp) + "VellumirProcessTests-" + name + "-" + std::to_string(::GetCurrentProcessId());
    ::CreateDirectoryA(_path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder()
{
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((_path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                ::DeleteFileA((_path + "\\" + found.cFileName).c_str());
        } while (::FindNextFileA(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryA(_path.c_str());
}

namespace {

std::vector<std::pair<int, DWORD>> ReadReports(const std::string& dir)
{
    std::vector<std::pair<int, DWORD>> reports;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((dir + "\\*.pid").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return reports;
    do {
        int level = 0;
        unsigned long id = 0;
        if (std::sscanf(found.cFileName, "%d_%lu.pid", &level, &id) == 2)
            reports.emplace_back(level, static_cast<DWORD>(id));
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return reports;
}

// Bounded: a tree that never reports fails the test with the folder named, instead of holding the run.
std::vector<std::pair<int, DWORD>> WaitForReports(const std::string& dir, int count)
{
    std::vector<std::pair<int, DWORD>> reports;
    const ULONGLONG deadline = ::GetTickCount64() + kTreeReportWaitMs;
    while ((reports = ReadReports(dir)).size() < static_cast<size_t>(count) && ::GetTickCount64() < deadline)
        ::Sleep(50);
    EXPECT_EQ(reports.size(), static_cast<size_t>(count))
        << "fixture tree in " << dir << " did not report within " << kTreeReportWaitMs << " ms";
    return reports;
}

}  // namespace

Started StartRunningFixture(const ScratchFolder& dir)
{
    Started started = StartFixture("tree 1 \"" + dir.Path() + "\" 60000");
    if (started.process) WaitForReports(dir.Path(), 1);
    return started;
}

FixtureTree::~FixtureTree()
{
    StopAll(*this);
}

FixtureTree WaitForTree(const std::string& dir, int count)
{
    std::vector<std::pair<int, DWORD>> reports = WaitForReports(dir, count);
    std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<TreeMember> members;
    for (const auto& report : reports) {
        TreeMember member;
        member.level = report.first;
        member.id = report.second;
        member.process.Reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                                           FALSE, report.second));
        members.push_back(std::move(member));
    }
    return FixtureTree(std::move(members));
}

DWORD ExitCodeAfter(HANDLE process, DWORD waitMs)
{
    ::WaitForSingleObject(process, waitMs);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return 0xFFFFFFFF;
    return code;
}

bool IsRunning(HANDLE process)
{
    return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

void StopIfRunning(HANDLE process)
{
    if (process && IsRunning(process)) {
        ::TerminateProcess(process, 0xDEAD);
        ::WaitForSingleObject(process, 5000);
    }
}

void StopAll(FixtureTree& members)
{
    for (auto& member : members) StopIfRunning(member.process.Get());
}

namespace {

std::vector<PROCESSENTRY32> SnapshotEntries()
{
    std::vector<PROCESSENTRY32> entries;
    Vellumir::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return entries;
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.dwSize = sizeof(entry);
    if (!::Process32First(snapshot.Get(), &entry)) return entries;
    do {
        entries.push_back(entry);
    } while (::Process32Next(snapshot.Get(), &entry));
    return entries;
}

}  // namespace

std::vector<DWORD> IdsInSnapshotOrder(const std::string& exeFileName)
{
    std::vector<DWORD> ids;
    for (const auto& entry : SnapshotEntries())
        if (exeFileName == entry.szExeFile) ids.push_back(entry.th32ProcessID);
    return ids;
}

}  // namespace ProcessTest
