// The maker's signer check on real files signed under the test PKI, verified by Wine's WinTrust.

#include "SecurityFixtures.h"

#include "Utilities/Process/UtilProcess.h"
#include "Utilities/Security/Security.h"
#include "Utilities/Security/SecurityInternal.h"
#include "Utilities/Security/WinTrustSignatureSettings.h"
#include "Utilities/String/UtilString.h"

#include "ImportSwap.h"
#include "LogCapture.h"
#include "RunProgram.h"
#include "ScopedResource.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>
#include <vector>

using SecurityFixtures::Signed;
using SecurityFixtures::Utf8;
using UtilSecurity::SignerList;

namespace {

std::string Ansi(const std::wstring& text) { return UtilString::WstrToStr(text, CP_ACP); }

const char kSignerReading[] = "`anonymous-namespace'::_GetSignerFromhWVTStateData";

struct SignedFileCase {
    const wchar_t* file;
    bool isMakerSigned;
    const char* why;
};

const SignedFileCase kSignedFiles[] = {
    {L"brunevo-maker.exe", true, "signed by \"Quillfen, Inc.\" under the trusted test root"},
    {L"brunevo-unsigned.exe", false, "no signature"},
    {L"brunevo-other.exe", false, "another maker"},
    {L"brunevo-lowercase.exe", false, "\"quillfen, inc.\": letter case counts"},
    {L"brunevo-trailing.exe", false, "\"Quillfen, Inc. \": a trailing blank counts"},
    {L"brunevo-labs.exe", false, "\"Quillfen, Inc. Labs\": a longer name is another name"},
    {L"brunevo-tampered.exe", false, "one byte changed after signing"},
    {L"brunevo-other-nest-maker.exe", false, "the maker only as a secondary signature"},
    {L"brunevo-maker-nest-other.exe", true, "the maker primary, another maker secondary"},
    {L"brunevo-maker-two-nested.exe", true, "the maker primary, two secondary signatures"},
    // Wine accepts a chain that ends in a self-signed root nobody trusts; Windows reports
    // CERT_E_UNTRUSTEDROOT for this file and the answer there is false.
    {L"brunevo-selfsigned.exe", true, "maker name under an untrusted self-signed root (Wine accepts it)"},
    {L"brunevo-missing.exe", false, "no such file"},
};

TEST(MakerSignatureTest, DecidesEachSignedFileByItsPrimarySigner)
{
    for (const auto& c : kSignedFiles) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(UtilSecurity::_IsQuillfenSignedFile(Utf8(Signed(c.file))), c.isMakerSigned) << Utf8(c.file);
    }
}

TEST(MakerSignatureTest, EmptyPathIsRefusedWithoutTouchingTheList)
{
    SignerList signers{{L"kept", true}};
    EXPECT_FALSE(UtilSecurity::_GetSignersFromFile(L"", false, signers));
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(signers[0].first, L"kept");
    EXPECT_FALSE(UtilSecurity::_IsQuillfenSignedFile(""));
}

