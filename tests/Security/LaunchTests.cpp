// The signed launch: only files that carry the maker's signature start, with "path" args as the
// command line. EchoArgs.exe writes the command line it got into its working directory.

#include "SecurityFixtures.h"

#include "Utilities/Security/Security.h"
#include "Utilities/Security/SecurityInternal.h"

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

// While alive, watches this program's process creations: each wide call's program name is recorded
// and the probe, when one is given, runs right before the real creation; narrow calls are counted.
class CreationWatch {
public:
    explicit CreationWatch(std::function<void()> probe = {})
        : _wide("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&CreateWide)),
          _narrow("kernel32.dll", "CreateProcessA", reinterpret_cast<void*>(&CreateNarrow))
    {
        s_realWide = reinterpret_cast<WideCall>(_wide.Real());
        s_realNarrow = reinterpret_cast<NarrowCall>(_narrow.Real());
        s_programs.clear();
        s_narrowCalls = 0;
        s_probe = std::move(probe);
    }
    ~CreationWatch() { s_probe = nullptr; }
    // A program that does not import the narrow call cannot make it.
    bool Installed() const { return _wide.Installed(); }
    static const std::vector<std::wstring>& Programs() { return s_programs; }
    static int NarrowCalls() { return s_narrowCalls; }

private:
    using WideCall = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                   LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
    using NarrowCall = BOOL(WINAPI*)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                     LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);

    static BOOL WINAPI CreateWide(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags, LPVOID environment,
                                  LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info)
    {
        s_programs.push_back(application ? application : L"<none>");
        if (s_probe) s_probe();
        return s_realWide(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                          directory, startup, info);
    }

    static BOOL WINAPI CreateNarrow(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                    LPVOID environment, LPCSTR directory, LPSTARTUPINFOA startup,
                                    LPPROCESS_INFORMATION info)
    {
        ++s_narrowCalls;
        return s_realNarrow(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                            directory, startup, info);
    }

    static inline WideCall s_realWide = nullptr;
    static inline NarrowCall s_realNarrow = nullptr;
    static inline std::vector<std::wstring> s_programs;
    static inline int s_narrowCalls = 0;
    static inline std::function<void()> s_probe;
    VellumirTest::ImportSwap _wide;
    VellumirTest::ImportSwap _narrow;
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
    CreationWatch watch;
    ASSERT_TRUE(watch.Installed());
    DWORD exitCode = 12345;
    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(Utf8(who), "", Utf8(workDir), &exitCode, 30000));
    EXPECT_EQ(exitCode, kServiceUsageExit) << "the signed program ran";
    EXPECT_EQ(Echoed(), "<not started>");
    EXPECT_TRUE(UtilSecurity::LaunchQuillfenProcess(
        Utf8(who), "", Utf8(workDir), [] { return true; }, &exitCode));
    EXPECT_EQ(CreationWatch::Programs(), (std::vector<std::wstring>{who, who}));
    EXPECT_EQ(CreationWatch::NarrowCalls(), 0);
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

// Form 1 with a time-out, or form 2 with a check that admits the child.
bool LaunchByForm(int form, const std::string& path, const std::string& arguments, const std::wstring& workDir,
                  DWORD* exitCode)
{
    if (form == 1) return UtilSecurity::LaunchQuillfenProcess(path, arguments, Utf8(workDir), exitCode, 30000);
    return UtilSecurity::LaunchQuillfenProcess(
        path, arguments, Utf8(workDir), [] { return true; }, exitCode);
}

