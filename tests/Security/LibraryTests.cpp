// Vellumir.dll end to end: the sample host Brunevo.exe loads the real DLL in the Wine prefix, at the
// admitted path and elsewhere, and drives the exports; its output lines are read back here.

#include "Bytes.h"
#include "RunProgram.h"
#include "SecurityFixtures.h"
#include "Spread.h"

#include "Utilities/Crypto/SecretHider.h"
#include "Utilities/Security/SecurityInternal.h"
#include "Utilities/String/UtilString.h"
#include "library/Entry.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using SecurityFixtures::AdmittedHostPath;
using SecurityFixtures::Field;
using SecurityFixtures::FromUnixPath;
using SecurityFixtures::HostServicePath;
using SecurityFixtures::LookAlikeHostPath;
using SecurityFixtures::LookAlikeInstallFolder;
using SecurityFixtures::RemoveLookAlikeTree;
using SecurityFixtures::Signed;
using SecurityFixtures::Utf8;
using VellumirTest::RunProgram;
using VellumirTest::RunResult;

namespace {

constexpr DWORD kRefusedExit = 10;      // Brunevo.exe: LoadLibrary failed
constexpr DWORD kDllInitFailed = 1114;  // ERROR_DLL_INIT_FAILED: DllMain answered FALSE

const std::wstring kTestFolder = L"C:\\Vellumir Tests\\";

std::wstring DllPath() { return FromUnixPath(VELLUMIR_DLL_PATH); }

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// The host at hostPath (spelled as given) with the build's DLL.
std::wstring HostLine(const std::wstring& hostPath, const std::wstring& arguments)
{
    return Quoted(hostPath) + L" --dll " + Quoted(DllPath()) + L" " + arguments;
}

std::string Utf16Hex(const std::wstring& text, bool withNul)
{
    return VellumirTest::LowerHex(VellumirTest::WideBytes(withNul ? text + L'\0' : text));
}

std::string Untouched(size_t bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes; ++i) out += "ab";
    return out;
}

std::string Seal(const std::string& secret)
{
    SecretHider store;
    std::string sealed;
    EXPECT_TRUE(store.MakeSecretWithPassword(secret, sealed, true, true));
    return sealed;
}

class LibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The store password and one secret through the sealing tool, the way the demo makes them.
        const std::wstring tool = Quoted(FromUnixPath(VELLUMIR_SEAL_PATH));
        RunResult renewed = RunProgram(tool + L" renew");
        ASSERT_EQ(renewed.exitCode, 0u) << renewed.output;
        RunResult sealed = RunProgram(tool + L" seal \"s3cret value\"");
        ASSERT_EQ(sealed.exitCode, 0u) << sealed.output;
        asciiSealed = new std::string(sealed.output.substr(0, sealed.output.find_first_of("\r\n")));
        ASSERT_TRUE(SecurityFixtures::Place(Signed(L"brunevo-maker.exe"), AdmittedHostPath()));
    }
    static void TearDownTestSuite()
    {
        SecretHider store;
        store.PurgePassword();
        SecurityFixtures::Remove(AdmittedHostPath());
        SecurityFixtures::Remove(HostServicePath());
        delete asciiSealed;
        asciiSealed = nullptr;
    }
    void TearDown() override
    {
        // Every test leaves the admitted host as the maker's signed one.
        SecurityFixtures::Place(Signed(L"brunevo-maker.exe"), AdmittedHostPath());
    }

    static std::string* asciiSealed;
};

std::string* LibraryTest::asciiSealed = nullptr;

// ---- The refusal matrix ----