TEST(MakerSignatureTest, ReadsTheMakerAsTheVerifiedPrimarySigner)
{
    VellumirTest::LogCapture log;
    SignerList signers{{L"stale", false}};
    EXPECT_TRUE(UtilSecurity::_GetSignersFromFile(Signed(L"brunevo-maker.exe"), false, signers));
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(signers[0].first, L"Quillfen, Inc.");
    EXPECT_TRUE(signers[0].second);
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(MakerSignatureTest, NamesAreReadExactlyAsTheCertificateHoldsThem)
{
    const struct {
        const wchar_t* file;
        const wchar_t* name;
    } cases[] = {
        {L"brunevo-lowercase.exe", L"quillfen, inc."},
        {L"brunevo-trailing.exe", L"Quillfen, Inc. "},
        {L"brunevo-labs.exe", L"Quillfen, Inc. Labs"},
        {L"brunevo-other.exe", L"Halvard Tools Ltd"},
    };
    for (const auto& c : cases) {
        SignerList signers;
        EXPECT_TRUE(UtilSecurity::_GetSignersFromFile(Signed(c.file), false, signers)) << Utf8(c.file);
        ASSERT_EQ(signers.size(), 1u) << Utf8(c.file);
        EXPECT_EQ(signers[0].first, c.name);
        EXPECT_TRUE(signers[0].second);
    }
}

TEST(MakerSignatureTest, UnsignedFileGivesNoSignerAndOneWarning)
{
    VellumirTest::LogCapture log;
    SignerList signers{{L"stale", true}};
    EXPECT_FALSE(UtilSecurity::_GetSignersFromFile(Signed(L"brunevo-unsigned.exe"), false, signers));
    EXPECT_TRUE(signers.empty()) << "the list is emptied before the file is read";
    // Wine leaves provider data without a signer for an unsigned file (TRUST_E_NOSIGNATURE).
    EXPECT_TRUE(log.Has(spdlog::level::warn, kSignerReading,
                        "Call WTHelperGetProvSignerFromChain() to get Provider Signer failed"))
        << VellumirTest::Describe(log.Records());
    EXPECT_EQ(log.Records().size(), 1u) << VellumirTest::Describe(log.Records());
}

TEST(MakerSignatureTest, TamperedFileDoesNotVerify)
{
    VellumirTest::LogCapture log;
    SignerList signers{{L"stale", true}};
    EXPECT_FALSE(UtilSecurity::_GetSignersFromFile(Signed(L"brunevo-tampered.exe"), false, signers));
    EXPECT_FALSE(UtilSecurity::_IsQuillfenSignedFile(Utf8(Signed(L"brunevo-tampered.exe"))));
    // Wine stops at the digest check (TRUST_E_BAD_DIGEST) before it records a signer, so the list is
    // emptied and gets no entry. Windows reads the signer and marks the entry unverified; the seam
    // tests hold that reading.
    EXPECT_TRUE(signers.empty()) << Utf8(signers.empty() ? L"" : signers[0].first);
    EXPECT_TRUE(log.Has(spdlog::level::warn, kSignerReading,
                        "Call WTHelperGetProvSignerFromChain() to get Provider Signer failed"))
        << VellumirTest::Describe(log.Records());
}

TEST(MakerSignatureTest, VisitsEverySecondarySignature)
{
    SignerList signers;
    EXPECT_TRUE(UtilSecurity::_GetSignersFromFile(Signed(L"brunevo-maker-two-nested.exe"), false, signers));
    ASSERT_EQ(signers.size(), 3u) << "the primary and both nested signatures";
    EXPECT_EQ(signers[0].first, L"Quillfen, Inc.");
    // Wine counts the nested signatures (cSecondarySigs) but ignores dwIndex and verifies the primary
    // signature again for each index, so every entry names the primary signer here. Windows would
    // list "Halvard Tools Ltd" and "Quillfen, Inc. Labs"; the seam tests cover that reading.
    for (const auto& [name, verified] : signers) {
        EXPECT_EQ(name, L"Quillfen, Inc.");
        EXPECT_TRUE(verified);
    }
}

TEST(MakerSignatureTest, NarrowPathIsReadInTheAnsiCodePage)
{
    ASSERT_TRUE(SecurityFixtures::AnsiCodePageIs1252());
    const std::wstring copy = L"C:\\Vellumir Tests\\Signatur \u00e9\u00df\\maker.exe";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"brunevo-maker.exe"), copy));
    EXPECT_TRUE(UtilSecurity::_IsQuillfenSignedFile(Ansi(copy)));
    EXPECT_FALSE(UtilSecurity::_IsQuillfenSignedFile(Utf8(copy))) << "its UTF-8 bytes name no file in code page 1252";
    SecurityFixtures::Remove(copy);

    // A character code page 1252 cannot hold: the ANSI calls see '?' in its place, which names no file.
    const std::wstring beyond = L"C:\\Vellumir Tests\\Signatur \u4e2d\\maker.exe";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"brunevo-maker.exe"), beyond));
    EXPECT_EQ(Ansi(beyond), "C:\\Vellumir Tests\\Signatur ?\\maker.exe");
    EXPECT_FALSE(UtilSecurity::_IsQuillfenSignedFile(Ansi(beyond)));
    EXPECT_FALSE(UtilSecurity::_IsQuillfenSignedFile(Utf8(beyond)));
    SecurityFixtures::Remove(beyond);
}

