#pragma once
// Helpers the process tests share: where the fixture program lies, starting it directly (not through
// the code under test), scratch folders, waiting for a fixture tree to report itself, owners that stop
// what a test started on every way out of it, and a watchdog that fails a stalled test within a minute.

#include "ScopedResource.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ProcessTest {

// The folder of the running test program, with a trailing backslash.
std::string OwnFolder();
// Full path of ProcessFixture.exe (built next to the test program).
std::string FixturePath();
// "\"<fixture>\" " + arguments.
std::string FixtureCommand(const std::string& arguments);

// A process the test started itself. The destructor stops it when it still runs, so an ASSERT that
// returns early leaves nothing behind.
struct Started {
    Vellumir::UniqueHandle process;  // PROCESS_ALL_ACCESS
    DWORD id = 0;

    Started() = default;
    Started(Started&&) noexcept = default;
    Started& operator=(Started&&) = delete;
    ~Started();
};
// Starts "\"<program>\" <arguments>" with CreateProcessA; fails the current test when it cannot.
Started StartProgram(const std::string& program, const std::string& arguments);
// The same with the fixture program.
Started StartFixture(const std::string& arguments);

class ScratchFolder;
// Starts the fixture as a one-level tree that sleeps a minute, and returns once it has reported
// itself: it is then past its start-up. (Under Wine a console child stopped in the middle of its
// start-up can leave its console host behind, which keeps the prefix's wineserver alive.)
Started StartRunningFixture(const ScratchFolder& dir);

// A folder below the process temp folder, named after `name` and this program's process id. It is
// emptied when made, since an earlier run under the same id may have left it, and removed with
// everything in it on destruction.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return _path; }

private:
    std::string _path;
};

// One process of a fixture tree, from its DIR\<level>_<pid>.pid report.
struct TreeMember {
    int level = 0;  // the root of a tree of N levels reports N, its deepest descendant 1
    DWORD id = 0;
    Vellumir::UniqueHandle process;  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE
};

// The reported members of a fixture tree, ordered from the root down. Whatever of it still runs is
// stopped when the owner goes, also when a failing ASSERT leaves the test early.
class FixtureTree {
public:
    FixtureTree() = default;
    explicit FixtureTree(std::vector<TreeMember> members) : _members(std::move(members)) {}
    FixtureTree(FixtureTree&&) noexcept = default;
    FixtureTree& operator=(FixtureTree&&) = delete;
    ~FixtureTree();

    std::size_t size() const { return _members.size(); }
    bool empty() const { return _members.empty(); }
    TreeMember& operator[](std::size_t i) { return _members[i]; }
    std::vector<TreeMember>::iterator begin() { return _members.begin(); }
    std::vector<TreeMember>::iterator end() { return _members.end(); }

private:
    std::vector<TreeMember> _members;
};

// How long the helpers wait for a fixture tree to report: far beyond what starting takes, and well
// inside the watchdog's limit, so the helper's own message names what did not come.
constexpr DWORD kTreeReportWaitMs = 30000;
// Waits until `count` members have reported, opens each and returns them ordered from the root down.
FixtureTree WaitForTree(const std::string& dir, int count);

// Exit code after the process ended (waits up to `waitMs`), or STILL_ACTIVE.
DWORD ExitCodeAfter(HANDLE process, DWORD waitMs);
bool IsRunning(HANDLE process);
// Terminates whatever of the tree still runs, so a failing test leaves nothing behind.
void StopAll(FixtureTree& members);
// Terminates the process if it still runs and waits a little for it.
void StopIfRunning(HANDLE process);

// Ids of the processes with exactly this executable file name, in the order of a Tool Help snapshot
// that the test takes itself.
std::vector<DWORD> IdsInSnapshotOrder(const std::string& exeFileName);

// Names what the test is waiting on while it lives; a stall report of the watchdog lists it.
class Waiting {
public:
    explicit Waiting(std::string what);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    std::string _what;
};

// A test of this program that runs longer than this has stalled: the watchdog then writes what the
// test waited on, stops the processes that the program started, and ends the program with a failure.
constexpr unsigned kStallLimitSeconds = 50;

}  // namespace ProcessTest
