// Install layout, application paths, the host's own name and folder, the Windows temp folder, and
// the service-stop event's security.

#include "Utilities/Environment/Environment.h"
#include "Utilities/Process/UtilProcess.h"

#include "LogCapture.h"
#include "ProcessTestSupport.h"
#include "ScopedResource.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <fstream>

using Vellumir::UniqueHandle;
using VellumirTest::LogCapture;

namespace {

// The prefix's 32-bit program-files folder, as Wine creates it.
const std::string kProgramFilesX86 = "C:\\Program Files (x86)";

// Sets an environment variable for the scope and puts the old value back afterwards.
class ScopedVariable {
public:
    // The old value is read before the new one is set. GetEnvironmentVariableA returns the length
    // without the terminator when the value fits, and 0 when the variable is not there.
    ScopedVariable(const char* name, const char* value) : _name(name)
    {
        char old[4096];
        const DWORD length = ::GetEnvironmentVariableA(name, old, sizeof(old));
        _had = length > 0 && length < sizeof(old);
        if (_had) _old = old;
        ::SetEnvironmentVariableA(name, value);
    }
    // A null value deletes the variable, which is how one that did not exist before is put back.
    ~ScopedVariable() { ::SetEnvironmentVariableA(_name.c_str(), _had ? _old.c_str() : nullptr); }

private:
    std::string _name, _old;
    bool _had = false;
};

// Expands the reference through this process's environment block. A reference to an undefined
// variable stays in the text as it was written, percent signs included.
std::string ExpandedVariable(const char* reference)
{
    char buffer[MAX_PATH] = {};
    ::ExpandEnvironmentStringsA(reference, buffer, MAX_PATH);
    return buffer;
}

}  // namespace