TEST(MakerSignatureTest, RunningProcessIsJudgedByTheFileItRuns)
{
    ASSERT_TRUE(SecurityFixtures::AnsiCodePageIs1252());
    // The maker's program at the UTF-8 reading of the bytes, an unsigned one at their ANSI reading.
    const auto paths = SecurityFixtures::EncodedPath();
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-maker.exe"), paths.asUtf8));
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-unsigned.exe"), paths.asAnsi));
    {
        SecurityFixtures::WaitingChild unsignedChild(paths.asAnsi);
        ASSERT_TRUE(unsignedChild.Running());
        ASSERT_EQ(UtilProcess::GetProcessImagePath(unsignedChild.Id()), paths.narrow) << "the snapshot's ANSI bytes";
        EXPECT_FALSE(UtilSecurity::IsValidQuillfenSignature(unsignedChild.Id()));
    }
    {
        SecurityFixtures::WaitingChild makerChild(paths.asUtf8);
        ASSERT_TRUE(makerChild.Running());
        EXPECT_TRUE(UtilSecurity::IsValidQuillfenSignature(makerChild.Id()));
    }
    SecurityFixtures::Remove(paths.asUtf8);
    SecurityFixtures::Remove(paths.asAnsi);
}

TEST(MakerSignatureTest, ProcessThatDoesNotExistIsNotSigned)
{
    VellumirTest::LogCapture log;
    EXPECT_FALSE(UtilSecurity::IsValidQuillfenSignature(0xFFFFFFF0u));
    EXPECT_TRUE(log.RecordsOf("UtilSecurity::IsValidQuillfenSignature").empty());
    // The empty image path stops before any trust call, so the signer reading says nothing either.
    EXPECT_TRUE(log.RecordsOf(kSignerReading).empty()) << VellumirTest::Describe(log.Records());
}

TEST(MakerSignatureTest, ThisUnsignedTestProgramIsNotSigned)
{
    EXPECT_FALSE(UtilSecurity::IsValidQuillfenSignature(GetCurrentProcessId()));
}

TEST(MakerSignatureTest, ProcessesAreJudgedByTheirMainModule)
{
    const std::wstring folder = L"C:\\Vellumir Tests\\Running\\";
    for (const auto& [variant, expected] :
         {std::pair{L"echo-maker.exe", true}, std::pair{L"echo-unsigned.exe", false}}) {
        const std::wstring path = folder + variant;
        ASSERT_TRUE(SecurityFixtures::Place(Signed(variant), path));
        {
            SecurityFixtures::WaitingChild child(path);
            ASSERT_TRUE(child.Running());
            EXPECT_EQ(UtilSecurity::IsValidQuillfenSignature(child.Id()), expected) << Utf8(path);
        }
        SecurityFixtures::Remove(path);
    }
}

// The kernel's name for a process's image in UTF-8, or empty when there is no such running process.
std::string KernelNameOf(DWORD processId)
{
    const Vellumir::UniqueHandle process(processId ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId)
                                                   : nullptr);
    if (!process) return std::string();
    return Utf8(UtilSecurity::detail::KernelImageName(process.Get()));
}

