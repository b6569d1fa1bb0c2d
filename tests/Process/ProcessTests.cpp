// Process identity, termination, privileges and launch, driven with the ProcessFixture program.

#include "Utilities/Environment/Environment.h"
#include "Utilities/Process/UtilProcess.h"

#include "LogCapture.h"
#include "ProcessTestSupport.h"
#include "ScopedResource.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <fstream>
#include <map>

using ProcessTest::StartFixture;
using Vellumir::UniqueHandle;
using VellumirTest::IndexOf;
using VellumirTest::LogCapture;

namespace {

// Gives the full path of the running program, because a null module handle stands for the
// executable. The identity tests use it both as the expected image path and as a name that
// GetProcessId must not accept. The buffer starts zeroed, so a failed call gives an empty string.
std::string OwnImagePath()
{
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

// Every process of a Tool Help snapshot that the test takes itself, id to executable file name.
std::map<DWORD, std::string> SnapshotNames()
{
    // A snapshot that cannot be taken or read gives an empty map, which the map test catches
    // through its minimum of two stable processes.
    std::map<DWORD, std::string> names;
    Vellumir::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return names;
    PROCESSENTRY32 entry = {};
    // Process32First fails unless the structure carries its own size.
    entry.dwSize = sizeof(entry);
    if (!::Process32First(snapshot.Get(), &entry)) return names;
    // Process32First has already filled in the first entry, so the entry is stored before the next
    // one is fetched; a plain while loop would lose it.
    do {
        names[entry.th32ProcessID] = entry.szExeFile;
    } while (::Process32Next(snapshot.Get(), &entry));
    return names;
}

}  // namespace

// ---- Identity and enumeration ----

TEST(Identity, ParentOfAStartedChildIsThisProcessInBothForms)
{
    LogCapture log;
    // Declared before the child so that it is destroyed after it: the child is stopped first, then
    // its folder is removed. The other tests keep the same order.
    ProcessTest::ScratchFolder dir("running1");
    ProcessTest::Started child = ProcessTest::StartRunningFixture(dir);
    ASSERT_TRUE(child.process);
    EXPECT_EQ(UtilProcess::GetParentPid(child.id), ::GetCurrentProcessId());
    EXPECT_EQ(UtilProcess::GetParentProcessPidById(child.id), ::GetCurrentProcessId());
    ::TerminateProcess(child.process.Get(), 0);
    // Both lookups must answer without writing a record, which is why the capture starts before
    // the child does.
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Identity, OwnIdGivesTheProcessThatStartedTheCaller)
{
    // Asked from inside a child of this program: this program itself is started from outside Wine's
    // process list, so its own parent id is 0 and would show nothing.
    ProcessTest::ScratchFolder dir("ownparent");
    const std::string report = dir.Path() + "\\parent.txt";
    ProcessTest::Started child = StartFixture("parent \"" + report + "\"");
    ASSERT_TRUE(child.process);
    // Waiting for the exit ensures that the report is complete before it is read. A child that
    // hangs fails here too, since STILL_ACTIVE is not 0.
    ASSERT_EQ(ProcessTest::ExitCodeAfter(child.process.Get(), 20000), 0u);
    std::ifstream in(report);
    DWORD quiet = 0, logging = 0;
    // The extraction fails when the file is missing or holds fewer than two numbers. The order
    // counts: the fixture has to write the GetParentPid result first.
    ASSERT_TRUE(in >> quiet >> logging) << report;
    EXPECT_EQ(quiet, ::GetCurrentProcessId()) << "UtilProcess::GetParentPid";
    EXPECT_EQ(logging, ::GetCurrentProcessId()) << "UtilProcess::GetParentProcessPidById";
}

TEST(Identity, ParentThatHasEndedIsStillNamed)
{
    ProcessTest::ScratchFolder dir("endedparent");
    ProcessTest::Started root = StartFixture("tree 2 \"" + dir.Path() + "\" 30000");
    // Both levels must have reported before the root is stopped, or the root could end before it
    // has started its child.
    auto members = ProcessTest::WaitForTree(dir.Path(), 2);
    ASSERT_EQ(members.size(), 2u);
    ::TerminateProcess(root.process.Get(), 0);
    // TerminateProcess may return before the process has ended, so the test waits for the end
    // itself. The handle in `root` stays open, which keeps the id from being given to a new
    // process before the comparison below.
    ASSERT_EQ(::WaitForSingleObject(root.process.Get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // The second member is the child, as the list runs from the root (level 2) down to level 1.
    EXPECT_EQ(UtilProcess::GetParentPid(members[1].id), root.id);
    ProcessTest::StopAll(members);
}

TEST(Identity, UnknownIdsGiveZeroWithoutRecord)
{
    LogCapture log;
    // Two ids with no parent to name: 0, and one far above the ids in normal use. Both functions
    // answer 0 for them, and even the logging form stays silent.
    for (DWORD id : {0u, 0xFFFFFFF0u}) {
        EXPECT_EQ(UtilProcess::GetParentPid(id), 0u) << id;
        EXPECT_EQ(UtilProcess::GetParentProcessPidById(id), 0u) << id;
    }
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Identity, ProcessIdByExactFileNameOnly)
{
    LogCapture log;
    // The one accepted spelling. The lines after it change one thing at a time (case, a folder in
    // front, a leading blank, no extension, an empty name), and each change must turn the answer
    // into 0.
    EXPECT_EQ(UtilProcess::GetProcessId("ProcessTests.exe"), ::GetCurrentProcessId());
    EXPECT_EQ(UtilProcess::GetProcessId("processtests.exe"), 0u);
    EXPECT_EQ(UtilProcess::GetProcessId("PROCESSTESTS.EXE"), 0u);
    EXPECT_EQ(UtilProcess::GetProcessId(OwnImagePath()), 0u);
    EXPECT_EQ(UtilProcess::GetProcessId(" ProcessTests.exe"), 0u);
    EXPECT_EQ(UtilProcess::GetProcessId("ProcessTests"), 0u);
    EXPECT_EQ(UtilProcess::GetProcessId(""), 0u);
    EXPECT_EQ(UtilProcess::GetProcessId("VellumirNoSuchProgram.exe"), 0u);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Identity, ImagePathOfOwnAndOtherProcesses)
{
    LogCapture log;
    // Here id 0 stands for the calling process, whereas the parent lookups answer 0 for it.
    EXPECT_EQ(UtilProcess::GetProcessImagePath(0), OwnImagePath());
    EXPECT_EQ(UtilProcess::GetProcessImagePath(::GetCurrentProcessId()), OwnImagePath());
    ProcessTest::ScratchFolder dir("running2");
    ProcessTest::Started child = ProcessTest::StartRunningFixture(dir);
    ASSERT_TRUE(child.process);
    EXPECT_EQ(UtilProcess::GetProcessImagePath(child.id), ProcessTest::FixturePath());
    ::TerminateProcess(child.process.Get(), 0);
    ::WaitForSingleObject(child.process.Get(), 10000);
    // An id that cannot be resolved gives an empty path and, as the last check shows, no record.
    EXPECT_EQ(UtilProcess::GetProcessImagePath(0xFFFFFFF0u), "");
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Identity, RunningProcessMapHoldsEveryProcessOfTheSnapshot)
{
    LogCapture log;
    ProcessTest::ScratchFolder dir("running3");
    ProcessTest::Started child = ProcessTest::StartRunningFixture(dir);
    ASSERT_TRUE(child.process);
    // Other test programs share the prefix, so processes come and go: the map is held against two
    // snapshots of the test's own, one taken on each side of it.
    const std::map<DWORD, std::string> before = SnapshotNames();
    const std::map<int, std::string> processes = UtilProcess::GetRunningProcessMap();
    const std::map<DWORD, std::string> after = SnapshotNames();
    ::TerminateProcess(child.process.Get(), 0);
    // at() throws when the id is missing, which ends the test as failed. The cast is needed
    // because the map is keyed by int while Windows ids are DWORD.
    EXPECT_EQ(processes.at(static_cast<int>(::GetCurrentProcessId())), "ProcessTests.exe");
    EXPECT_EQ(processes.at(static_cast<int>(child.id)), "ProcessFixture.exe");
    size_t stable = 0;
    // Processes seen under the same id and name on both sides are expected in the map. One that
    // ended in between, or whose id now carries another name, is skipped because it may rightly be
    // absent.
    for (const auto& [id, name] : before) {
        const auto later = after.find(id);
        if (later == after.end() || later->second != name) continue;
        ++stable;
        const auto listed = processes.find(static_cast<int>(id));
        EXPECT_TRUE(listed != processes.end() && listed->second == name) << "process " << id << " " << name;
    }
    // This program and the child live through both snapshots, so fewer than two means that a
    // snapshot failed and the loop checked next to nothing.
    EXPECT_GE(stable, 2u);
    // The opposite direction: the map must not invent entries. Being in one of the two snapshots
    // is enough, since a process may start or end around the call.
    for (const auto& [id, name] : processes)
        EXPECT_TRUE(before.count(static_cast<DWORD>(id)) || after.count(static_cast<DWORD>(id)))
            << "process " << id << " " << name << " is in neither snapshot";
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

// ---- The test helpers' scratch folders ----

TEST(ScratchFolders, AFolderAnEarlierRunLeftUnderTheSameIdIsEmptiedThenRemoved)
{
    std::string path;
    {
        // Made just to learn the path. Its destructor removes the folder at the end of the block,
        // and without that the CreateDirectoryA below would fail on an existing folder.
        const ProcessTest::ScratchFolder first("leftover");
        path = first.Path();
    }
    // What a run interrupted under this process id leaves: its folder, a report of a tree member
    // long gone and a folder below it.
    ASSERT_TRUE(::CreateDirectoryA(path.c_str(), nullptr)) << path;
    ASSERT_TRUE(::CreateDirectoryA((path + "\\below").c_str(), nullptr));
    // The name has the form of a real report, level 1 and process 4000. If it survived,
    // WaitForTree could take it for the single member it waits for.
    std::ofstream(path + "\\1_4000.pid").close();
    std::ofstream(path + "\\below\\1_4004.pid").close();
    {
        // The same name in the same process gives the same path, so this constructor meets the
        // leftovers and has to empty the folder, including the one below it.
        ProcessTest::ScratchFolder dir("leftover");
        ASSERT_EQ(dir.Path(), path);
        ProcessTest::Started child = ProcessTest::StartRunningFixture(dir);
        ASSERT_TRUE(child.process);
        auto members = ProcessTest::WaitForTree(dir.Path(), 1);
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].id, child.id) << "a stale report was read as the tree's";
        EXPECT_EQ(::GetFileAttributesA((path + "\\below").c_str()), INVALID_FILE_ATTRIBUTES);
    }
    // Checked after the block, when the members and the child have been stopped and the folder's
    // destructor has run.
    EXPECT_EQ(::GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << path << " stays behind";
}

// ---- Termination ----

namespace {

// Reads when a process was created, the value by which KillProcessByParentPID tells true children
// from reused ids. It uses EXPECT because an ASSERT cannot return from a function with a result;
// on failure the test is marked failed and a zero time comes back.
FILETIME CreationTime(HANDLE process)
{
    FILETIME creation{}, exitTime, kernel, user;
    EXPECT_TRUE(::GetProcessTimes(process, &creation, &exitTime, &kernel, &user)) << ::GetLastError();
    return creation;
}

// Builds the fixture's arguments, for instance tree 3 "DIR" 60000 for three levels. The quotes
// keep a folder with blanks in one argument. The default sleep of 60 seconds outlasts the
// 50-second stall limit, so a member found ended was stopped rather than finished by itself.
std::string TreeCommand(const ProcessTest::ScratchFolder& dir, int levels, int sleepMs = 60000)
{
    return "tree " + std::to_string(levels) + " \"" + dir.Path() + "\" " + std::to_string(sleepMs);
}

// The record texts are built in one place because the tests read the order of terminations from
// the order of these records.
std::string TerminateChildRecord(DWORD id)
{
    return "KillProcessByParentPID: terminate child process id: " + std::to_string(id);
}

// Parent 100 and child 104 give "match! ParentProcessID: 100, ChildProcessID:104", with no blank
// after the second colon, as in the log. The process name is fixed, so this fits trees started
// from ProcessFixture.exe and not renamed copies.
std::string MatchRecord(DWORD parent, DWORD child)
{
    return "KillProcessByParentPID: match! ParentProcessID: " + std::to_string(parent) +
           ", ChildProcessID:" + std::to_string(child) + ", Process Name: ProcessFixture.exe";
}

}  // namespace

TEST(Termination, ThreeLevelTreeByHandleEndsEveryLevelWithTheCode)
{
    ProcessTest::ScratchFolder dir("tree3");
    ProcessTest::Started root = StartFixture(TreeCommand(dir, 3));
    auto members = ProcessTest::WaitForTree(dir.Path(), 3);
    ASSERT_EQ(members.size(), 3u);
    // Confirms that the list starts with the process started here, on which the index-based checks
    // below rely.
    ASSERT_EQ(members[0].id, root.id);

    LogCapture log;
    EXPECT_TRUE(UtilProcess::KillProcessTreeByHandle(root.process.Get(), 1460));
    // These handles were opened by WaitForTree while the tree was running, so the exit codes can
    // still be read after the processes have ended. The code given for the root must arrive at
    // each level.
    for (auto& member : members)
        EXPECT_EQ(ProcessTest::ExitCodeAfter(member.process.Get(), 10000), 1460u) << "level " << member.level;
    // Waiting on a closed handle gives WAIT_FAILED, so a zero-length wait shows whether the
    // function left the caller's handle open.
    EXPECT_NE(::WaitForSingleObject(root.process.Get(), 0), WAIT_FAILED) << "the caller's handle stays open";

    // Depth-first: each level is terminated before its own children are looked for.
    const auto records = log.Records();
    const int matchChild = IndexOf(records, MatchRecord(members[0].id, members[1].id));
    const int killChild = IndexOf(records, TerminateChildRecord(members[1].id));
    const int matchGrandchild = IndexOf(records, MatchRecord(members[1].id, members[2].id));
    const int killGrandchild = IndexOf(records, TerminateChildRecord(members[2].id));
    // IndexOf gives -1 for a missing record. Testing the first index against 0 is enough, because
    // each later one must be greater than the one before it and so cannot be -1.
    EXPECT_TRUE(matchChild >= 0 && matchChild < killChild && killChild < matchGrandchild &&
                matchGrandchild < killGrandchild)
        << VellumirTest::Describe(records);
    // Stopping the root adds no record of its own: what is logged comes from the walk over the
    // children, at info level.
    for (const auto& record : records) {
        EXPECT_EQ(record.level, spdlog::level::info) << record.message;
        EXPECT_EQ(record.function, "UtilProcess::KillProcessByParentPID") << record.message;
    }
    ProcessTest::StopAll(members);
}

TEST(Termination, TreeByIdStopsTheTreeAndUnknownIdIsOneRecord)
{
    ProcessTest::ScratchFolder dir("treebyid");
    ProcessTest::Started root = StartFixture(TreeCommand(dir, 2));
    auto members = ProcessTest::WaitForTree(dir.Path(), 2);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_TRUE(UtilProcess::KillProcessTreeByID(root.id, 7));
    for (auto& member : members) EXPECT_EQ(ProcessTest::ExitCodeAfter(member.process.Get(), 10000), 7u);

    const DWORD unknown = 0xFFFFFFF0u;
    ::OpenProcess(SYNCHRONIZE, FALSE, unknown);
    // The test makes the failing call itself and takes the error from it, so the expected text
    // does not depend on the platform's number. The error is read at once, before another call can
    // replace it.
    const DWORD expectedError = ::GetLastError();
    // Started after the tree was stopped, so that the records of that walk do not count towards
    // the single one expected.
    LogCapture log;
    EXPECT_FALSE(UtilProcess::KillProcessTreeByID(unknown, 7));
    ASSERT_EQ(log.Records().size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::err, "UtilProcess::KillProcessTreeByID",
                        "OpenProcess failed (" + std::to_string(expectedError) + ")"))
        << VellumirTest::Describe(log.Records());
    ProcessTest::StopAll(members);
}

TEST(Termination, NonRecursiveWalkStopsDirectChildrenOnly)
{
    ProcessTest::ScratchFolder dir("direct");
    ProcessTest::Started root = StartFixture(TreeCommand(dir, 3));
    auto members = ProcessTest::WaitForTree(dir.Path(), 3);
    ASSERT_EQ(members.size(), 3u);
    // The walk compares this time with each child's creation time. Passing the root's real time
    // makes its child count as genuine.
    const FILETIME rootCreation = CreationTime(root.process.Get());

    LogCapture log;
    UtilProcess::KillProcessByParentPID(root.id, &rootCreation, false, 1460);
    EXPECT_EQ(ProcessTest::ExitCodeAfter(members[1].process.Get(), 10000), 1460u);
    EXPECT_TRUE(ProcessTest::IsRunning(members[0].process.Get())) << "the parent itself is not stopped";
    EXPECT_TRUE(ProcessTest::IsRunning(members[2].process.Get())) << "grandchildren are not searched";
    // The missing match record shows that the second level was not searched at all, rather than
    // found and spared.
    EXPECT_EQ(IndexOf(log.Records(), MatchRecord(members[1].id, members[2].id)), -1);
    ProcessTest::StopAll(members);
}

TEST(Termination, ChildOlderThanItsRecordedParentIsLeftAlone)
{
    // A parent whose creation time is later than its children's: the ids were reused, so the
    // processes recorded under that parent id belong to someone else.
    ProcessTest::ScratchFolder dir("reuse");
    ProcessTest::Started root = StartFixture(TreeCommand(dir, 3));
    auto members = ProcessTest::WaitForTree(dir.Path(), 3);
    ASSERT_EQ(members.size(), 3u);
    FILETIME later = CreationTime(members[1].process.Get());
    // A FILETIME counts steps of 100 nanoseconds in two 32-bit halves, so one second is 10,000,000
    // steps. Adding through the 64-bit view carries into the high half: a low half of 0xFFFFFFF0
    // becomes 0x00989670 and the high half grows by one.
    ULARGE_INTEGER value{};
    value.LowPart = later.dwLowDateTime;
    value.HighPart = later.dwHighDateTime;
    value.QuadPart += 10000000ULL;  // one second after the child
    later.dwLowDateTime = value.LowPart;
    later.dwHighDateTime = value.HighPart;

    LogCapture log;
    UtilProcess::KillProcessByParentPID(root.id, &later, true, 1460);
    // Although the walk is recursive, the whole tree must survive: ignoring the child also cuts
    // off the branch below it.
    for (auto& member : members) EXPECT_TRUE(ProcessTest::IsRunning(member.process.Get())) << member.level;
    EXPECT_TRUE(log.Has(spdlog::level::info, "UtilProcess::KillProcessByParentPID",
                        "It seems PID reuse occurred. Ignore killing the child. Process id: " +
                            std::to_string(members[1].id) + ", Process name: ProcessFixture.exe"))
        << VellumirTest::Describe(log.Records());
    EXPECT_EQ(IndexOf(log.Records(), TerminateChildRecord(members[1].id)), -1);
    EXPECT_EQ(IndexOf(log.Records(), MatchRecord(members[1].id, members[2].id)), -1)
        << "the ignored child's own children are not searched";
    ProcessTest::StopAll(members);
}

TEST(Termination, ChildCreatedAtTheParentsInstantIsATrueChild)
{
    ProcessTest::ScratchFolder dir("sameinstant");
    ProcessTest::Started root = StartFixture(TreeCommand(dir, 2));
    auto members = ProcessTest::WaitForTree(dir.Path(), 2);
    ASSERT_EQ(members.size(), 2u);
    // The child's own time is passed as the parent's, which makes the two equal. The age test must
    // therefore reject just children that are strictly older; creation times are coarse enough for
    // a parent and its child to share one.
    const FILETIME childCreation = CreationTime(members[1].process.Get());
    UtilProcess::KillProcessByParentPID(root.id, &childCreation, false, 5);
    EXPECT_EQ(ProcessTest::ExitCodeAfter(members[1].process.Get(), 10000), 5u);
    ProcessTest::StopAll(members);
}

TEST(Termination, KillAndWaitAnswersWhetherTheTerminationWasAccepted)
{
    ProcessTest::ScratchFolder dir("running4");
    ProcessTest::Started child = ProcessTest::StartRunningFixture(dir);
    ASSERT_TRUE(child.process);
    {
        // Without terminate access the termination is refused (Wine checks handle rights).
        UniqueHandle waitOnly(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, child.id));
        ASSERT_TRUE(waitOnly);
        LogCapture log;
        EXPECT_FALSE(UtilProcess::KillProcessAndWait(waitOnly.Get(), 0, 3));
        // Error 5 is ERROR_ACCESS_DENIED, the result of a handle without PROCESS_TERMINATE.
        EXPECT_TRUE(log.Has(spdlog::level::err, "UtilProcess::KillProcessAndWait", "TerminateProcess failed (5)"))
            << VellumirTest::Describe(log.Records());
        EXPECT_TRUE(ProcessTest::IsRunning(child.process.Get()));
    }
    // A new capture, so the record of the refused attempt above is not counted here.
    LogCapture log;
    // A zero time-out: accepted whether or not the process has ended by the return, and no record.
    EXPECT_TRUE(UtilProcess::KillProcessAndWait(child.process.Get(), 0, 3));
    // With a zero time-out the call may return before the process has ended, so the end and the
    // code 3 are confirmed by a separate wait.
    EXPECT_EQ(ProcessTest::ExitCodeAfter(child.process.Get(), 10000), 3u);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Termination, TreeByHandleFailures)
{
    ProcessTest::ScratchFolder dir("treefail");
    ProcessTest::Started root = StartFixture(TreeCommand(dir, 2));
    auto members = ProcessTest::WaitForTree(dir.Path(), 2);
    ASSERT_EQ(members.size(), 2u);
    {
        // Times cannot be read: nothing is terminated.
        UniqueHandle noQuery(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, root.id));
        ASSERT_TRUE(noQuery);
        FILETIME a, b, c, d;
        ::GetProcessTimes(noQuery.Get(), &a, &b, &c, &d);
        // The query above is made for its error code alone; the four times are not used.
        const DWORD expectedError = ::GetLastError();
        LogCapture log;
        EXPECT_FALSE(UtilProcess::KillProcessTreeByHandle(noQuery.Get(), 9));
        EXPECT_TRUE(log.Has(spdlog::level::err, "UtilProcess::KillProcessTreeByHandle",
                            "GetProcessTimes failed (" + std::to_string(expectedError) + ")"))
            << VellumirTest::Describe(log.Records());
        for (auto& member : members) EXPECT_TRUE(ProcessTest::IsRunning(member.process.Get()));
    }
    {
        // The root's termination is refused: false, but its descendants are still stopped.
        UniqueHandle noTerminate(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, root.id));
        ASSERT_TRUE(noTerminate);
        LogCapture log;
        EXPECT_FALSE(UtilProcess::KillProcessTreeByHandle(noTerminate.Get(), 9));
        EXPECT_TRUE(log.Has(spdlog::level::err, "UtilProcess::KillProcessAndWait", "TerminateProcess failed (5)"))
            << VellumirTest::Describe(log.Records());
        EXPECT_TRUE(ProcessTest::IsRunning(members[0].process.Get()));
        EXPECT_EQ(ProcessTest::ExitCodeAfter(members[1].process.Get(), 10000), 9u);
    }
    ProcessTest::StopAll(members);
}

