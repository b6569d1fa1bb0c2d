/*
 * Gives process tests their fixtures: it launches programs, collects the processes a launched
 * fixture tree reports, hands out scratch folders and stops what is left over. A fixture announces
 * itself by creating a .pid file in a folder, and the waiting code polls that folder, then opens
 * each reported process by id. Handles live in owning objects whose destructors stop processes
 * still running. A listener registered with GoogleTest runs a watchdog thread beside the tests;
 * waits that announce themselves to it are named in its message when a test overruns its limit.
 */
#include "ProcessTestSupport.h"

#include "ScopedResource.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace ProcessTest {

std::string OwnFolder()
{
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text(path);
    // The cut keeps the trailing backslash, so callers append a file name directly: in
    // "C:\bin\t.exe" the last backslash is at index 6 and seven characters remain. Without a
    // backslash, npos + 1 wraps to 0 and the result is empty.
    return text.substr(0, text.find_last_of('\\') + 1);
}

std::string FixturePath() { return OwnFolder() + "ProcessFixture.exe"; }

std::string FixtureCommand(const std::string& arguments) { return "\"" + FixturePath() + "\" " + arguments; }

Started::~Started()
{
    // The destructor body runs before members are destroyed, so the handle is still open here.
    if (process) StopIfRunning(process.Get());
}

Started StartProgram(const std::string& program, const std::string& arguments)
{
    Started started;
    std::string command = "\"" + program + "\" " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // With no application name given, Windows takes the program from the first token of the
    // command line, which is why the path is quoted: a folder with spaces would otherwise split
    // it. The call wants a writable buffer, hence &command[0] rather than c_str().
    if (!::CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &info)) {
        ADD_FAILURE() << "cannot start: " << command << " error " << ::GetLastError();
        return started;
    }
    ::CloseHandle(info.hThread);
    // From here the returned object owns the process handle. After a failed start it stays empty,
    // which callers test before using it.
    started.process.Reset(info.hProcess);
    started.id = info.dwProcessId;
    return started;
}

Started StartFixture(const std::string& arguments) { return StartProgram(FixturePath(), arguments); }

namespace {

struct FindTraits {  // directory searches: closed with FindClose
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { ::FindClose(h); }
};

// Deletes what lies below a folder, the folder itself left in place.
void RemoveContents(const std::string& path)
{
    WIN32_FIND_DATAA found;
    const Vellumir::ScopedResource<FindTraits> search(::FindFirstFileA((path + "\\*").c_str(), &found));
    if (!search) return;
    do {
        const std::string name = found.cFileName;
        // Following "." would recurse into the same folder without end, and ".." would climb out
        // and delete its neighbours.
        if (name == "." || name == "..") continue;
        const std::string child = path + "\\" + name;
        // Subfolders are emptied first because RemoveDirectory refuses a folder with content.
        // Files lose their attributes before deletion since DeleteFile fails on a read-only file.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            RemoveContents(child);
            ::RemoveDirectoryA(child.c_str());
        } else {
            ::SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileA(child.c_str());
        }
    } while (::FindNextFileA(search.Get(), &found));
}

// A process stopped a moment ago may still be writing its report, or about to: the removal is tried
// again for a few seconds before it gives up.
bool RemoveTree(const std::string& path)
{
    // Fifty attempts with a 100 ms pause after each failure add up to about 5 seconds of sleeping.
    for (int attempt = 0; attempt < 50; ++attempt) {
        RemoveContents(path);
        if (::RemoveDirectoryA(path.c_str())) return true;
        const DWORD error = ::GetLastError();
        // A folder that does not exist counts as removed, so the constructor below can call this
        // before the folder was ever made.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
        ::Sleep(100);
    }
    return false;
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& name)
{
    char temp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, temp);
    // GetTempPath ends its result with a backslash, so no separator is added. The process id keeps
    // test programs running at the same time out of each other's folders.
    _path = std::string(temp) + "VellumirProcessTests-" + name + "-" + std::to_string(::GetCurrentProcessId());
    // Wine hands the same process ids out again in later runs, so an interrupted run may have left a
    // folder of this very name, and a stale report in it would be read as one of this test's.
    if (!RemoveTree(_path)) ADD_FAILURE() << "cannot empty the scratch folder " << _path;
    if (!::CreateDirectoryA(_path.c_str(), nullptr))
        ADD_FAILURE() << "cannot make the scratch folder " << _path << ", error " << ::GetLastError();
}