TEST(ParentCheckTest, RefusalIsOneCriticalRecordOfTheParentCheck)
{
    // This test program's parent is not the host service: refused, and the one record carries the
    // parent's id and path as read. Started from outside Wine it has no parent: id 0, which names no
    // process, so the path is empty (the program is not judged as its own parent).
    const DWORD parentId = UtilProcess::GetParentPid(GetCurrentProcessId());
    const std::string parentPath = KernelNameOf(parentId);
    VellumirTest::LogCapture log;
    EXPECT_FALSE(UtilSecurity::IsQorvelParentProcess());
    const auto records = log.RecordsOf("UtilSecurity::IsQorvelParentProcess");
    ASSERT_EQ(records.size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_EQ(records[0].level, spdlog::level::critical);
    EXPECT_EQ(records[0].message, "Check parent process signature and path failed, ppid=" + std::to_string(parentId) +
                                      ", path=" + parentPath);
}

// ---- Cases run in a child of this program, started the way they need ----

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// Runs one disabled case of this program as the last words of `launcher` (a command line whose
// program starts the rest of its line as its child; empty: none) and passes its outcome on.
VellumirTest::RunResult RunChildCase(const std::wstring& launcher, const char* testName)
{
    const std::wstring self = VellumirTest::BesideThisProgram(L"SecurityTests.exe");
    std::wstring line =
        Quoted(self) + L" --gtest_also_run_disabled_tests --gtest_filter=" + SecurityFixtures::FromUtf8(testName);
    if (!launcher.empty()) line = launcher + L" " + line;
    const VellumirTest::RunResult run = VellumirTest::RunProgram(line);
    EXPECT_TRUE(run.started) << run.startError;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
    return run;
}

// While alive, GetProcessTimes reports every process but this one as created `offset` (100 ns
// units) after this process, the way a process that took over the parent's id after it ended would
// show.
class ParentCreatedAt {
public:
    explicit ParentCreatedAt(LONGLONG offset)
        : _swap("kernel32.dll", "GetProcessTimes", reinterpret_cast<void*>(&Times))
    {
        s_offset = offset;
        s_real = reinterpret_cast<TimesCall>(_swap.Real());
    }
    bool Installed() const { return _swap.Installed(); }

private:
    using TimesCall = BOOL(WINAPI*)(HANDLE, LPFILETIME, LPFILETIME, LPFILETIME, LPFILETIME);

    static BOOL WINAPI Times(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel, LPFILETIME user)
    {
        if (!s_real(process, created, exited, kernel, user)) return FALSE;
        if (GetProcessId(process) == GetCurrentProcessId()) return TRUE;
        FILETIME own, unused1, unused2, unused3;
        if (!s_real(GetCurrentProcess(), &own, &unused1, &unused2, &unused3)) return FALSE;
        ULARGE_INTEGER time;
        time.LowPart = own.dwLowDateTime;
        time.HighPart = own.dwHighDateTime;
        time.QuadPart += s_offset;
        created->dwLowDateTime = time.LowPart;
        created->dwHighDateTime = time.HighPart;
        return TRUE;
    }

    static inline LONGLONG s_offset = 0;
    static inline TimesCall s_real = nullptr;
    VellumirTest::ImportSwap _swap;
};

const char kInAChildOfTheService[] = "ParentCheckTest.DISABLED_InAChildOfTheService";

// In a child of the signed service at its install path.
TEST(ParentCheckTest, DISABLED_InAChildOfTheService)
{
    EXPECT_TRUE(UtilSecurity::IsQorvelParentProcess()) << "the service that started this program";
    {
        // The same tick as this process's creation: the clock cannot tell them apart.
        ParentCreatedAt sameTime(0);
        ASSERT_TRUE(sameTime.Installed());
        EXPECT_TRUE(UtilSecurity::IsQorvelParentProcess());
    }
    ParentCreatedAt later(1);
    ASSERT_TRUE(later.Installed());
    VellumirTest::LogCapture log;
    EXPECT_FALSE(UtilSecurity::IsQorvelParentProcess());
    const DWORD parentId = UtilProcess::GetParentPid(GetCurrentProcessId());
    EXPECT_TRUE(log.Has(spdlog::level::critical, "UtilSecurity::IsQorvelParentProcess",
                        "Check parent process signature and path failed, ppid=" + std::to_string(parentId) +
                            ", path=" + Utf8(SecurityFixtures::HostServicePath())))
        << VellumirTest::Describe(log.Records());
}

TEST(ParentCheckTest, AParentCreatedAfterItsChildIsNotItsParent)
{
    // Ids are reused: whatever holds the parent's id now must already have run when this process
    // was created. The creation times are the seam: no test can make the platform hand a dead
    // parent's id to a new process on demand.
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), SecurityFixtures::HostServicePath()));
    RunChildCase(Quoted(SecurityFixtures::HostServicePath()), kInAChildOfTheService);
    SecurityFixtures::Remove(SecurityFixtures::HostServicePath());
}