TEST_F(LibraryTest, OnlyTheMakersSignedFileAtTheAdmittedPathLoadsTheLibrary)
{
    const struct {
        const wchar_t* variant;
        bool loads;
    } cases[] = {
        {L"brunevo-maker.exe", true},      {L"brunevo-unsigned.exe", false},         {L"brunevo-other.exe", false},
        {L"brunevo-lowercase.exe", false}, {L"brunevo-trailing.exe", false},         {L"brunevo-labs.exe", false},
        {L"brunevo-tampered.exe", false},  {L"brunevo-other-nest-maker.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.variant));
        ASSERT_TRUE(SecurityFixtures::Place(Signed(c.variant), AdmittedHostPath()));
        const RunResult run = RunProgram(HostLine(AdmittedHostPath(), L"probe"));
        ASSERT_TRUE(run.started);
        if (c.loads) {
            EXPECT_EQ(run.exitCode, 0u) << run.output;
            EXPECT_EQ(Field(run.output, "exports"), "4") << run.output;
        } else {
            EXPECT_EQ(run.exitCode, kRefusedExit) << run.output;
            EXPECT_EQ(Field(run.output, "error"), std::to_string(kDllInitFailed)) << run.output;
        }
    }
}

TEST_F(LibraryTest, TheSignedHostAnywhereElseIsRefused)
{
    const std::wstring applications = SecurityFixtures::InstallFolder() + L"Applications\\";
    const struct {
        std::wstring placeAt;  // where the signed host is copied ("" when it is the admitted file)
        std::wstring startAs;  // how it is started
        const char* why;
    } cases[] = {
        {kTestFolder + L"Other\\Brunevo\\Brunevo.exe", kTestFolder + L"Other\\Brunevo\\Brunevo.exe", "another folder"},
        {L"C:\\Program Files\\Quillfen\\Tovrelin\\Applications\\Brunevo\\Brunevo.exe",
         L"C:\\Program Files\\Quillfen\\Tovrelin\\Applications\\Brunevo\\Brunevo.exe", "the 64-bit program folder"},
        {applications + L"Brunevo.exe", applications + L"Brunevo.exe", "without the Brunevo folder"},
        {applications + L"Brunevo\\Brunevo2.exe", applications + L"Brunevo\\Brunevo2.exe", "another file name"},
        // The file system is case-insensitive: the same file, named in another letter case, which
        // the platform keeps in the image path.
        {L"", SecurityFixtures::InstallFolder() + L"applications\\Brunevo\\Brunevo.exe", "folder in lower case"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (!c.placeAt.empty()) {
            ASSERT_TRUE(SecurityFixtures::Place(Signed(L"brunevo-maker.exe"), c.placeAt));
        }
        const RunResult run = RunProgram(HostLine(c.startAs, L"probe"));
        ASSERT_TRUE(run.started) << Utf8(c.startAs) << " error " << run.startError;
        EXPECT_EQ(run.exitCode, kRefusedExit) << run.output;
        EXPECT_EQ(Field(run.output, "error"), std::to_string(kDllInitFailed)) << run.output;
        if (!c.placeAt.empty()) SecurityFixtures::Remove(c.placeAt);
    }
}

// Other spellings of the admitted file. Windows keeps a short name and the file name's letter case
// in the image path it reports. Wine does not: it resolves short names, forward slashes and "."
// segments, and takes the executable's file name from the directory, before the process exists.
// The drive is named by its device on both, so its letter comes back in upper case.
std::vector<std::wstring> OtherSpellingsOfTheAdmittedHost()
{
    wchar_t shortPath[MAX_PATH] = {};
    EXPECT_NE(GetShortPathNameW(AdmittedHostPath().c_str(), shortPath, MAX_PATH), 0u);
    EXPECT_NE(std::wstring(shortPath), AdmittedHostPath()) << "Wine made no short name";
    std::wstring slashes = AdmittedHostPath();
    for (auto& ch : slashes) {
        if (ch == L'\\') ch = L'/';
    }
    return {
        shortPath,
        slashes,
        SecurityFixtures::InstallFolder() + L"Applications\\.\\Brunevo\\Brunevo.exe",
        SecurityFixtures::InstallFolder() + L"Applications\\Brunevo\\brunevo.exe",
        L"c:" + AdmittedHostPath().substr(2),
    };
}

TEST_F(LibraryTest, TheLoadCheckRefusesEveryOtherSpellingOfTheAdmittedPath)
{
    // The check itself, given each spelling as the platform's report: Windows does report the short
    // name and the file name's letter case.
    ASSERT_TRUE(VellumirEntry::IsAdmittedHostPath(AdmittedHostPath()));
    std::vector<std::wstring> spellings = OtherSpellingsOfTheAdmittedHost();
    spellings.push_back(SecurityFixtures::InstallFolder() + L"applications\\Brunevo\\Brunevo.exe");
    spellings.push_back(AdmittedHostPath() + L" ");
    spellings.push_back(L"");
    // Another folder whose narrow best-fit form is the admitted path.
    spellings.push_back(LookAlikeHostPath());
    for (const std::wstring& spelling : spellings) {
        SCOPED_TRACE(Utf8(spelling));
        EXPECT_FALSE(VellumirEntry::IsAdmittedHostPath(spelling));
    }
}

TEST_F(LibraryTest, WineReportsTheAdmittedPathForSpellingsItResolves)
{
    // A fact of the platform, not of the library: started under these spellings, the host's image
    // path is the admitted one byte for byte, so Wine admits it. (A folder's letter case Wine keeps:
    // see the refusals above.) TheLoadCheckRefusesEveryOtherSpellingOfTheAdmittedPath shows the
    // check refusing them itself.
    for (const std::wstring& spelling : OtherSpellingsOfTheAdmittedHost()) {
        SCOPED_TRACE(Utf8(spelling));
        const RunResult run = RunProgram(HostLine(spelling, L"probe"));
        EXPECT_EQ(run.exitCode, 0u) << run.output;
    }
}

// True when the text ends a line of the output (so a longer path would not match).
bool EndsALine(const std::string& output, const std::string& text)
{
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
        const size_t end = at + text.size();
        if (end == output.size() || output[end] == '\r' || output[end] == '\n') return true;
    }
    return false;
}

TEST_F(LibraryTest, AHostAtALookAlikeOfTheAdmittedFolderIsRefused)
{
    // The signed host stays at the admitted path: a check that verified the best-fit path would
    // verify that file instead of the one that runs. The maker's own host at the look-alike is
    // refused by the path alone: a check that compared the best-fit forms would admit it.
    ASSERT_EQ(UtilString::WstrToStr(LookAlikeHostPath(), CP_ACP), Utf8(AdmittedHostPath()))
        << "the ANSI code page does not fold the look-alike onto the admitted path";
    for (const wchar_t* variant : {L"brunevo-unsigned.exe", L"brunevo-maker.exe"}) {
        SCOPED_TRACE(Utf8(variant));
        ASSERT_TRUE(SecurityFixtures::Place(Signed(variant), LookAlikeHostPath()));
        const RunResult run = RunProgram(HostLine(LookAlikeHostPath(), L"probe"));
        ASSERT_TRUE(run.started) << run.startError;
        EXPECT_EQ(run.exitCode, kRefusedExit) << run.output;
        EXPECT_EQ(Field(run.output, "error"), std::to_string(kDllInitFailed)) << run.output;
    }
    RemoveLookAlikeTree();
}

TEST_F(LibraryTest, AProgramThatSwapsItsImageForTheSignedHostIsRefused)
{
    // An unsigned program at the admitted path, refused, renames its running image away, puts the
    // maker's host at its name and loads the DLL again: the file at the name is not its image.
    const std::wstring masquerade = FromUnixPath(VELLUMIR_MASQUERADE_PATH);
    ASSERT_TRUE(SecurityFixtures::Place(masquerade, AdmittedHostPath()));
    const RunResult run = RunProgram(Quoted(AdmittedHostPath()) + L" --swap " + Quoted(Signed(L"brunevo-maker.exe")) +
                                     L" load " + Quoted(DllPath()));
    ASSERT_TRUE(run.started) << run.startError;
    EXPECT_EQ(Field(run.output, "first-load"), "0") << run.output;
    EXPECT_EQ(Field(run.output, "first-error"), std::to_string(kDllInitFailed)) << run.output;
    ASSERT_EQ(Field(run.output, "swapped"), "1") << run.output;
    EXPECT_TRUE(UtilSecurity::_IsQuillfenSignedPath(AdmittedHostPath())) << "the maker's host is at the name";
    EXPECT_EQ(run.exitCode, kRefusedExit) << run.output;
    EXPECT_EQ(Field(run.output, "error"), std::to_string(kDllInitFailed)) << run.output;
    SecurityFixtures::Remove(AdmittedHostPath() + L".old");
}

TEST_F(LibraryTest, AProgramThatRewritesItsLoaderEntryIsRefused)
{
    // Its own module snapshot reports the admitted path; the kernel's name for its image does not.
    const RunResult run = RunProgram(Quoted(FromUnixPath(VELLUMIR_MASQUERADE_PATH)) + L" " +
                                     Quoted(AdmittedHostPath()) + L" load " + Quoted(DllPath()));
    ASSERT_TRUE(run.started) << run.startError;
    ASSERT_TRUE(EndsALine(run.output, "snapshot=" + Utf8(AdmittedHostPath()))) << "the rewrite did not take\n"
                                                                               << run.output;
    EXPECT_EQ(run.exitCode, kRefusedExit) << run.output;
    EXPECT_EQ(Field(run.output, "error"), std::to_string(kDllInitFailed)) << run.output;
}

// ---- ReadSecret's size protocol ----

struct ReadCase {
    std::string label;
    DWORD sizeIn;
    std::string sealed;  // "-" for the empty text
    int result;
    DWORD sizeOut;
    std::string bytes;  // hex of the first sizeIn + 4 buffer bytes after the call
};

std::string RunReadCases(const std::vector<ReadCase>& cases)
{
    const std::wstring file = kTestFolder + L"read-cases.txt";
    CreateDirectoryW(kTestFolder.c_str(), nullptr);
    {
        std::ofstream out(file.c_str(), std::ios::binary);
        for (const auto& c : cases) out << c.label << ' ' << c.sizeIn << ' ' << c.sealed << '\n';
    }
    const RunResult run = RunProgram(HostLine(AdmittedHostPath(), L"read-cases " + Quoted(file)));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    SecurityFixtures::Remove(file);
    return run.output;
}

void ExpectCases(const std::vector<ReadCase>& cases)
{
    const std::string output = RunReadCases(cases);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t at = output.find("case=" + c.label + " ");
        ASSERT_NE(at, std::string::npos) << output;
        const std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_EQ(Field(line, "result"), std::to_string(c.result)) << line;
        EXPECT_EQ(Field(line, "size"), std::to_string(c.sizeOut)) << line;
        EXPECT_EQ(Field(line, "bytes"), c.bytes) << line;
    }
}

