// The signed launch: only files that carry the maker's signature start, with "path" args as the
// command line. EchoArgs.exe writes the command line it got into its working directory.

#include "SecurityFixtures.h"

#include "Utilities/Security/Security.h"

#include "ImportSwap.h"
#include "LogCapture.h"
#include "RunProgram.h"
#include "ScopedResource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using SecurityFixtures::Signed;
using SecurityFixtures::Utf8;

namespace {

const char kLaunch[] = "UtilSecurity::LaunchQuillfenProcess";

class SignedLaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CreateDirectoryW(L"C:\\Vellumir Tests", nullptr);
        CreateDirectoryW(workDir.c_str(), nullptr);
        ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-maker.exe"), signedEcho));
        ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-unsigned.exe"), unsignedEcho));
        SecurityFixtures::Remove(echoed);
    }
    void TearDown() override
    {
        SecurityFixtures::Remove(echoed);
        SecurityFixtures::Remove(signedEcho);
        SecurityFixtures::Remove(unsignedEcho);
    }

    // What the child wrote, or "<not started>".
    std::string Echoed() const
    {
        std::ifstream in(echoed.c_str(), std::ios::binary);
        if (!in) return "<not started>";
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    const std::wstring folder = L"C:\\Vellumir Tests\\Signed Launch\\";
    const std::wstring workDir = L"C:\\Vellumir Tests\\Launch Work";
    const std::wstring echoed = workDir + L"\\cmdline.txt";
    // Blanks in the folder and the file name: the quotes must keep the path one token.
    const std::wstring signedEcho = folder + L"Echo Args.exe";
    const std::wstring unsignedEcho = folder + L"Echo Unsigned.exe";
};

TEST_F(SignedLaunchTest, UnsignedProgramIsRefusedAndNotStarted)
{
    VellumirTest::LogCapture log;
    DWORD exitCode = 12345;
    EXPECT_FALSE(UtilSecurity::LaunchQuillfenProcess(Utf8(unsignedEcho), "", Utf8(workDir), &exitCode, 30000));
    EXPECT_EQ(exitCode, 12345u) << "the exit code is not written";
    EXPECT_EQ(Echoed(), "<not started>");
    // The signer reading adds its own warning for an unsigned file; the launch writes one record.
    ASSERT_EQ(log.RecordsOf(kLaunch).size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::critical, kLaunch,
                        "Launch valid quillfen process failed, path=\"" + Utf8(unsignedEcho) + "\""))
        << VellumirTest::Describe(log.Records());
}

TEST_F(SignedLaunchTest, MissingAndEmptyPathsAreRefused)
{
    for (const std::string& path : {std::string(), Utf8(folder + L"Nowhere.exe")}) {
        VellumirTest::LogCapture log;
        DWORD exitCode = 0;
        EXPECT_FALSE(UtilSecurity::LaunchQuillfenProcess(path, "", Utf8(workDir), &exitCode, 30000));
        EXPECT_TRUE(
            log.Has(spdlog::level::critical, kLaunch, "Launch valid quillfen process failed, path=\"" + path + "\""))
            << VellumirTest::Describe(log.Records());
    }
}

TEST_F(SignedLaunchTest, SignedProgramWithEmptyArgumentsEndsWithQuoteAndBlank)
{
    VellumirTest::LogCapture log;
    DWORD exitCode = 0;
    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(Utf8(signedEcho), "", Utf8(workDir), &exitCode, 30000));
    EXPECT_EQ(exitCode, 7u);
    EXPECT_EQ(Echoed(), "\"" + Utf8(signedEcho) + "\" ");
    EXPECT_TRUE(log.RecordsOf(kLaunch).empty()) << VellumirTest::Describe(log.Records());
}

TEST_F(SignedLaunchTest, ArgumentsAreAppendedByteForByte)
{
    const std::string arguments = "--mode \"two words\" tail\\ \"";
    DWORD exitCode = 0;
    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(Utf8(signedEcho), arguments, Utf8(workDir), &exitCode, 30000));
    EXPECT_EQ(Echoed(), "\"" + Utf8(signedEcho) + "\" " + arguments);
}