// Starts `commandLine` with `parent` named as its parent, without standard handles (a child
// inherits handles from the parent named, not from this program); its exit code, or STILL_ACTIVE
// (after failing the test and ending it) when it does not end within a minute.
DWORD RunAsChildOf(HANDLE parent, std::wstring commandLine)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof(parent),
                                   nullptr, nullptr)) {
        ADD_FAILURE() << "cannot name the parent: " << GetLastError();
        return STILL_ACTIVE;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT,
                                        nullptr, nullptr, &startup.StartupInfo, &info) != FALSE;
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
        ADD_FAILURE() << "cannot start the child: " << error;
        return STILL_ACTIVE;
    }
    const Vellumir::UniqueHandle process(info.hProcess);
    const Vellumir::UniqueHandle thread(info.hThread);
    DWORD exitCode = STILL_ACTIVE;
    if (WaitForSingleObject(process.Get(), 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the child did not end within a minute; ending it";
        TerminateProcess(process.Get(), 1);
        WaitForSingleObject(process.Get(), 10000);
        return STILL_ACTIVE;
    }
    GetExitCodeProcess(process.Get(), &exitCode);
    return exitCode;
}

TEST(ParentCheckTest, AnyProgramThatMayCreateProcessesInTheServiceCanNameItAsParent)
{
    // What the check does not protect against: this unsigned program opens the running signed
    // service for PROCESS_CREATE_PROCESS and starts a program with the service named as its parent.
    // To the check that program is a child of the service, so the service must run under an account
    // whose processes the host's user cannot open. Here the service runs as this program's own user.
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), SecurityFixtures::HostServicePath()));
    {
        SecurityFixtures::WaitingChild service(SecurityFixtures::HostServicePath(), nullptr,
                                               Signed(L"echo-unsigned.exe"));
        ASSERT_TRUE(service.Running());
        const Vellumir::UniqueHandle parent(OpenProcess(PROCESS_CREATE_PROCESS, FALSE, service.Id()));
        ASSERT_TRUE(parent) << GetLastError();
        // The case ParentCheckTest.AParentCreatedAfterItsChildIsNotItsParent sees pass in a true
        // child of the service passes (exit code 0) in this one as well.
        const std::wstring self = VellumirTest::BesideThisProgram(L"SecurityTests.exe");
        EXPECT_EQ(RunAsChildOf(parent.Get(), Quoted(self) + L" --gtest_also_run_disabled_tests --gtest_filter=" +
                                                 SecurityFixtures::FromUtf8(kInAChildOfTheService)),
                  0u);
    }
    SecurityFixtures::Remove(SecurityFixtures::HostServicePath());
}

// In a child of a program that claims the maker's file in one of the ways a process can.
TEST(MakerSignatureTest, DISABLED_InAChildOfAClaimingProgram)
{
    const DWORD parentId = UtilProcess::GetParentPid(GetCurrentProcessId());
    ASSERT_FALSE(KernelNameOf(parentId).empty()) << "the parent " << parentId << " runs and has a name";
    EXPECT_FALSE(UtilSecurity::IsValidQuillfenSignature(parentId));
}