TEST_F(LibraryTest, ReadSecretReportsTheSizeThenCopiesTheSecret)
{
    const std::wstring secret = L"s3cret value";
    const DWORD needed = static_cast<DWORD>((secret.size() + 1) * 2);
    const std::string copied = Utf16Hex(secret, true);
    ExpectCases({
        {"size-zero", 0, *asciiSealed, 0, needed, Untouched(4)},
        {"exact", needed, *asciiSealed, 1, needed, copied + Untouched(4)},
        {"one-short", needed - 1, *asciiSealed, 0, needed, Untouched(needed - 1 + 4)},
        {"larger", needed + 10, *asciiSealed, 1, needed + 10, copied + Untouched(10 + 4)},
    });
}

TEST_F(LibraryTest, ReadSecretCountsUtf16UnitsAndReadsEdgeSecrets)
{
    // U+00FC and U+4E16 are one UTF-16 unit each (two and three UTF-8 bytes), U+1F510 is two.
    const std::wstring wide = L"Gr\u00fc\u00dfe \u4e16 \U0001F510";
    const std::string nonAscii = Seal(Utf8(wide));
    const DWORD wideNeeded = static_cast<DWORD>((wide.size() + 1) * 2);
    ASSERT_EQ(wideNeeded, 22u);

    const std::string empty = Seal("");
    // Invalid UTF-8 comes back with the replacement character in its place.
    const std::string invalid =
        Seal(std::string("ab\xff"
                         "cd",
                         5));
    const std::wstring invalidRead = L"ab\ufffdcd";

    ExpectCases({
        {"wide-size", 0, nonAscii, 0, wideNeeded, Untouched(4)},
        {"wide-read", wideNeeded, nonAscii, 1, wideNeeded, Utf16Hex(wide, true) + Untouched(4)},
        {"empty-size", 0, empty, 0, 2, Untouched(4)},
        {"empty-read", 2, empty, 1, 2, "0000" + Untouched(4)},
        {"invalid-utf8", 12, invalid, 1, 12, Utf16Hex(invalidRead, true) + Untouched(4)},
    });
}