// The two handles name one file (the same volume and file index).
bool IsSameFile(HANDLE file, const std::wstring& path)
{
    const Vellumir::UniqueFileHandle other(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    if (!other || !GetFileInformationByHandle(file, &a) || !GetFileInformationByHandle(other.Get(), &b)) return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Narrow names are read in the OEM code page while this lives.
class OemFileApis {
public:
    OemFileApis() { SetFileApisToOEM(); }
    ~OemFileApis() { SetFileApisToANSI(); }
    OemFileApis(const OemFileApis&) = delete;
    OemFileApis& operator=(const OemFileApis&) = delete;
};

TEST_F(SignedLaunchTest, FileCallsSetToOemDoNotChangeWhatIsStarted)
{
    ASSERT_TRUE(SecurityFixtures::AnsiCodePageIs1252());
    ASSERT_EQ(GetOEMCP(), 437u) << "the case needs the OEM code page of English (United States)";
    // Byte 0x82 is U+201A in code page 1252 and U+00E9 in code page 437: the maker's program at the
    // ANSI reading, an unsigned one at the OEM reading, which the narrow process creation reads once
    // the file calls are set to OEM (Wine's as well as Windows').
    const std::string narrow = "C:\\Vellumir Tests\\Enc\\\x82.exe";
    const std::wstring asAnsi = L"C:\\Vellumir Tests\\Enc\\\u201A.exe";
    const std::wstring asOem = L"C:\\Vellumir Tests\\Enc\\\u00E9.exe";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), asAnsi));
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-unsigned.exe"), asOem));
    for (int form : {1, 2}) {
        SCOPED_TRACE("form " + std::to_string(form));
        CreationWatch watch;
        ASSERT_TRUE(watch.Installed());
        DWORD exitCode = 12345;
        bool launched = false;
        {
            OemFileApis oem;
            ASSERT_FALSE(AreFileApisANSI());
            launched = LaunchByForm(form, narrow, "", workDir, &exitCode);
        }
        EXPECT_TRUE(launched);
        EXPECT_EQ(exitCode, kServiceUsageExit) << "the maker's program, the one verified, ran";
        EXPECT_EQ(Echoed(), "<not started>");
        EXPECT_EQ(CreationWatch::Programs(), std::vector<std::wstring>{asAnsi});
        EXPECT_EQ(CreationWatch::NarrowCalls(), 0);
    }
    SecurityFixtures::Remove(asAnsi);
    SecurityFixtures::Remove(asOem);
}