ScratchFolder::~ScratchFolder()
{
    // Only a warning: a folder that cannot be removed does not fail the test.
    if (!RemoveTree(_path)) std::fprintf(stderr, "warning: the scratch folder %s stays behind\n", _path.c_str());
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
        // The report is the file name itself; the contents are not read. "2_4312.pid" yields level
        // 2 and id 4312, and names without both numbers are skipped.
        if (std::sscanf(found.cFileName, "%d_%lu.pid", &level, &id) == 2)
            reports.emplace_back(level, static_cast<DWORD>(id));
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return reports;
}

// Bounded: a tree that never reports fails the test with the folder named, instead of holding the run.
std::vector<std::pair<int, DWORD>> WaitForReports(const std::string& dir, int count)
{
    Waiting waiting("the fixture tree in " + dir + " to report " + std::to_string(count) + " member(s)");
    std::vector<std::pair<int, DWORD>> reports;
    const ULONGLONG deadline = ::GetTickCount64() + kTreeReportWaitMs;
    // The folder is read before the clock is checked, so at least one read happens even if the
    // deadline has passed. Extra reports also end the loop, but then fail the equality check
    // below.
    while ((reports = ReadReports(dir)).size() < static_cast<size_t>(count) && ::GetTickCount64() < deadline)
        ::Sleep(50);
    // A non-fatal expectation: the caller still receives whatever reports did arrive.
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

FixtureTree::~FixtureTree() { StopAll(*this); }

FixtureTree WaitForTree(const std::string& dir, int count)
{
    std::vector<std::pair<int, DWORD>> reports = WaitForReports(dir, count);
    // Highest level first, so reports of levels 1, 3, 2 come out as 3, 2, 1. StopAll walks the
    // members in this order.
    std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<TreeMember> members;
    for (const auto& report : reports) {
        TreeMember member;
        member.level = report.first;
        member.id = report.second;
        // The rights cover waiting, reading the exit code and terminating. If the process cannot
        // be opened, its member stays in the list with its level and id.
        member.process.Reset(
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, report.second));
        members.push_back(std::move(member));
    }
    return FixtureTree(std::move(members));
}

// The result of the wait is not examined: a process still running after waitMs yields STILL_ACTIVE
// (259), and 0xFFFFFFFF means the code could not be read.
DWORD ExitCodeAfter(HANDLE process, DWORD waitMs)
{
    ::WaitForSingleObject(process, waitMs);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return 0xFFFFFFFF;
    return code;
}

bool IsRunning(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Termination only starts the process's end, so a wait of up to 5 seconds follows to let it
// finish. A null handle is ignored, and the handle stays open for its owner.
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
    // Process32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof(entry);
    if (!::Process32First(snapshot.Get(), &entry)) return entries;
    do {
        entries.push_back(entry);
    } while (::Process32Next(snapshot.Get(), &entry));
    return entries;
}

}  // namespace

// The comparison is case-sensitive and against the bare file name, without a folder.
std::vector<DWORD> IdsInSnapshotOrder(const std::string& exeFileName)
{
    std::vector<DWORD> ids;
    for (const auto& entry : SnapshotEntries())
        if (exeFileName == entry.szExeFile) ids.push_back(entry.th32ProcessID);
    return ids;
}

// ---- The watchdog ----

namespace {

// Under Wine a suspended or forgotten child that inherited this program's standard handles keeps
// ctest reading the output long after the program itself has gone; the watchdog therefore stops
// every process that this program started, directly or below, before it ends the program.
class Watchdog : public testing::EmptyTestEventListener {
public:
    static Watchdog& Instance()
    {
        static Watchdog* watchdog = new Watchdog;  // owned by gtest's listener list once appended
        return *watchdog;
    }

    void PushWaiting(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _waiting.push_back(what);
    }
    void PopWaiting(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Searching from the back removes the newest of several equal texts. A reverse iterator's
        // base() lies one element further on, so stepping once more before converting gives the
        // found element itself. Nothing matches if OnTestEnd has already cleared the list.
        auto found = std::find(_waiting.rbegin(), _waiting.rend(), what);
        if (found != _waiting.rend()) _waiting.erase(std::next(found).base());
    }

