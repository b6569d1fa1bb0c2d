// The load's own work, watched through this program's import table: the entry's objects are linked
// into this program, so their module snapshot goes through imports a test can swap.

#include "Utilities/Environment/Environment.h"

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
using ModuleFirstCall = BOOL(WINAPI*)(HANDLE, LPMODULEENTRY32);

// While alive, counts the module snapshots and first-module reads of this program, and has every
// first-module read report the admitted host path, so the load gets past its path comparison.
class ModuleSnapshotWatch {
public:
    ModuleSnapshotWatch()
        : _snapshot("kernel32.dll", "CreateToolhelp32Snapshot", reinterpret_cast<void*>(&Snapshot)),
          _moduleFirst("kernel32.dll", "Module32First", reinterpret_cast<void*>(&ModuleFirst))
    {
        s_snapshots = 0;
        s_moduleReads = 0;
        s_realSnapshot = reinterpret_cast<SnapshotCall>(_snapshot.Real());
        s_realModuleFirst = reinterpret_cast<ModuleFirstCall>(_moduleFirst.Real());
        s_reportedPath = UtilEnvironment::GetApplicationPath(kRemoteShellApplication);
    }

    bool Installed() const { return _snapshot.Installed() && _moduleFirst.Installed(); }
    static int ModuleSnapshots() { return s_snapshots; }
    static int ModuleReads() { return s_moduleReads; }
    static const std::string& ReportedPath() { return s_reportedPath; }

private:
    static HANDLE WINAPI Snapshot(DWORD flags, DWORD processId)
    {
        if ((flags & TH32CS_SNAPMODULE) != 0) ++s_snapshots;
        return s_realSnapshot(flags, processId);
    }

    static BOOL WINAPI ModuleFirst(HANDLE snapshot, LPMODULEENTRY32 module)
    {
        ++s_moduleReads;
        if (!s_realModuleFirst(snapshot, module)) return FALSE;
        if (s_reportedPath.size() >= sizeof(module->szExePath)) return FALSE;
        std::memset(module->szExePath, 0, sizeof(module->szExePath));
        std::memcpy(module->szExePath, s_reportedPath.data(), s_reportedPath.size());
        return TRUE;
    }

    static inline int s_snapshots = 0;
    static inline int s_moduleReads = 0;
    static inline SnapshotCall s_realSnapshot = nullptr;
    static inline ModuleFirstCall s_realModuleFirst = nullptr;
    static inline std::string s_reportedPath;

    VellumirTest::ImportSwap _snapshot;
    VellumirTest::ImportSwap _moduleFirst;
};

// The load compares its image path and then verifies the maker's signature of that same text: a
// second snapshot to read the path again costs about as much as the verify itself under Wine, and
// could read another text than the one compared.
TEST(EntryLoad, TheAdmittedPathIsReadWithOneModuleSnapshot)
{
    ModuleSnapshotWatch watch;
    ASSERT_TRUE(watch.Installed());
    ASSERT_FALSE(ModuleSnapshotWatch::ReportedPath().empty());

    // Whether the load is admitted depends on what lies at the install path now; the count does not.
    (void)DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);

    EXPECT_EQ(ModuleSnapshotWatch::ModuleSnapshots(), 1);
    EXPECT_EQ(ModuleSnapshotWatch::ModuleReads(), 1);
}

}  // namespace