TEST_F(SignedLaunchTest, TheVerifiedFileIsHeldWhenTheProcessIsCreated)
{
    const std::wstring moved = folder + L"Moved.exe";
    for (int form : {1, 2}) {
        SCOPED_TRACE("form " + std::to_string(form));
        DWORD writeError = 0, moveError = 0, deleteError = 0;
        CreationWatch watch([&] {
            const Vellumir::UniqueFileHandle writer(
                CreateFileW(signedEcho.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            writeError = writer ? 0 : GetLastError();
            moveError = MoveFileExW(signedEcho.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
            if (moveError == 0) MoveFileExW(moved.c_str(), signedEcho.c_str(), MOVEFILE_REPLACE_EXISTING);
            deleteError = DeleteFileW(signedEcho.c_str()) ? 0 : GetLastError();
        });
        ASSERT_TRUE(watch.Installed());
        DWORD exitCode = 0;
        EXPECT_TRUE(LaunchByForm(form, Utf8(signedEcho), "held", workDir, &exitCode));
        EXPECT_EQ(CreationWatch::Programs().size(), 1u);
        EXPECT_EQ(writeError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(moveError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(deleteError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(exitCode, 7u);
        SecurityFixtures::Remove(moved);
    }
}

TEST_F(SignedLaunchTest, EveryAbsoluteFormStartsTheSignedProgram)
{
    const char* paths[] = {
        "c:\\Vellumir Tests\\Signed Launch\\Echo Args.exe",
        "C:/Vellumir Tests/Signed Launch/Echo Args.exe",
        "\\\\?\\C:\\Vellumir Tests\\Signed Launch\\Echo Args.exe",
    };
    for (const char* path : paths) {
        for (int form : {1, 2}) {
            SCOPED_TRACE(std::string(path) + ", form " + std::to_string(form));
            SecurityFixtures::Remove(echoed);
            VellumirTest::LogCapture log;
            DWORD exitCode = 0;
            EXPECT_TRUE(LaunchByForm(form, path, "absolute", workDir, &exitCode));
            EXPECT_EQ(exitCode, 7u);
            EXPECT_EQ(Echoed(), std::string("\"") + path + "\" absolute");
            EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
        }
    }
}

// The platform's trust calls, watched: records whether each verify call reads the launched file
// through a handle and whether the image question about a child is asked with the launched file.
// The question is answered as the platform answers it or, when told, that the image is another file.
class TrustCallWatch {
public:
    TrustCallWatch(const std::wstring& launched, bool childImageIsAnotherFile)
    {
        s_launched = launched;
        s_anotherFile = childImageIsAnotherFile;
        s_verifies = s_verifiesThroughLaunchedFile = s_questions = s_questionsWithLaunchedFile = 0;
    }
    UtilSecurity::detail::TrustCalls Calls() const
    {
        UtilSecurity::detail::TrustCalls calls = Platform();
        calls.winVerifyTrust = &Verify;
        calls.queryInformationProcess = &Query;
        return calls;
    }
    static int Verifies() { return s_verifies; }
    static int VerifiesThroughLaunchedFile() { return s_verifiesThroughLaunchedFile; }
    static int ImageQuestions() { return s_questions; }
    static int ImageQuestionsWithLaunchedFile() { return s_questionsWithLaunchedFile; }

private:
    static const UtilSecurity::detail::TrustCalls& Platform() { return UtilSecurity::detail::PlatformTrustCalls(); }

    static LONG WINAPI Verify(HWND window, GUID* action, LPVOID data)
    {
        const auto* trustData = static_cast<const WINTRUST_DATA*>(data);
        if (trustData->dwStateAction == WTD_STATEACTION_VERIFY) {
            ++s_verifies;
            const HANDLE file = trustData->pFile->hFile;
            if (file && file != INVALID_HANDLE_VALUE && IsSameFile(file, s_launched)) ++s_verifiesThroughLaunchedFile;
        }
        return Platform().winVerifyTrust(window, action, data);
    }

    static LONG WINAPI Query(HANDLE process, ULONG infoClass, void* info, ULONG length, ULONG* returned)
    {
        constexpr ULONG kProcessImageFileMapping = 44;
        constexpr LONG kStatusUnsuccessful = static_cast<LONG>(0xC0000001);
        if (infoClass == kProcessImageFileMapping && GetProcessId(process) != GetCurrentProcessId()) {
            ++s_questions;
            if (length == sizeof(HANDLE) && IsSameFile(*static_cast<HANDLE*>(info), s_launched)) {
                ++s_questionsWithLaunchedFile;
            }
            // Any answer but success says the held file is not the child's image.
            if (s_anotherFile) return kStatusUnsuccessful;
        }
        return Platform().queryInformationProcess(process, infoClass, info, length, returned);
    }

    static inline std::wstring s_launched;
    static inline bool s_anotherFile = false;
    static inline int s_verifies = 0;
    static inline int s_verifiesThroughLaunchedFile = 0;
    static inline int s_questions = 0;
    static inline int s_questionsWithLaunchedFile = 0;
};

TEST_F(SignedLaunchTest, TheSuspendedChildRunsOnlyWhenItsImageIsTheHeldFile)
{
    // A file put at the name between the verify and the process creation cannot be made under test,
    // so the image question answers "another file" for the child instead.
    {
        TrustCallWatch watch(signedEcho, true);
        VellumirTest::LogCapture log;
        int checks = 0;
        DWORD exitCode = 12345;
        EXPECT_FALSE(UtilSecurity::detail::LaunchQuillfenProcess(
            watch.Calls(), Utf8(signedEcho), "another", Utf8(workDir),
            [&] {
                ++checks;
                return true;
            },
            &exitCode));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
        EXPECT_EQ(TrustCallWatch::ImageQuestions(), 1);
        EXPECT_EQ(TrustCallWatch::ImageQuestionsWithLaunchedFile(), 1);
        EXPECT_EQ(checks, 0) << "the caller's check is not asked about a child that is not the held file";
        EXPECT_EQ(exitCode, 1u) << "the child is ended unrun as a refused one";
        EXPECT_EQ(Echoed(), "<not started>");
        EXPECT_TRUE(VellumirTest::RecordsAre(
            log, {{spdlog::level::err, "UtilProcess::LaunchProcess",
                   "Functional check failed so terminating process, set ERROR_INVALID_FUNCTION"}}));
    }
    // The platform's own answer (under Wine, which does not know the question: the file is unchanged
    // since the child was created) lets the genuine child run.
    TrustCallWatch watch(signedEcho, false);
    int checks = 0;
    DWORD exitCode = 12345;
    EXPECT_TRUE(UtilSecurity::detail::LaunchQuillfenProcess(
        watch.Calls(), Utf8(signedEcho), "genuine", Utf8(workDir),
        [&] {
            ++checks;
            return true;
        },
        &exitCode));
    EXPECT_EQ(TrustCallWatch::ImageQuestionsWithLaunchedFile(), 1);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(exitCode, 7u);
    EXPECT_EQ(Echoed(), "\"" + Utf8(signedEcho) + "\" genuine");
}

TEST_F(SignedLaunchTest, TheVerifyReadsTheHeldFile)
{
    for (int form : {1, 2}) {
        SCOPED_TRACE("form " + std::to_string(form));
        TrustCallWatch watch(signedEcho, false);
        DWORD exitCode = 0;
        const bool launched =
            form == 1 ? UtilSecurity::detail::LaunchQuillfenProcess(watch.Calls(), Utf8(signedEcho), "", Utf8(workDir),
                                                                    &exitCode, 30000)
                      : UtilSecurity::detail::LaunchQuillfenProcess(
                            watch.Calls(), Utf8(signedEcho), "", Utf8(workDir), [] { return true; }, &exitCode);
        EXPECT_TRUE(launched);
        EXPECT_EQ(exitCode, 7u);
        ASSERT_GT(TrustCallWatch::Verifies(), 0);
        EXPECT_EQ(TrustCallWatch::VerifiesThroughLaunchedFile(), TrustCallWatch::Verifies());
    }
}

}  // namespace
