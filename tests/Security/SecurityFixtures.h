#pragma once
// Where the signed fixture programs are, and small helpers to place and start them in the Wine prefix.

#include <windows.h>

#include <string>

namespace SecurityFixtures {

// The build's fixture folder as a Windows path, with a trailing backslash.
std::wstring FixturesDir();
// A signed variant made by make-fixtures.sh, e.g. Signed(L"brunevo-maker.exe").
std::wstring Signed(const std::wstring& fileName);
// A Unix path of the build tree as Wine sees it (drive Z:).
std::wstring FromUnixPath(const std::string& unixPath);

std::string Utf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

// The product's install layout in the prefix, spelled the way the library must find it.
std::wstring InstallFolder();     // C:\Program Files (x86)\Quillfen\Tovrelin\ (the prefix's folder)
std::wstring AdmittedHostPath();  // InstallFolder() + Applications\Brunevo\Brunevo.exe
std::wstring HostServicePath();   // InstallFolder() + TovrelinService.exe

// The install folder with the "P" of "Program Files (x86)" in its fullwidth form (U+FF30): another
// folder, which any user may make at the root of the drive, and whose ANSI best-fit form is the
// admitted one.
std::wstring LookAlikeInstallFolder();
std::wstring LookAlikeHostPath();  // LookAlikeInstallFolder() + Applications\Brunevo\Brunevo.exe
// The root folder of the look-alike install folder, removed with all it holds.
void RemoveLookAlikeTree();

// Copies a file, making the target's folders; fails the current test when it cannot.
bool Place(const std::wstring& from, const std::wstring& to);
void Remove(const std::wstring& path);

// The ANSI code page the test run sets for Wine (see tests/Security/CMakeLists.txt). Fails the
// current test, saying how to set it, when the program runs under another one.
bool AnsiCodePageIs1252();

// One narrow path with two readings: the bytes C:\Vellumir Tests\Enc\ C3 A9 .exe are "\u00e9.exe"
// as UTF-8 and "\u00c3\u00a9.exe" in code page 1252.
struct TwoReadings {
    std::string narrow;
    std::wstring asUtf8;
    std::wstring asAnsi;
};
TwoReadings EncodedPath();

// EchoArgs started with --wait in its own folder: it runs until this object ends it by closing its
// standard input, so a test can look at the running process without a timing guess.
class WaitingChild {
public:
    // processSecurity: the security of the child's process object (null: the default). With a
    // waiter, program is a launcher (the host service) that starts "waiter --wait" as its child and
    // runs as long as it does.
    explicit WaitingChild(const std::wstring& program, SECURITY_ATTRIBUTES* processSecurity = nullptr,
                          const std::wstring& waiter = std::wstring());
    ~WaitingChild();
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    bool Running() const { return process_ != nullptr; }
    DWORD Id() const { return id_; }

private:
    std::wstring marker_;
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    DWORD id_ = 0;
};

// The value of "key=" in output (first occurrence), or empty.
std::string Field(const std::string& output, const std::string& key);

}  // namespace SecurityFixtures