TEST(MakerSignatureTest, AProcessThatClaimsTheMakersFileIsNotSigned)
{
    // The maker's host at the admitted path, placed before any of the claiming programs starts.
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"brunevo-maker.exe"), SecurityFixtures::AdmittedHostPath()));
    const std::wstring masquerade = SecurityFixtures::FromUnixPath(VELLUMIR_MASQUERADE_PATH);
    const std::wstring swapper = L"C:\\Vellumir Tests\\Swap\\host.exe";
    const struct {
        const char* why;
        std::wstring from, placeAt;  // a program placed for the case ("" when none)
        std::wstring launcher;
        std::string shows;  // the launcher's output line that shows its claim took
    } cases[] = {
        {"renamed its running image away and copied the maker's file to its name", masquerade, swapper,
         Quoted(swapper) + L" --swap " + Quoted(Signed(L"brunevo-maker.exe")) + L" start", "swapped=1"},
        {"runs at a look-alike of the admitted path, whose best-fit form names the maker's file",
         Signed(L"service-unsigned.exe"), SecurityFixtures::LookAlikeHostPath(),
         Quoted(SecurityFixtures::LookAlikeHostPath()), ""},
        {"rewrote its loader entry to the admitted path", L"", L"",
         Quoted(masquerade) + L" " + Quoted(SecurityFixtures::AdmittedHostPath()) + L" start",
         "snapshot=" + Utf8(SecurityFixtures::AdmittedHostPath())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (!c.placeAt.empty()) {
            ASSERT_TRUE(SecurityFixtures::Place(c.from, c.placeAt));
        }
        const VellumirTest::RunResult run =
            RunChildCase(c.launcher, "MakerSignatureTest.DISABLED_InAChildOfAClaimingProgram");
        EXPECT_NE(run.output.find(c.shows), std::string::npos) << "the claim did not take\n" << run.output;
        if (!c.placeAt.empty()) {
            SecurityFixtures::Remove(c.placeAt + L".old");
            SecurityFixtures::Remove(c.placeAt);
        }
    }
    EXPECT_TRUE(UtilSecurity::_IsQuillfenSignedFile(Utf8(Signed(L"brunevo-maker.exe"))));
    SecurityFixtures::RemoveLookAlikeTree();
    SecurityFixtures::Remove(SecurityFixtures::AdmittedHostPath());
}

// ---- The image check: is the file held at the kernel's name the process's image? ----

constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusUnsuccessful = static_cast<LONG>(0xC0000001);
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
constexpr ULONG kProcessImageFileMapping = 44;

// What the image question was asked last, and the answer the stand-in gives.
struct ImageQuestion {
    LONG answer = kStatusSuccess;
    int asked = 0;
    HANDLE process = nullptr;
    ULONG infoClass = 0;
    ULONG length = 0;
    HANDLE file = nullptr;
    BY_HANDLE_FILE_INFORMATION fileIdentity{};
};

ImageQuestion g_question;

LONG WINAPI AnswerImageQuestion(HANDLE process, ULONG infoClass, void* info, ULONG length, ULONG* /*returned*/)
{
    ++g_question.asked;
    g_question.process = process;
    g_question.infoClass = infoClass;
    g_question.length = length;
    g_question.file = length == sizeof(HANDLE) ? *static_cast<HANDLE*>(info) : nullptr;
    if (!GetFileInformationByHandle(g_question.file, &g_question.fileIdentity)) g_question.fileIdentity = {};
    return g_question.answer;
}

