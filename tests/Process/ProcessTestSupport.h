#pragma once
// Helpers the process tests share: where the fixture program lies, starting it directly (not through
// the code under test), scratch folders, and waiting for a fixture tree to report itself.

#include "ScopedResource.h"

#include <windows.h>

#include <string>
#include <vector>

namespace ProcessTest {

// The folder of the running test program, with a trailing backslash.
std::string OwnFolder();
// Full path of ProcessFixture.exe (built next to the test program).
std::string FixturePath();
// "\"<fixture>\" " + arguments.
std::string FixtureCommand(const std::string& arguments);

struct Started {
    Vellumir::UniqueHandle process;  // PROCESS_ALL_ACCESS
    DWORD id = 0;
};
// Starts the fixture with CreateProcessA; fails the current test when it cannot.
Started StartFixture(const std::string& arguments);

class ScratchFolder;
// Starts the fixture as a one-level tree that sleeps a minute, and returns once it has reported
// itself: it is then past its start-up. (Under Wine a console child stopped in the middle of its
// start-up can leave its console host behind, which keeps the prefix's wineserver alive.)
Started StartRunningFixture(const ScratchFolder& dir);

// A fresh, empty folder below the process temp folder, removed with its files on destruction.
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
// Waits (up to 60 s, far beyond what starting takes) until `count` members have reported, opens each
// and returns them ordered from the root down.
std::vector<TreeMember> WaitForTree(const std::string& dir, int count);

// Exit code after the process ended (waits up to `waitMs`), or STILL_ACTIVE.
DWORD ExitCodeAfter(HANDLE process, DWORD waitMs);
bool IsRunning(HANDLE process);
// Terminates whatever of the tree still runs, so a failing test leaves nothing behind.
void StopAll(std::vector<TreeMember>& members);

}  // namespace ProcessTest