TEST_F(LibraryTest, ReadSecretLeavesSizeAndBufferWhenNothingUnseals)
{
    SecretHider store;
    std::string withoutPassword;
    ASSERT_TRUE(store.MakeSecretWithoutPassword("s3cret value", withoutPassword, true));
    // Sealed with another entropy: opens on this machine, but not with the store password.
    std::string otherEntropy;
    ASSERT_TRUE(store.MakeSecret("s3cret value", otherEntropy, true, true, false));

    ExpectCases({
        {"empty-text", 100, "-", 0, 100, Untouched(104)},
        {"not-base64", 100, "***not*base64***", 0, 100, Untouched(104)},
        {"no-password", 100, withoutPassword, 0, 100, Untouched(104)},
        {"other-entropy", 100, otherEntropy, 0, 100, Untouched(104)},
        {"bad-size-zero", 0, "***not*base64***", 0, 0, Untouched(4)},
    });
}

TEST_F(LibraryTest, ReadSecretWithNullArgumentsTouchesNothing)
{
    const RunResult run =
        RunProgram(HostLine(AdmittedHostPath(), L"null-cases " + SecurityFixtures::FromUtf8(*asciiSealed)));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("case=null-sealed result=0 size=200 untouched=1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("case=null-size result=0 untouched=1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("case=null-buffer result=0 size=200"), std::string::npos) << run.output;
}