TEST(Termination, TerminateByPidReportsTheErrorCode)
{
    ProcessTest::ScratchFolder dir("running5");
    ProcessTest::Started child = ProcessTest::StartRunningFixture(dir);
    ASSERT_TRUE(child.process);
    // A non-zero start value, so that the 0 expected after success proves the function wrote to
    // it.
    DWORD error = 12345;
    {
        LogCapture log;
        EXPECT_TRUE(UtilProcess::TerminateProcessByPID(child.id, &error, 4));
        EXPECT_EQ(error, 0u);
        EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
        EXPECT_EQ(ProcessTest::ExitCodeAfter(child.process.Get(), 10000), 4u);
    }
    LogCapture log;
    EXPECT_FALSE(UtilProcess::TerminateProcessByPID(0xFFFFFFF0u, &error, 4));
    // The code handed back must be a real error, and the record below must carry the same number.
    EXPECT_NE(error, 0u);
    ASSERT_EQ(log.Records().size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::err, "UtilProcess::TerminateProcessByPID",
                        "Open process handle failed, " + std::to_string(error)))
        << VellumirTest::Describe(log.Records());
}

TEST(Termination, TerminateByNameStopsTheFirstInSnapshotOrderOnly)
{
    // A name of its own keeps fixtures started by other test programs out of the search, so
    // exactly two processes can match.
    const std::string name = "VellumirTerminateVictim.exe";
    const std::string copy = ProcessTest::OwnFolder() + name;
    ASSERT_TRUE(::CopyFileA(ProcessTest::FixturePath().c_str(), copy.c_str(), FALSE)) << ::GetLastError();
    // Deletes the copied program on leaving the test. It is declared before the processes and so
    // destroyed after they are stopped; Windows does not delete an executable that is still
    // running.
    struct RemoveCopy {
        std::string path;
        ~RemoveCopy() { ::DeleteFileA(path.c_str()); }
    } removeCopy{copy};
    ProcessTest::ScratchFolder dir("victims");
    const std::string arguments = "tree 1 \"" + dir.Path() + "\" 60000";
    ProcessTest::Started first = ProcessTest::StartProgram(copy, arguments);
    ProcessTest::Started second = ProcessTest::StartProgram(copy, arguments);
    ASSERT_TRUE(first.process && second.process);
    // Two separate one-level trees share the folder. Their reports do not collide because the
    // process id is part of the file name, so waiting for two members covers both.
    auto victims = ProcessTest::WaitForTree(dir.Path(), 2);  // both past their start-up

    // The expected order comes from a snapshot of the test's own, not from the function under test.
    const std::vector<DWORD> order = ProcessTest::IdsInSnapshotOrder(name);
    ASSERT_EQ(order.size(), 2u);
    const DWORD expected = order[0];
    EXPECT_EQ(UtilProcess::GetProcessId(name), expected) << "the first match in snapshot order";

    LogCapture log;
    EXPECT_TRUE(UtilProcess::Terminate(name));
    EXPECT_TRUE(log.Has(spdlog::level::info, "UtilProcess::Terminate",
                        "Terminate process, name=\"" + name + "\" pid=\"" + std::to_string(expected) + "\""))
        << VellumirTest::Describe(log.Records());
    // Either process may come first in the snapshot, whatever the order of starting, so the
    // handles are assigned from the expected id.
    HANDLE stopped = first.id == expected ? first.process.Get() : second.process.Get();
    HANDLE other = stopped == first.process.Get() ? second.process.Get() : first.process.Get();
    // Terminate takes no exit code from its caller; the process it stops ends with 1.
    EXPECT_EQ(ProcessTest::ExitCodeAfter(stopped, 10000), 1u);
    EXPECT_TRUE(ProcessTest::IsRunning(other));
}