TEST(InstallLayout, InstallAndSiblingFoldersUseThe32BitProgramFilesFolder)
{
    LogCapture log;
    EXPECT_EQ(UtilEnvironment::GetInstallPath(), kProgramFilesX86 + "\\Quillfen\\Tovrelin\\");
    EXPECT_EQ(UtilEnvironment::GetDunsoralInstallPath(), kProgramFilesX86 + "\\Quillfen\\Dunsoral\\");
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(InstallLayout, TheCallersEnvironmentDoesNotMoveTheInstallFolder)
{
    // Whoever starts a process writes its environment block; the host check must not follow it.
    const std::string before = UtilEnvironment::GetInstallPath();
    ScopedVariable x86("ProgramFiles(x86)", "C:\\Users\\Public\\Planted");
    ScopedVariable plain("ProgramFiles", "C:\\Users\\Public\\Planted");
    // Shows that the planted value is what environment expansion now gives. Without this check, an
    // unchanged install path below could also mean that the override had failed.
    ASSERT_EQ(ExpandedVariable("%PROGRAMFILES(X86)%"), "C:\\Users\\Public\\Planted");

    EXPECT_EQ(UtilEnvironment::GetInstallPath(), before);
    EXPECT_EQ(UtilEnvironment::GetDunsoralInstallPath(), kProgramFilesX86 + "\\Quillfen\\Dunsoral\\");
    // The application path hangs below the install folder, so it must stay in place with it.
    EXPECT_EQ(UtilEnvironment::GetApplicationPath(3),
              kProgramFilesX86 + "\\Quillfen\\Tovrelin\\Applications\\Brunevo\\Brunevo.exe");
}

TEST(InstallLayout, ApplicationTable)
{
    LogCapture log;
    const std::string applications = kProgramFilesX86 + "\\Quillfen\\Tovrelin\\Applications\\";
    EXPECT_EQ(UtilEnvironment::GetApplicationPath(0), applications + "Caldrix.exe");
    EXPECT_EQ(UtilEnvironment::GetApplicationPath(3), applications + "Brunevo\\Brunevo.exe");
    EXPECT_EQ(UtilEnvironment::GetApplicationPath(4), applications + "Yssomar.exe");
    EXPECT_EQ(UtilEnvironment::GetApplicationPath(5), applications + "QuillfenTovrelinLauncher.exe");
    // Unassigned, negative and very large ids give an empty path and no log record, so a caller
    // has to test for the empty string itself.
    for (int id : {1, 2, 6, -1, 0x7FFFFFFF}) EXPECT_EQ(UtilEnvironment::GetApplicationPath(id), "") << id;
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(HostPaths, NameAndFolderOfTheTestProgram)
{
    LogCapture log;
    char path[MAX_PATH] = {};
    ASSERT_NE(::GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
    const std::string full(path);
    const size_t slash = full.find_last_of('\\');
    EXPECT_EQ(UtilEnvironment::GetAppName(), "ProcessTests.exe");
    // The folder keeps its closing backslash: substr(0, slash + 1) of C:\dir\ProcessTests.exe is
    // C:\dir\, and a file name can be appended directly.
    EXPECT_EQ(UtilEnvironment::GetAppPath(), full.substr(0, slash + 1));
    EXPECT_EQ(UtilEnvironment::GetAppPath().back(), '\\');
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(HostPaths, NameAndFolderOfAnotherHost)
{
    // The answers belong to the executable of the calling process: a copy of the fixture placed at
    // C:\VellumirApps\Tool.exe reports its own name and folder.
    const std::string folder = "C:\\VellumirApps";
    const std::string tool = folder + "\\Tool.exe";
    ProcessTest::ScratchFolder out("apppaths");
    ::CreateDirectoryA(folder.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileA(ProcessTest::FixturePath().c_str(), tool.c_str(), FALSE)) << ::GetLastError();

    const std::string report = out.Path() + "\\paths.txt";
    // Preset to a value other than 0, so a launch that never writes the code cannot pass for a
    // child that ended well.
    DWORD exitCode = 12345;
    // The launch returns only after the child has ended or 60 seconds have passed. The report is
    // therefore complete when it is read below, and the copy is no longer running when it is
    // deleted.
    const bool launched = UtilProcess::LaunchProcess("\"" + tool + "\" apppaths \"" + report + "\"", folder, &exitCode,
                                                     60000, nullptr, false);
    ::DeleteFileA(tool.c_str());
    ::RemoveDirectoryA(folder.c_str());
    // Checked only after the copy and its folder are removed: a failing ASSERT leaves the test at
    // once and would leave them behind.
    ASSERT_TRUE(launched);
    ASSERT_EQ(exitCode, 0u);
    std::ifstream in(report);
    std::string name, appPath;
    std::getline(in, name);
    std::getline(in, appPath);
    EXPECT_EQ(name, "Tool.exe");
    EXPECT_EQ(appPath, "C:\\VellumirApps\\");
    // Windows does not delete a file that this stream still holds open, so it is closed first.
    in.close();
    ::DeleteFileA(report.c_str());
}

TEST(HostPaths, WindowsTempFolder)
{
    char windows[MAX_PATH] = {};
    ASSERT_NE(::GetWindowsDirectoryA(windows, MAX_PATH), 0u);
    // Unlike GetAppPath, this path has no closing backslash.
    EXPECT_EQ(UtilEnvironment::GetWindowsTempPath(), std::string(windows) + "\\Temp");
    // Not the user's temporary folder, which the environment names.
    EXPECT_NE(UtilEnvironment::GetWindowsTempPath() + "\\", ExpandedVariable("%TEMP%\\"));
}

// ---- The service-stop event ----

namespace {

const char kTestEventName[] = "Global\\VellumirProcessTests-event";

// One access rule in readable form, with the SID as text such as S-1-1-0. For a rule that is
// neither an allow nor a deny entry only the type is filled in; the SID stays empty and the mask
// 0.
struct AceView {
    std::string sid;
    ACCESS_MASK mask;
    BYTE type;
};

// Lists the rules in the order in which the DACL holds them. A null DACL, which grants everyone
// access, and an empty one, which grants nobody, both give an empty list; only the present flag
// tells them apart.
std::vector<AceView> DaclOf(HANDLE object, bool* present)
{
    std::vector<AceView> aces;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                           nullptr, &descriptor);
    // The DACL pointer leads into the descriptor's own block, so this owner has to live until the
    // loop is done.
    Vellumir::UniqueLocalMem owner(descriptor);
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    *present = dacl != nullptr;
    if (!dacl) return aces;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(dacl, i, &raw)) break;
        const auto* header = static_cast<ACE_HEADER*>(raw);
        AceView view{};
        view.type = header->AceType;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Allow and deny entries share one layout, with the header, the mask and then the SID
            // beginning at SidStart, so a single cast serves both.
            const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
            view.mask = ace->Mask;
            char* text = nullptr;
            if (::ConvertSidToStringSidA(const_cast<DWORD*>(&ace->SidStart), &text)) {
                view.sid = text;
                ::LocalFree(text);
            }
        }
        aces.push_back(view);
    }
    return aces;
}

// Takes the place of CreateEventA in detail::CreateGlobalEvent and fails the way the real call
// does on a refusal: null result, reason in the last error.
HANDLE WINAPI CreateEventDenied(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR)
{
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}
// The same kind of replacement for a failure that is not a refusal, so the wait-only fallback must
// not be tried.
HANDLE WINAPI CreateEventNotFound(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR)
{
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
}

}  // namespace