TEST_F(LibraryTest, SixteenThreadsReadAtOnce)
{
    const RunResult run =
        RunProgram(HostLine(AdmittedHostPath(), L"threads " + SecurityFixtures::FromUtf8(*asciiSealed) + L" 16"));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(Field(run.output, "good"), "160") << run.output;
    EXPECT_EQ(Field(run.output, "bad"), "0") << run.output;
}

TEST_F(LibraryTest, ReadSecretFailsOnceTheStorePasswordIsRenewed)
{
    const std::string sealed = Seal("before renewal");
    SecretHider store;
    ASSERT_TRUE(store.RenewPassword());
    ExpectCases({{"after-renewal", 100, sealed, 0, 100, Untouched(104)}});
    // Restore a secret for the other tests: they seal again in their own setup only once.
    *asciiSealed = Seal("s3cret value");
}

TEST_F(LibraryTest, DemoReadsTheSecretWithTheLearnedSize)
{
    const RunResult run = RunProgram(HostLine(AdmittedHostPath(), L"demo " + SecurityFixtures::FromUtf8(*asciiSealed)));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("ReadSecret: needed size 26 bytes, read ok"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("secret: s3cret value"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("GetParentProcessId: " + std::to_string(GetCurrentProcessId())), std::string::npos)
        << run.output;
}

// ---- The trust exports ----

TEST_F(LibraryTest, SignatureExportJudgesTheMainModuleOfAnyProcess)
{
    const RunResult run = RunProgram(
        HostLine(AdmittedHostPath(), L"signature " + std::to_wstring(GetCurrentProcessId()) + L" 4294967280"));
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("signature self=" + std::to_string(run.processId) + " valid=1"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("signature pid=" + std::to_string(GetCurrentProcessId()) + " valid=0"), std::string::npos)
        << "this test program is unsigned\n"
        << run.output;
    EXPECT_NE(run.output.find("signature pid=4294967280 valid=0"), std::string::npos) << run.output;
}

void ExpectRefusal(const RunResult& run, DWORD parentId, const std::string& parentPath)
{
    EXPECT_EQ(Field(run.output, "check-parent"), "0") << run.output;
    EXPECT_NE(run.output.find("[critical]"), std::string::npos) << run.output;
    EXPECT_TRUE(EndsALine(run.output, "Check parent process signature and path failed, ppid=" +
                                          std::to_string(parentId) + ", path=" + parentPath))
        << run.output;
}

TEST_F(LibraryTest, ParentCheckAdmitsOnlyTheSignedServiceAtItsInstallPath)
{
    // The signed service at the install path starts the host: admitted.
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), HostServicePath()));
    RunResult run = RunProgram(Quoted(HostServicePath()) + L" " + HostLine(AdmittedHostPath(), L"check-parent"));
    EXPECT_EQ(Field(run.output, "check-parent"), "1") << run.output;
    EXPECT_EQ(Field(run.output, "parent"), std::to_string(run.processId)) << run.output;
    EXPECT_EQ(run.output.find("[critical]"), std::string::npos) << run.output;

    // The same service started under another letter case of its path.
    const std::wstring caseVariant = SecurityFixtures::InstallFolder() + L"tovrelinService.exe";
    run = RunProgram(Quoted(caseVariant) + L" " + HostLine(AdmittedHostPath(), L"check-parent"));
    ExpectRefusal(run, run.processId, Utf8(caseVariant));

    // The signed service somewhere else.
    const std::wstring elsewhere = kTestFolder + L"Other\\TovrelinService.exe";
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), elsewhere));
    run = RunProgram(Quoted(elsewhere) + L" " + HostLine(AdmittedHostPath(), L"check-parent"));
    ExpectRefusal(run, run.processId, Utf8(elsewhere));
    SecurityFixtures::Remove(elsewhere);

    // An unsigned service at the install path.
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-unsigned.exe"), HostServicePath()));
    run = RunProgram(Quoted(HostServicePath()) + L" " + HostLine(AdmittedHostPath(), L"check-parent"));
    ExpectRefusal(run, run.processId, Utf8(HostServicePath()));
    SecurityFixtures::Remove(HostServicePath());
}