TEST(Termination, TerminateOfAMissingNameWritesBothRecords)
{
    LogCapture log;
    EXPECT_FALSE(UtilProcess::Terminate("VellumirNoSuchProgram.exe"));
    const auto records = log.Records();
    // The count is asserted first because the lines below index into the records.
    ASSERT_EQ(records.size(), 2u) << VellumirTest::Describe(records);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[0].function, "UtilProcess::Terminate");
    // The info record comes before the missing process is reported, so it shows pid 0. The second
    // message ends in a blank that belongs to the text.
    EXPECT_EQ(records[0].message, "Terminate process, name=\"VellumirNoSuchProgram.exe\" pid=\"0\"");
    EXPECT_EQ(records[1].level, spdlog::level::err);
    EXPECT_EQ(records[1].function, "UtilProcess::Terminate");
    EXPECT_EQ(records[1].message, "Process not found, process name=VellumirNoSuchProgram.exe ");
}

// ---- Privileges ----

namespace {

// Attributes of the privilege in the token, or -1 when the token does not hold it.
long PrivilegeAttributes(HANDLE token, const char* name)
{
    LUID luid;
    // The failures have values of their own, -2 for a name the system does not know and -3 for an
    // unreadable token, so that -1 keeps the single meaning "not held".
    if (!::LookupPrivilegeValueA(nullptr, name, &luid)) return -2;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    // The first call has no buffer and just reports the size needed, since the list varies in
    // length with the token.
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) return -3;
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        // A LUID is a pair of numbers, and both halves must agree for the privilege to be the
        // same.
        const LUID& held = privileges->Privileges[i].Luid;
        if (held.LowPart == luid.LowPart && held.HighPart == luid.HighPart)
            return static_cast<long>(privileges->Privileges[i].Attributes);
    }
    return -1;
}

}  // namespace