    void OnTestProgramStart(const testing::UnitTest&) override
    {
        _thread = std::thread([this] { Run(); });
    }
    void OnTestStart(const testing::TestInfo& test) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _test = std::string(test.test_suite_name()) + "." + test.name();
        _deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallLimitSeconds);
        _armed = true;
        // Wakes the thread so that it leaves its open-ended wait and sleeps until the new
        // deadline.
        _wake.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _armed = false;
        _waiting.clear();
        _wake.notify_all();
    }
    void OnTestProgramEnd(const testing::UnitTest&) override
    {
        {
            // The inner scope releases the lock before the join: Run needs the mutex to wake, see
            // _stopping and return, so joining with it held would deadlock.
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
            _wake.notify_all();
        }
        if (_thread.joinable()) _thread.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stopping) {
            // Between tests the thread sleeps without a limit. After a timeout it checks _armed
            // and the deadline again, because the test may have ended, or another begun with a
            // later deadline, while it was reacquiring the lock.
            if (!_armed) {
                _wake.wait(lock);
            } else if (_wake.wait_until(lock, _deadline) == std::cv_status::timeout && _armed &&
                       std::chrono::steady_clock::now() >= _deadline) {
                Fire();
            }
        }
    }

    // Called with the lock held; never returns.
    void Fire()
    {
        // TerminateProcess skips the C runtime's cleanup, so buffered test output must be flushed
        // by hand or it would be lost.
        std::fflush(stdout);
        std::fprintf(stderr, "\n[watchdog] %s has stalled: still running after %u s.\n", _test.c_str(),
                     kStallLimitSeconds);
        if (_waiting.empty()) std::fprintf(stderr, "[watchdog] it waited on a call of the code under test\n");
        for (const auto& what : _waiting) std::fprintf(stderr, "[watchdog] it waited on %s\n", what.c_str());
        StopDescendants();
        std::fprintf(stderr, "[watchdog] FAILED: %s stalled\n", _test.c_str());
        std::fflush(stderr);
        ::TerminateProcess(::GetCurrentProcess(), 3);
    }

    // Joins the two halves into one comparable number: high 1 and low 5 give 4294967301. A failed
    // query gives 0, which ranks as older than this program, so StopDescendants leaves that
    // process alone.
    static ULONGLONG CreationOf(HANDLE process)
    {
        FILETIME creation{}, exitTime, kernel, user;
        if (!::GetProcessTimes(process, &creation, &exitTime, &kernel, &user)) return 0;
        return (static_cast<ULONGLONG>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    }

    static void StopDescendants()
    {
        const ULONGLONG ownCreation = CreationOf(::GetCurrentProcess());
        std::set<DWORD> parents = {::GetCurrentProcessId()};
        // Passes repeat until one finds nothing new, since a snapshot may list a child before its
        // parent. With own id 100, 300 started by 200 and 200 by 100, listed in that order, the
        // first pass stops 200, the second 300, and the third ends the loop.
        for (bool found = true; found;) {
            found = false;
            for (const auto& entry : SnapshotEntries()) {
                if (!parents.count(entry.th32ParentProcessID) || parents.count(entry.th32ProcessID)) continue;
                Vellumir::UniqueHandle process(::OpenProcess(
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
                // An older process under a reused parent id is not ours.
                if (!process || CreationOf(process.Get()) < ownCreation) continue;
                // Ids of stopped processes stay in the set, so their children are still recognised
                // and no process is handled twice.
                parents.insert(entry.th32ProcessID);
                found = true;
                std::fprintf(stderr, "[watchdog] stopping %s (pid %lu, started by pid %lu)\n", entry.szExeFile,
                             static_cast<unsigned long>(entry.th32ProcessID),
                             static_cast<unsigned long>(entry.th32ParentProcessID));
                ::TerminateProcess(process.Get(), 0xDEAD);
                ::WaitForSingleObject(process.Get(), 2000);
            }
        }
    }

    // Guards the test name, the waiting list, the deadline and both flags, which the test side
    // writes and the watchdog thread reads.
    std::mutex _mutex;
    std::condition_variable _wake;
    std::thread _thread;
    std::string _test;
    std::vector<std::string> _waiting;
    std::chrono::steady_clock::time_point _deadline;
    bool _armed = false;
    bool _stopping = false;
};

// Runs during static initialisation, so the listener is in place without any call from a test or
// main.
const bool g_watchdogInstalled = [] {
    testing::UnitTest::GetInstance()->listeners().Append(&Watchdog::Instance());
    return true;
}();

}  // namespace

// The text is kept as a member because the destructor finds its entry in the watchdog's list by
// equal text.
Waiting::Waiting(std::string what) : _what(std::move(what)) { Watchdog::Instance().PushWaiting(_what); }

Waiting::~Waiting() { Watchdog::Instance().PopWaiting(_what); }

}  // namespace ProcessTest
