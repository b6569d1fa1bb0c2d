#pragma once
// The load check of the library's entry, for DllMain and for tests that drive it directly.

#include <string>

namespace VellumirEntry {

// True only when imagePath (UTF-16, as the kernel names the image) is the admitted host path (the
// remote-shell application's install path) unit for unit. Another spelling of the same file -
// letter case, a short name, other separators, "." segments - is another host, and the empty text
// (an unreadable path) is never admitted.
bool IsAdmittedHostPath(const std::wstring& imagePath);

}  // namespace VellumirEntry