UtilSecurity::detail::TrustCalls AnsweringImageQuestion(LONG answer)
{
    g_question = ImageQuestion{};
    g_question.answer = answer;
    UtilSecurity::detail::TrustCalls trust = UtilSecurity::detail::PlatformTrustCalls();
    trust.queryInformationProcess = &AnswerImageQuestion;
    return trust;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const std::wstring& path)
{
    const Vellumir::UniqueFileHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                      OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION b{};
    if (!file || !GetFileInformationByHandle(file.Get(), &b)) return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

TEST(ImageCheckTest, ThePlatformsAnswerDecidesAndOnlyAnUnknownQuestionFallsBack)
{
    // The maker's program running from a user folder, judged through each answer the platform can
    // give; then the same after its file was renamed away and back, which sets its change time.
    const std::wstring path = L"C:\\Vellumir Tests\\Image\\echo.exe";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-maker.exe"), path));
    {
        SecurityFixtures::WaitingChild child(path);
        ASSERT_TRUE(child.Running());
        const Vellumir::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, child.Id()));
        ASSERT_TRUE(process);
        const struct {
            LONG answer;
            bool unchanged, changed;  // the judgement before and after the rename
            const char* why;
        } cases[] = {
            {kStatusSuccess, true, true, "the platform says it is the image: its answer is final"},
            {kStatusUnsuccessful, false, false, "it says no (another file)"},
            {kStatusAccessDenied, false, false, "the process handle may not ask"},
            {kStatusNotImplemented, false, false, "a failure other than an unknown class does not fall back"},
            {kStatusInvalidInfoClass, true, false, "the class is unknown (Wine): a file changed since is refused"},
        };
        const auto judge = [&](bool changed) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.why) + (changed ? ", after the rename" : ""));
                const auto trust = AnsweringImageQuestion(c.answer);
                EXPECT_EQ(UtilSecurity::detail::IsQuillfenSignedImage(trust, process.Get(), path),
                          changed ? c.changed : c.unchanged);
                ASSERT_EQ(g_question.asked, 1);
                EXPECT_EQ(g_question.process, process.Get());
                EXPECT_EQ(g_question.infoClass, kProcessImageFileMapping);
                EXPECT_EQ(g_question.length, sizeof(HANDLE));
                EXPECT_TRUE(SameFile(g_question.fileIdentity, path)) << "the question names the held file";
            }
            // Wine's own answer, and the judgement through it.
            HANDLE file = nullptr;
            EXPECT_EQ(UtilSecurity::detail::PlatformTrustCalls().queryInformationProcess(
                          process.Get(), kProcessImageFileMapping, &file, sizeof(file), nullptr),
                      kStatusInvalidInfoClass)
                << "Wine answers this class now: the fallback is no longer what runs here";
            EXPECT_EQ(UtilSecurity::IsValidQuillfenSignature(child.Id()), !changed);
        };
        judge(false);
        ASSERT_TRUE(MoveFileExW(path.c_str(), (path + L".moved").c_str(), 0)) << GetLastError();
        ASSERT_TRUE(MoveFileExW((path + L".moved").c_str(), path.c_str(), 0)) << GetLastError();
        judge(true);
    }
    SecurityFixtures::Remove(path);
}

TEST(ImageCheckTest, TheVerifyReadsTheFileHeldForTheQuestion)
{
    // A name opened again for the verify could by then name another file than the one the platform
    // was asked about; the verify is handed the held file itself.
    static HANDLE verified;
    verified = nullptr;
    auto trust = AnsweringImageQuestion(kStatusSuccess);
    trust.winVerifyTrust = [](HWND, GUID*, LPVOID data) -> LONG {
        const auto* trustData = static_cast<VellumirTrust::TrustData*>(data);
        if (trustData->dwStateAction == WTD_STATEACTION_VERIFY) verified = trustData->pFile->hFile;
        return TRUST_E_NOSIGNATURE;
    };
    EXPECT_FALSE(UtilSecurity::detail::IsQuillfenSignedImage(trust, GetCurrentProcess(), Signed(L"echo-maker.exe")));
    ASSERT_NE(g_question.file, nullptr);
    EXPECT_EQ(verified, g_question.file);
}