TEST(ServiceStopEvent, CarriesAWaitOnlyDaclForEveryone)
{
    // Wine does not enforce DACLs on kernel objects, so the test reads the descriptor the event
    // carries instead of provoking an access failure.
    LogCapture log;
    UniqueHandle event(UtilEnvironment::CreateGlobalEvent(kTestEventName, TRUE, FALSE));
    ASSERT_TRUE(event) << ::GetLastError();
    bool present = false;
    const std::vector<AceView> aces = DaclOf(event.Get(), &present);
    ASSERT_TRUE(present) << "a null DACL would let any account set or reset the event";
    // Exactly three entries: the checks below index them by position, and a fourth one could grant
    // more than the test looks at.
    ASSERT_EQ(aces.size(), 3u);
    EXPECT_EQ(aces[0].sid, "S-1-5-18");      // SYSTEM
    EXPECT_EQ(aces[1].sid, "S-1-5-32-544");  // Administrators
    EXPECT_EQ(aces[2].sid, "S-1-1-0");       // Everyone
    for (const auto& ace : aces) EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE) << ace.sid;
    EXPECT_EQ(aces[0].mask & EVENT_ALL_ACCESS, static_cast<ACCESS_MASK>(EVENT_ALL_ACCESS));
    EXPECT_EQ(aces[1].mask & EVENT_ALL_ACCESS, static_cast<ACCESS_MASK>(EVENT_ALL_ACCESS));
    // Compared whole, not masked like the two above. A single further bit, such as
    // EVENT_MODIFY_STATE, would let every account set or reset the event.
    EXPECT_EQ(aces[2].mask, static_cast<ACCESS_MASK>(SYNCHRONIZE));
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(ServiceStopEvent, SecondCallOpensTheSameEventAndKeepsItsModeAndState)
{
    UniqueHandle first(UtilEnvironment::CreateGlobalEvent(kTestEventName, TRUE, FALSE));
    ASSERT_TRUE(first);
    // Auto reset and initially set: both ignored for an existing event.
    UniqueHandle second(UtilEnvironment::CreateGlobalEvent(kTestEventName, FALSE, TRUE));
    ASSERT_TRUE(second);
    // CreateGlobalEvent has to leave this last error in place, since it is how a caller learns
    // that the event was there before.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Two handles of one object: what is set through the first is seen through the second.
    EXPECT_NE(first.Get(), second.Get());
    // Timing out shows that the request for an initially set event had no effect.
    EXPECT_EQ(::WaitForSingleObject(second.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ASSERT_TRUE(::SetEvent(first.Get()));
    // Manual reset: a set event stays set for every waiter.
    EXPECT_EQ(::WaitForSingleObject(second.Get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // The wait before this one would have reset an auto-reset event, and this one would then time
    // out.
    EXPECT_EQ(::WaitForSingleObject(second.Get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(::ResetEvent(second.Get()));
    EXPECT_EQ(::WaitForSingleObject(first.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(first.Get(), &flags));
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT) << "the handle passes to children created with inheritance";
}

TEST(ServiceStopEvent, AnAccountThatMayOnlyWaitGetsAWaitOnlyHandle)
{
    // On Windows a non-administrator asking for full access to the existing event is refused with
    // ERROR_ACCESS_DENIED; Wine never refuses, so a stand-in for the creation call gives that answer.
    UniqueHandle owner(UtilEnvironment::CreateGlobalEvent(kTestEventName, TRUE, FALSE));
    // The event must exist before the refused creation, because the fallback can only open an
    // event, not make one.
    ASSERT_TRUE(owner);
    LogCapture log;
    UniqueHandle waiter(UtilEnvironment::detail::CreateGlobalEvent({&CreateEventDenied}, kTestEventName, TRUE, FALSE));
    ASSERT_TRUE(waiter) << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(waiter.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(::SetEvent(owner.Get()));
    EXPECT_EQ(::WaitForSingleObject(waiter.Get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // Back to unset, so the last wait on the owner's handle can show that the refused SetEvent
    // changed nothing.
    ASSERT_TRUE(::ResetEvent(owner.Get()));
    // The handle carries SYNCHRONIZE only: it cannot set the event (Wine checks handle rights).
    EXPECT_FALSE(::SetEvent(waiter.Get()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(::WaitForSingleObject(owner.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(ServiceStopEvent, OtherCreationFailuresGiveNullWithoutRecord)
{
    LogCapture log;
    EXPECT_EQ(UtilEnvironment::detail::CreateGlobalEvent({&CreateEventNotFound}, kTestEventName, TRUE, FALSE), nullptr);
    // The reason of the failed creation reaches the caller unchanged, as the null result and the
    // silent log say nothing about it.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Denied, and no such event to open for waiting either.
    EXPECT_EQ(UtilEnvironment::detail::CreateGlobalEvent({&CreateEventDenied}, "Global\\VellumirProcessTests-absent",
                                                         TRUE, FALSE),
              nullptr);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}