TEST_F(LibraryTest, ParentCheckRefusesAParentThatHasEnded)
{
    // The signed service starts the host and ends; the host's recorded parent id then names no
    // process, so no module path can be read for it.
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), HostServicePath()));
    const RunResult run =
        RunProgram(Quoted(HostServicePath()) + L" --detach " + HostLine(AdmittedHostPath(), L"check-parent-gone"));
    EXPECT_EQ(Field(run.output, "parent"), std::to_string(run.processId)) << run.output;
    ExpectRefusal(run, run.processId, "");
    SecurityFixtures::Remove(HostServicePath());
}

TEST_F(LibraryTest, ParentCheckRefusesAnyOtherParent)
{
    // This unsigned test program is the parent.
    const RunResult run = RunProgram(HostLine(AdmittedHostPath(), L"check-parent"));
    EXPECT_EQ(Field(run.output, "parent"), std::to_string(GetCurrentProcessId())) << run.output;
    char ownPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, ownPath, MAX_PATH);
    ExpectRefusal(run, GetCurrentProcessId(), ownPath);
}

TEST_F(LibraryTest, ParentCheckRefusesAServiceAtALookAlikeInstallFolder)
{
    // The signed service stays at the install path. An unsigned service at the look-alike folder
    // is refused whatever a check verifies; the maker's own service there only by the path, which
    // a comparison of the best-fit forms would admit.
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), HostServicePath()));
    const std::wstring lookAlike = LookAlikeInstallFolder() + L"TovrelinService.exe";
    ASSERT_EQ(UtilString::WstrToStr(lookAlike, CP_ACP), Utf8(HostServicePath()));
    for (const wchar_t* variant : {L"service-unsigned.exe", L"service-maker.exe"}) {
        SCOPED_TRACE(Utf8(variant));
        ASSERT_TRUE(SecurityFixtures::Place(Signed(variant), lookAlike));
        const RunResult run = RunProgram(Quoted(lookAlike) + L" " + HostLine(AdmittedHostPath(), L"check-parent"));
        ExpectRefusal(run, run.processId, Utf8(lookAlike));
    }
    RemoveLookAlikeTree();
    SecurityFixtures::Remove(HostServicePath());
}

TEST_F(LibraryTest, ParentCheckRefusesAServiceThatSwappedItsImage)
{
    // An unsigned program at the service's install path renames its running image away, puts the
    // maker's service at its name and starts the host.
    ASSERT_TRUE(SecurityFixtures::Place(FromUnixPath(VELLUMIR_MASQUERADE_PATH), HostServicePath()));
    const RunResult run = RunProgram(Quoted(HostServicePath()) + L" --swap " + Quoted(Signed(L"service-maker.exe")) +
                                     L" start " + HostLine(AdmittedHostPath(), L"check-parent"));
    ASSERT_EQ(Field(run.output, "swapped"), "1") << run.output;
    EXPECT_TRUE(UtilSecurity::_IsQuillfenSignedPath(HostServicePath())) << "the maker's service is at the name";
    EXPECT_EQ(Field(run.output, "parent"), std::to_string(run.processId)) << run.output;
    ExpectRefusal(run, run.processId, Utf8(HostServicePath()));
    SecurityFixtures::Remove(HostServicePath() + L".old");
    SecurityFixtures::Remove(HostServicePath());
}