TEST(ImageCheckTest, TheNameIsOpenedAsTheKernelHoldsIt)
{
    // A name with a trailing dot or blank names another file than its ordinary Win32 opening, which
    // strips them. Wine makes such files through "\\?\" names but starts no process from them
    // (CreateProcessW: error 2), so the kernel's name is given here, with the platform saying the
    // file is the image, as Windows would for the process started from it.
    const std::wstring folder = L"C:\\Vellumir Tests\\Dot\\";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-maker.exe"), folder + L"echo.exe"));
    for (const wchar_t* tail : {L".", L" "}) {
        const std::wstring name = folder + L"echo.exe" + tail;
        SCOPED_TRACE("\"" + Utf8(name) + "\"");
        const std::wstring verbatim = L"\\\\?\\" + name;
        ASSERT_TRUE(CopyFileW(Signed(L"echo-unsigned.exe").c_str(), verbatim.c_str(), FALSE)) << GetLastError();
        const auto trust = AnsweringImageQuestion(kStatusSuccess);
        EXPECT_FALSE(UtilSecurity::detail::IsQuillfenSignedImage(trust, GetCurrentProcess(), name));
        EXPECT_TRUE(SameFile(g_question.fileIdentity, verbatim)) << "the file held is the one the name names";
        DeleteFileW(verbatim.c_str());
    }
    const auto trust = AnsweringImageQuestion(kStatusSuccess);
    EXPECT_TRUE(UtilSecurity::detail::IsQuillfenSignedImage(trust, GetCurrentProcess(), folder + L"echo.exe"));
    SecurityFixtures::Remove(folder + L"echo.exe");
}

TEST(ImageCheckTest, AProcessThatMayNotBeAskedIsNotSigned)
{
    // The maker's program, its process object granting everyone only synchronize and limited
    // query: the image question needs query information, so the process is refused. Wine checks
    // process objects against their security descriptor.
    const std::wstring path = L"C:\\Vellumir Tests\\Image\\echo.exe";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"echo-maker.exe"), path));
    PSECURITY_DESCRIPTOR limited = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;0x101000;;;WD)", SDDL_REVISION_1,
                                                                     &limited, nullptr));
    const Vellumir::UniqueLocalMem owned(limited);
    SECURITY_ATTRIBUTES security{sizeof(security), limited, FALSE};
    {
        SecurityFixtures::WaitingChild child(path, &security);
        ASSERT_TRUE(child.Running());
        ASSERT_FALSE(Vellumir::UniqueHandle(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, child.Id())))
            << "the platform let the process be opened for query information";
        ASSERT_TRUE(Vellumir::UniqueHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.Id())));
        EXPECT_FALSE(UtilSecurity::IsValidQuillfenSignature(child.Id()));
    }
    SecurityFixtures::Remove(path);
}

// Code page 1252 reads every byte, so the strict reading shows only under a double-byte code page:
// this case runs on its own, as SecurityTestsDoubleByte, in a locale whose ANSI code page is 932.
TEST(MakerSignatureTest, DISABLED_UnderADoubleByteCodePage)
{
    ASSERT_EQ(GetACP(), 932u) << "Wine takes the code page from LC_ALL";
    static int verifyCalls;
    verifyCalls = 0;
    UtilSecurity::detail::TrustCalls trust = UtilSecurity::detail::PlatformTrustCalls();
    trust.winVerifyTrust = [](HWND, GUID*, LPVOID) -> LONG {
        ++verifyCalls;
        return TRUST_E_NOSIGNATURE;
    };
    // A lead byte followed by a blank is no character of code page 932: the path is refused before
    // any file is opened, where a lax reading would verify some other name ("a\u30fb b").
    EXPECT_FALSE(UtilSecurity::detail::_IsQuillfenSignedFile(trust, "C:\\Vellumir Tests\\a\x81 b.exe"));
    EXPECT_EQ(verifyCalls, 0);
    EXPECT_FALSE(UtilSecurity::detail::_IsQuillfenSignedFile(trust, "C:\\Vellumir Tests\\a\x81\x40 b.exe"));
    EXPECT_GT(verifyCalls, 0) << "a valid pair is read and verified";
}

}  // namespace