TEST(Privileges, EnableThenDisableTheProcessTokensPrivilege)
{
    const char* name = "SeShutdownPrivilege";
    UniqueHandle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, token.Put()));
    // Kept so that the last line can put the privilege back as it was for the tests that follow in
    // this process.
    const long original = PrivilegeAttributes(token.Get(), name);
    if (original < 0) GTEST_SKIP() << "this token does not hold " << name;

    LogCapture log;
    EXPECT_TRUE(UtilProcess::ElevatePrivilege(::GetCurrentProcess(), name, true));
    // ElevatePrivilege opens the process token itself, but both handles refer to the same token,
    // so its change is visible through this one.
    EXPECT_TRUE(PrivilegeAttributes(token.Get(), name) & SE_PRIVILEGE_ENABLED);
    EXPECT_TRUE(UtilProcess::ElevatePrivilege(::GetCurrentProcess(), name, false));
    EXPECT_FALSE(PrivilegeAttributes(token.Get(), name) & SE_PRIVILEGE_ENABLED) << "attributes 0 disable it";
    EXPECT_TRUE(UtilProcess::_SetPrivilege(token.Get(), name, true));
    EXPECT_TRUE(PrivilegeAttributes(token.Get(), name) & SE_PRIVILEGE_ENABLED);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());

    // Reached even when a check above failed, because EXPECT does not leave the test.
    UtilProcess::_SetPrivilege(token.Get(), name, (original & SE_PRIVILEGE_ENABLED) != 0);
}