TEST_F(SignedLaunchTest, PathIsVerifiedInTheReadingThatIsStarted)
{
    ASSERT_TRUE(SecurityFixtures::AnsiCodePageIs1252());
    // The maker's program at the UTF-8 reading of the bytes, an unsigned one at the ANSI reading
    // that CreateProcessA would start.
    const auto paths = SecurityFixtures::EncodedPath();
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-maker.exe"), paths.asUtf8));
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-unsigned.exe"), paths.asAnsi));
    const std::string refused = "Launch valid quillfen process failed, path=\"" + paths.narrow + "\"";
    {
        VellumirTest::LogCapture log;
        DWORD exitCode = 12345;
        EXPECT_FALSE(UtilSecurity::LaunchQuillfenProcess(paths.narrow, "", Utf8(workDir), &exitCode, 30000));
        EXPECT_EQ(exitCode, 12345u);
        EXPECT_EQ(Echoed(), "<not started>");
        EXPECT_TRUE(log.Has(spdlog::level::critical, kLaunch, refused)) << VellumirTest::Describe(log.Records());
    }
    {
        int checks = 0;
        DWORD exitCode = 12345;
        EXPECT_FALSE(UtilSecurity::LaunchQuillfenProcess(
            paths.narrow, "", Utf8(workDir),
            [&] {
                ++checks;
                return true;
            },
            &exitCode));
        EXPECT_EQ(checks, 0);
        EXPECT_EQ(Echoed(), "<not started>");
    }
    // The maker's program by its own ANSI bytes is the one verified and started.
    const std::string makerAnsi = "C:\\Vellumir Tests\\Enc\\\xE9.exe";
    DWORD exitCode = 0;
    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(makerAnsi, "ansi", Utf8(workDir), &exitCode, 30000));
    EXPECT_EQ(exitCode, 7u);
    EXPECT_EQ(Echoed(), "\"" + makerAnsi + "\" ansi");
    SecurityFixtures::Remove(paths.asUtf8);
    SecurityFixtures::Remove(paths.asAnsi);
}

TEST_F(SignedLaunchTest, TimeOutStopsTheChildButNotItsOwnChild)
{
    const std::wstring tree = folder + L"Spawn Tree.exe";
    const std::wstring pidFile = workDir + L"\\child.pid";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"tree-maker.exe"), tree));
    SecurityFixtures::Remove(pidFile);

    VellumirTest::LogCapture log;
    DWORD exitCode = 0;
    const ULONGLONG start = GetTickCount64();
    const bool launched = UtilSecurity::LaunchQuillfenProcess(Utf8(tree), "parent 25", Utf8(workDir), &exitCode, 5000);
    const ULONGLONG elapsed = GetTickCount64() - start;

    // The child's own child is ended here whatever the outcome, so no failure leaves it running.
    DWORD grandchild = 0;
    {
        std::ifstream in(pidFile.c_str());
        in >> grandchild;
    }
    bool grandchildAlive = false;
    if (grandchild != 0) {
        if (HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild)) {
            grandchildAlive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
            TerminateProcess(h, 0);
            WaitForSingleObject(h, 10000);
            CloseHandle(h);
        }
    }
    SecurityFixtures::Remove(pidFile);
    SecurityFixtures::Remove(tree);

    EXPECT_TRUE(launched);
    EXPECT_EQ(exitCode, 1460u) << "stopped at the time-out";
    EXPECT_LT(elapsed, 20000u) << "left alone the child runs 25 s";
    ASSERT_NE(grandchild, 0u) << "the child had started its own child before the time-out";
    EXPECT_TRUE(grandchildAlive) << "only the child itself is stopped, not its tree";
    EXPECT_TRUE(log.Has(spdlog::level::info, "UtilProcess::LaunchProcess",
                        "Stop process success when process timeout, \"" + Utf8(tree) + "\" parent 25"))
        << VellumirTest::Describe(log.Records());
}

TEST_F(SignedLaunchTest, CheckDecidesWhetherTheSuspendedChildRuns)
{
    int checks = 0;
    DWORD exitCode = 0;
    EXPECT_FALSE(UtilSecurity::LaunchQuillfenProcess(
        Utf8(signedEcho), "refused", Utf8(workDir),
        [&] {
            ++checks;
            return false;
        },
        &exitCode));
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(exitCode, 1u) << "a refused child is ended unrun with code 1";
    EXPECT_EQ(Echoed(), "<not started>");

    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(
        Utf8(signedEcho), "admitted", Utf8(workDir),
        [&] {
            ++checks;
            return true;
        },
        &exitCode));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(exitCode, 7u);
    EXPECT_EQ(Echoed(), "\"" + Utf8(signedEcho) + "\" admitted");
}

TEST_F(SignedLaunchTest, UnsignedProgramIsRefusedBeforeTheCheckRuns)
{
    VellumirTest::LogCapture log;
    int checks = 0;
    DWORD exitCode = 12345;
    EXPECT_FALSE(UtilSecurity::LaunchQuillfenProcess(
        Utf8(unsignedEcho), "", Utf8(workDir),
        [&] {
            ++checks;
            return true;
        },
        &exitCode));
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(exitCode, 12345u);
    EXPECT_EQ(Echoed(), "<not started>");
    EXPECT_EQ(log.RecordsOf(kLaunch).size(), 1u) << VellumirTest::Describe(log.Records());
}

TEST_F(SignedLaunchTest, EmptyCheckPassesItsExceptionToTheCaller)
{
    DWORD exitCode = 12345;
    EXPECT_THROW(
        UtilSecurity::LaunchQuillfenProcess(Utf8(signedEcho), "", Utf8(workDir), std::function<bool()>(), &exitCode),
        std::bad_function_call);
    EXPECT_EQ(Echoed(), "<not started>") << "the suspended child never runs";
}

