// The signed launch: only files that carry the maker's signature start, with "path" args as the
// command line. EchoArgs.exe writes the command line it got into its working directory.

#include "SecurityFixtures.h"

#include "Utilities/Security/Security.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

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

}  // namespace
