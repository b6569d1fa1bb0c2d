// Process identity, termination, privileges and launch, driven with the ProcessFixture program.

#include "Utilities/Environment/Environment.h"
#include "Utilities/Process/UtilProcess.h"

#include "LogCapture.h"
#include "ProcessTestSupport.h"
#include "ScopedResource.h"

#include <gtest/gtest.h>

using ProcessTest::StartFixture;
using Vellumir::UniqueHandle;
using VellumirTest::LogCapture;

namespace {

std::string OwnImagePath()
{
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

}  // namespace

// ---- Identity and enumeration ----

TEST(Identity, ParentOfAStartedChildIsThisProcessInBothForms)
{
    LogCapture log;
    ProcessTest::Started child = StartFixture("sleep 30000 0");
    ASSERT_TRUE(child.process);
    EXPECT_EQ(UtilProcess::GetParentPid(child.id), ::GetCurrentProcessId());
    EXPECT_EQ(UtilProcess::GetParentProcessPidById(child.id), ::GetCurrentProcessId());
    // Own id: whatever started this program, both forms agree.
    EXPECT_EQ(UtilProcess::GetParentPid(::GetCurrentProcessId()),
              UtilProcess::GetParentProcessPidById(::GetCurrentProcessId()));
    ::TerminateProcess(child.process.Get(), 0);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Identity, ParentThatHasEndedIsStillNamed)
{
    ProcessTest::ScratchFolder dir("endedparent");
    ProcessTest::Started root = StartFixture("tree 2 \"" + dir.Path() + "\" 30000");
    auto members = ProcessTest::WaitForTree(dir.Path(), 2);
    ASSERT_EQ(members.size(), 2u);
    ::TerminateProcess(root.process.Get(), 0);
    ASSERT_EQ(::WaitForSingleObject(root.process.Get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(UtilProcess::GetParentPid(members[1].id), root.id);
    ProcessTest::StopAll(members);
}

TEST(Identity, UnknownIdsGiveZeroWithoutRecord)
{
    LogCapture log;
    for (DWORD id : {0u, 0xFFFFFFF0u}) {
        EXPECT_EQ(UtilProcess::GetParentPid(id), 0u) << id;
        EXPECT_EQ(UtilProcess::GetParentProcessPidById(id), 0u) << id;
    }
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Identity, ProcessIdByExactFileNameOnly)
{
    LogCapture log;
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
    EXPECT_EQ(UtilProcess::GetProcessImagePath(0), OwnImagePath());
    EXPECT_EQ(UtilProcess::GetProcessImagePath(::GetCurrentProcessId()), OwnImagePath());
    ProcessTest::Started child = StartFixture("sleep 30000 0");
    ASSERT_TRUE(child.process);
    // The image path can be read once the child's executable is mapped, which is before it runs
    // its own code; give it that moment.
    ::WaitForInputIdle(child.process.Get(), 5000);
    std::string childPath;
    for (int i = 0; i < 100 && childPath.empty(); ++i, ::Sleep(50)) childPath = UtilProcess::GetProcessImagePath(child.id);
    EXPECT_EQ(childPath, ProcessTest::FixturePath());
    ::TerminateProcess(child.process.Get(), 0);
    ::WaitForSingleObject(child.process.Get(), 10000);
    EXPECT_EQ(UtilProcess::GetProcessImagePath(0xFFFFFFF0u), "");
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Identity, RunningProcessMapHoldsEveryProcessInIdOrder)
{
    LogCapture log;
    ProcessTest::Started child = StartFixture("sleep 30000 0");
    ASSERT_TRUE(child.process);
    const std::map<int, std::string> processes = UtilProcess::GetRunningProcessMap();
    ::TerminateProcess(child.process.Get(), 0);
    ASSERT_GE(processes.size(), 2u);
    EXPECT_EQ(processes.at(static_cast<int>(::GetCurrentProcessId())), "ProcessTests.exe");
    EXPECT_EQ(processes.at(static_cast<int>(child.id)), "ProcessFixture.exe");
    int previous = -1;
    for (const auto& [id, name] : processes) {
        EXPECT_GT(id, previous);
        EXPECT_FALSE(name.empty()) << id;
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
        previous = id;
    }
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}