// The signed service started with no arguments prints its usage and exits with 2: a program that is
// told apart from the echo by what it does.
constexpr DWORD kServiceUsageExit = 2;

TEST_F(SignedLaunchTest, ARelativePathIsRefused)
{
    // The verify opens "who.exe" in the current folder, where the signed program is; the process
    // creation searches the calling program's folder first, where an unsigned one is.
    const std::wstring here = workDir + L"\\";
    const std::wstring besideProgram = VellumirTest::BesideThisProgram(L"who.exe");
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), here + L"who.exe"));
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-unsigned.exe"), besideProgram));
    wchar_t previous[MAX_PATH] = {};
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(workDir.c_str()));

    for (const char* path : {"who.exe", ".\\who.exe", "\\Vellumir Tests\\Launch Work\\who.exe", "C:who.exe"}) {
        SCOPED_TRACE(path);
        VellumirTest::LogCapture log;
        DWORD exitCode = 12345;
        EXPECT_FALSE(UtilSecurity::LaunchQuillfenProcess(path, "", Utf8(workDir), &exitCode, 30000));
        EXPECT_EQ(exitCode, 12345u);
        EXPECT_EQ(Echoed(), "<not started>");
        EXPECT_TRUE(VellumirTest::RecordsAre(
            log, {{spdlog::level::critical, kLaunch,
                   std::string("Launch valid quillfen process failed, path=\"") + path + "\""}}))
            << VellumirTest::Describe(log.Records());
    }
    SetCurrentDirectoryW(previous);
    SecurityFixtures::Remove(here + L"who.exe");
    SecurityFixtures::Remove(besideProgram);
}

// While alive, records the program name each process creation of this program is given.
class ApplicationNameWatch {
public:
    ApplicationNameWatch() : _swap("kernel32.dll", "CreateProcessA", reinterpret_cast<void*>(&Create))
    {
        s_real = reinterpret_cast<CreateCall>(_swap.Real());
        s_names.clear();
    }
    bool Installed() const { return _swap.Installed(); }
    static const std::vector<std::string>& Names() { return s_names; }

private:
    using CreateCall = BOOL(WINAPI*)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                     LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);

    static BOOL WINAPI Create(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags, LPVOID environment,
                              LPCSTR directory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION info)
    {
        s_names.push_back(application ? application : "<none>");
        return s_real(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                      directory, startup, info);
    }

    static inline CreateCall s_real = nullptr;
    static inline std::vector<std::string> s_names;
    VellumirTest::ImportSwap _swap;
};

TEST_F(SignedLaunchTest, TheFileStartedIsTheFileVerified)
{
    // A signed file named without an extension beside an unsigned one with ".exe". Windows appends
    // ".exe" to a program that the command line names without one; Wine starts the file as named.
    // So the launch is also watched at the process creation: the verified path is handed over as the
    // program itself, which no search or appended extension touches.
    const std::wstring who = folder + L"who";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), who));
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-unsigned.exe"), who + L".exe"));
    ApplicationNameWatch watch;
    ASSERT_TRUE(watch.Installed());
    DWORD exitCode = 12345;
    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(Utf8(who), "", Utf8(workDir), &exitCode, 30000));
    EXPECT_EQ(exitCode, kServiceUsageExit) << "the signed program ran";
    EXPECT_EQ(Echoed(), "<not started>");
    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(
        Utf8(who), "", Utf8(workDir), [] { return true; }, &exitCode));
    EXPECT_EQ(ApplicationNameWatch::Names(), (std::vector<std::string>{Utf8(who), Utf8(who)}));
    SecurityFixtures::Remove(who);
    SecurityFixtures::Remove(who + L".exe");
}

TEST_F(SignedLaunchTest, TheVerifiedFileIsHeldUntilTheLaunchReturns)
{
    // The check of the second form runs between the verify and the child's first instruction: the
    // file must not change, go or be replaced while it runs.
    const std::wstring moved = folder + L"Moved.exe";
    DWORD writeError = 0, deleteError = 0, moveError = 0, copyError = 0;
    DWORD exitCode = 0;
    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(
        Utf8(signedEcho), "held", Utf8(workDir),
        [&] {
            const Vellumir::UniqueFileHandle writer(
                CreateFileW(signedEcho.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            writeError = writer ? 0 : GetLastError();
            deleteError = DeleteFileW(signedEcho.c_str()) ? 0 : GetLastError();
            moveError = MoveFileExW(signedEcho.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
            copyError = CopyFileW(unsignedEcho.c_str(), signedEcho.c_str(), FALSE) ? 0 : GetLastError();
            return true;
        },
        &exitCode));
    EXPECT_EQ(writeError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(deleteError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(moveError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_NE(copyError, 0u);
    EXPECT_EQ(Echoed(), "\"" + Utf8(signedEcho) + "\" held");
    // Held no longer once the launch has returned.
    EXPECT_TRUE(MoveFileExW(signedEcho.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) << GetLastError();
    SecurityFixtures::Remove(moved);
}

}  // namespace
