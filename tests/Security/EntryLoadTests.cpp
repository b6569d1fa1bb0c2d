// The load's own work, watched through this program's import table: the entry's objects are linked
// into this program, so what they ask the platform goes through imports a test can swap.

#include "SecurityFixtures.h"

#include "Utilities/CredentialManager/WindowsCredentialManager.h"
#include "Utilities/Crypto/Crypto.h"
#include "Utilities/Crypto/SecretHider.h"
#include "Utilities/Environment/Environment.h"
#include "library/support/Singleton.h"

#include "ImportSwap.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

namespace {

constexpr int kRemoteShellApplication = 3;

using SnapshotCall = HANDLE(WINAPI*)(DWORD, DWORD);
using ImageNameCall = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
using ImageFileCall = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

// While alive, counts this program's module snapshots and kernel image-name reads, and has every
// image-name read of this process report the admitted host path, so the load gets past its path
// comparison to the signature of that path.
class ImageNameWatch {
public:
    ImageNameWatch()
        : _snapshot("kernel32.dll", "CreateToolhelp32Snapshot", reinterpret_cast<void*>(&Snapshot)),
          _imageName("kernel32.dll", "QueryFullProcessImageNameW", reinterpret_cast<void*>(&ImageName)),
          _imageFile("ntdll.dll", "NtQueryInformationProcess", reinterpret_cast<void*>(&ImageFile))
    {
        s_snapshots = 0;
        s_nameReads = 0;
        s_handle = nullptr;
        s_realSnapshot = reinterpret_cast<SnapshotCall>(_snapshot.Real());
        s_realImageName = reinterpret_cast<ImageNameCall>(_imageName.Real());
        s_realImageFile = reinterpret_cast<ImageFileCall>(_imageFile.Real());
        s_reportedPath = UtilEnvironment::GetApplicationPathW(kRemoteShellApplication);
    }

    bool Installed() const { return _snapshot.Installed() && _imageName.Installed() && _imageFile.Installed(); }
    static int ModuleSnapshots() { return s_snapshots; }
    static int NameReads() { return s_nameReads; }
    static HANDLE LastHandle() { return s_handle; }
    static const std::wstring& ReportedPath() { return s_reportedPath; }

private:
    static HANDLE WINAPI Snapshot(DWORD flags, DWORD processId)
    {
        if ((flags & TH32CS_SNAPMODULE) != 0) ++s_snapshots;
        return s_realSnapshot(flags, processId);
    }

    static BOOL WINAPI ImageName(HANDLE process, DWORD flags, LPWSTR name, PDWORD size)
    {
        ++s_nameReads;
        s_handle = process;
        if (GetProcessId(process) != GetCurrentProcessId()) return s_realImageName(process, flags, name, size);
        if (*size <= s_reportedPath.size()) return FALSE;
        std::memcpy(name, s_reportedPath.c_str(), (s_reportedPath.size() + 1) * sizeof(wchar_t));
        *size = static_cast<DWORD>(s_reportedPath.size());
        return TRUE;
    }

    // The file at the reported path is then this process's image, as far as the load can ask.
    static LONG WINAPI ImageFile(HANDLE process, ULONG infoClass, void* info, ULONG length, ULONG* returned)
    {
        constexpr ULONG kProcessImageFileMapping = 44;
        if (infoClass == kProcessImageFileMapping && GetProcessId(process) == GetCurrentProcessId()) return 0;
        return s_realImageFile(process, infoClass, info, length, returned);
    }

    static inline int s_snapshots = 0;
    static inline int s_nameReads = 0;
    static inline HANDLE s_handle = nullptr;
    static inline SnapshotCall s_realSnapshot = nullptr;
    static inline ImageNameCall s_realImageName = nullptr;
    static inline ImageFileCall s_realImageFile = nullptr;
    static inline std::wstring s_reportedPath;

    VellumirTest::ImportSwap _snapshot;
    VellumirTest::ImportSwap _imageName;
    VellumirTest::ImportSwap _imageFile;
};

// The load judges the name the kernel holds for its own image, read once through the process's own
// pseudo handle: the module snapshot reads the loader list, which the process itself can rewrite.
TEST(EntryLoad, TheLoadReadsTheKernelImageNameOnceAndTakesNoModuleSnapshot)
{
    ImageNameWatch watch;
    ASSERT_TRUE(watch.Installed());
    ASSERT_FALSE(ImageNameWatch::ReportedPath().empty());

    // Whether the load is admitted depends on what lies at the install path now; the reads do not.
    (void)DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);

    EXPECT_EQ(ImageNameWatch::ModuleSnapshots(), 0);
    EXPECT_EQ(ImageNameWatch::NameReads(), 1);
    EXPECT_EQ(ImageNameWatch::LastHandle(), GetCurrentProcess());
}

// The store's collaborators, read through a member pointer named in a derived class.
struct StorePeek : SecretHider {
    static ICrypto* Crypto(ISecretHider* store) { return (store->*(&StorePeek::_utilCrypto)).get(); }
    static ICredentialManager* Credentials(ISecretHider* store)
    {
        return (store->*(&StorePeek::_credentialManager)).get();
    }
};

TEST(EntryLoad, AnAdmittedLoadHandsTheStoreCollaboratorsOfItsOwn)
{
    // The store's default constructor makes collaborators of the same types, so only their identity
    // shows that the load made and handed over its own.
    ASSERT_TRUE(
        SecurityFixtures::Place(SecurityFixtures::Signed(L"brunevo-maker.exe"), SecurityFixtures::AdmittedHostPath()));
    ISecretHider* store = CSingletonHolder<SecretHider>::GetInstance();
    ICrypto* cryptoBefore = StorePeek::Crypto(store);
    ICredentialManager* credentialsBefore = StorePeek::Credentials(store);
    {
        ImageNameWatch watch;
        ASSERT_TRUE(watch.Installed());
        ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
    }
    EXPECT_NE(StorePeek::Crypto(store), cryptoBefore);
    EXPECT_NE(StorePeek::Credentials(store), credentialsBefore);
    EXPECT_NE(dynamic_cast<UtilCryptoAdapter*>(StorePeek::Crypto(store)), nullptr);
    EXPECT_NE(dynamic_cast<WindowsCredentialManager*>(StorePeek::Credentials(store)), nullptr);
    SecurityFixtures::Remove(SecurityFixtures::AdmittedHostPath());
}

}  // namespace