TEST_F(LibraryTest, ParentCheckRefusesAParentThatRewritesItsLoaderEntry)
{
    // An unsigned program claims the signed service's path in its own memory and starts the host.
    ASSERT_TRUE(SecurityFixtures::Place(Signed(L"service-maker.exe"), HostServicePath()));
    const std::wstring masquerade = FromUnixPath(VELLUMIR_MASQUERADE_PATH);
    const RunResult run = RunProgram(Quoted(masquerade) + L" " + Quoted(HostServicePath()) + L" start " +
                                     HostLine(AdmittedHostPath(), L"check-parent"));
    ASSERT_TRUE(EndsALine(run.output, "snapshot=" + Utf8(HostServicePath()))) << "the rewrite did not take\n"
                                                                              << run.output;
    ExpectRefusal(run, run.processId, Utf8(masquerade));
    SecurityFixtures::Remove(HostServicePath());
}

// ---- The benchmark ----

// The files in the temporary folder that a copy of the DLL could be: any DLL, and the names the
// load benchmark once gave its copies.
std::set<std::wstring> DllCopiesInTemp()
{
    wchar_t temp[MAX_PATH] = {};
    EXPECT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((std::wstring(temp) + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        for (auto& ch : name) ch = static_cast<wchar_t>(towlower(ch));
        const bool dll = name.size() > 4 && name.compare(name.size() - 4, 4, L".dll") == 0;
        if (dll || name.rfind(L"vellumirbench", 0) == 0) names.insert(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// One figure line of the benchmark: "<title> min A median B max C, n N ...[; goal <= G: met|missed]".
void ExpectFigures(const std::string& output, const std::string& title, int samples, double goal)
{
    SCOPED_TRACE(title);
    const size_t at = output.find(title + " min ");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string line = output.substr(at + title.size(), output.find('\n', at) - at - title.size());
    double min = 0, median = 0, max = 0;
    int n = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), " min %lf median %lf max %lf, n %d", &min, &median, &max, &n), 4) << line;
    EXPECT_EQ(n, samples) << line;
    EXPECT_LE(min, median) << line;
    EXPECT_LE(median, max) << line;
    EXPECT_GT(min, 0) << line;
    char shownGoal[16] = {};
    std::snprintf(shownGoal, sizeof(shownGoal), "%.2f", goal);
    const std::string verdict = median <= goal ? "met" : "missed";
    EXPECT_TRUE(EndsALine(line, std::string("goal <= ") + shownGoal + ": " + verdict)) << line;
}

int BenchSamples()
{
    // Few samples in the suite: it only sees the benchmark run and print. A reader who wants the
    // figures asks for more (see the README).
    char text[16] = {};
    const DWORD length = GetEnvironmentVariableA("VELLUMIR_BENCH_SAMPLES", text, sizeof(text));
    const int asked = length > 0 && length < sizeof(text) ? std::atoi(text) : 0;
    return asked > 0 ? asked : 3;
}

TEST_F(LibraryTest, BenchmarkPrintsItsFiguresAndLeavesNoCopyOfTheDll)
{
    const int samples = BenchSamples();
    const std::set<std::wstring> before = DllCopiesInTemp();
    const RunResult run = RunProgram(HostLine(AdmittedHostPath(), L"bench " + SecurityFixtures::FromUtf8(*asciiSealed) +
                                                                      L" " + std::to_wstring(samples)),
                                     600000);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    // The host is built with these tests, so it names their build type.
    EXPECT_TRUE(EndsALine(run.output, VellumirTest::BuildTypeLine(VELLUMIR_BUILD_TYPE))) << run.output;
    ExpectFigures(run.output, "ReadSecret / bare platform work: ratio", samples, 1.02);
    ExpectFigures(run.output, "LoadLibrary / WinVerifyTrust verify+close of the host: ratio", samples, 1.20);
    const size_t overhead = run.output.find("overhead (load - verify): min ");
    ASSERT_NE(overhead, std::string::npos) << run.output;
    double min = 0, median = 0, max = 0;
    EXPECT_EQ(std::sscanf(run.output.c_str() + overhead, "overhead (load - verify): min %lf median %lf max %lf ms",
                          &min, &median, &max),
              3)
        << run.output;
    EXPECT_LE(min, median);
    EXPECT_LE(median, max);
    EXPECT_EQ(DllCopiesInTemp(), before) << "the benchmark left a file in the temporary folder";
    std::printf("%s", run.output.c_str());
}

}  // namespace