TEST(Privileges, UnknownNameFailsAtTheLookup)
{
    LogCapture log;
    EXPECT_FALSE(UtilProcess::ElevatePrivilege(::GetCurrentProcess(), "SeVellumirNoSuchPrivilege", true));
    // One record in total: the lookup failure is written by _SetPrivilege, and ElevatePrivilege
    // passes the false on without adding its own.
    ASSERT_EQ(log.Records().size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_TRUE(
        log.Has(spdlog::level::err, "UtilProcess::_SetPrivilege",
                "LookupPrivilegeValue (SeVellumirNoSuchPrivilege) failed, " + std::to_string(ERROR_NO_SUCH_PRIVILEGE)))
        << VellumirTest::Describe(log.Records());
}

TEST(Privileges, TokenThatCannotBeOpened)
{
    UniqueHandle token;
    ::OpenProcessToken(nullptr, TOKEN_ADJUST_PRIVILEGES, token.Put());
    // Taken from the same failing call with a null process handle, and read before the capture is
    // made so that nothing can overwrite it.
    const DWORD expectedError = ::GetLastError();
    LogCapture log;
    EXPECT_FALSE(UtilProcess::ElevatePrivilege(nullptr, "SeShutdownPrivilege", true));
    ASSERT_EQ(log.Records().size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::err, "UtilProcess::ElevatePrivilege",
                        "OpenProcessToken failed, " + std::to_string(expectedError)))
        << VellumirTest::Describe(log.Records());
}

