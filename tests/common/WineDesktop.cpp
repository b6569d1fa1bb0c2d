// Linked into every test program.
//
// Under Wine the desktop process (explorer.exe /desktop) is started by the first program that needs
// the desktop while none is running, and it keeps that program's standard handles open for as long
// as the desktop lives. When that first program is a child whose output a test reads through a pipe,
// the pipe never reaches its end while the test runs. Touching the desktop as the test program starts
// makes the test program itself the one that brings the desktop up.

#include <windows.h>

namespace {

const bool g_desktopAttached = ::GetDesktopWindow() != nullptr;

}  // namespace