TEST(Privileges, PrivilegeTheTokenDoesNotHoldFailsAlthoughTheAdjustmentSucceeds)
{
    // Wine's process token holds most privileges and its restricted tokens keep them all, so the
    // test looks for a privilege the system knows but this token lacks.
    UniqueHandle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, token.Put()));
    std::string missing;
    for (const char* name :
         {"SeCreateTokenPrivilege", "SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeLockMemoryPrivilege",
          "SeMachineAccountPrivilege", "SeAuditPrivilege", "SeTrustedCredManAccessPrivilege", "SeRelabelPrivilege",
          "SeEnableDelegationPrivilege", "SeSyncAgentPrivilege", "SeCreatePermanentPrivilege", "SeTimeZonePrivilege"}) {
        // Compared with -1 exactly: a name the system does not know gives -2 and would fail at the
        // lookup, with a different record.
        if (PrivilegeAttributes(token.Get(), name) == -1) {
            missing = name;
            break;
        }
    }
    if (missing.empty()) GTEST_SKIP() << "this token holds every candidate privilege";

    LogCapture log;
    // AdjustTokenPrivileges returns success even when the token lacks the privilege and tells of
    // it just through the last error, ERROR_NOT_ALL_ASSIGNED (1300). The function must check that
    // as well as the return value to answer false here.
    EXPECT_FALSE(UtilProcess::_SetPrivilege(token.Get(), missing, true));
    ASSERT_EQ(log.Records().size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::err, "UtilProcess::_SetPrivilege",
                        "The token does not have the specified privilege. (" + missing + ")"))
        << VellumirTest::Describe(log.Records());
}

TEST(Privileges, RefusedAdjustmentIsRecordedWithTheErrorCode)
{
    // A token opened for query only: Wine refuses the adjustment itself (not with 1300).
    const char* name = "SeShutdownPrivilege";
    UniqueHandle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Put()));
    // The test makes the same request by hand to learn which error the system gives.
    // TOKEN_PRIVILEGES has room for one entry, so its plain size matches a count of 1.
    TOKEN_PRIVILEGES probe = {};
    probe.PrivilegeCount = 1;
    ASSERT_TRUE(::LookupPrivilegeValueA(nullptr, name, &probe.Privileges[0].Luid));
    probe.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ASSERT_FALSE(::AdjustTokenPrivileges(token.Get(), FALSE, &probe, sizeof(probe), nullptr, nullptr));
    const DWORD expectedError = ::GetLastError();
    // An error of 0 would make the expected message meaningless, so the probe has to give a real
    // one before the function is tried.
    ASSERT_NE(expectedError, 0u);

    LogCapture log;
    EXPECT_FALSE(UtilProcess::_SetPrivilege(token.Get(), name, true));
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u) << VellumirTest::Describe(records);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].function, "UtilProcess::_SetPrivilege");
    EXPECT_EQ(records[0].message,
              "AdjustTokenPrivileges (SeShutdownPrivilege) failed, " + std::to_string(expectedError));
}
