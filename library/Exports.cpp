// The four exports. Each runs on its caller's thread; the store is reached without a lock once
// DllMain has made it.

#include "Vellumir.h"

#include "Utilities/Crypto/SecretHider.h"
#include "Utilities/Process/UtilProcess.h"
#include "Utilities/Security/Security.h"
#include "Utilities/String/UtilString.h"
#include "library/support/Singleton.h"

#include "SecureWipe.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kUtf8 = 65001;

bool ReadSecretUnguarded(const wchar_t* sealed, wchar_t* buffer, DWORD* size)
{
    if (sealed == nullptr || size == nullptr) return false;

    const std::string sealedText = UtilString::WstrToStr(std::wstring(sealed), kUtf8);
    std::string plainText;
    Vellumir::WipeOnExit<std::string> wipePlain(plainText);
    if (!CSingletonHolder<SecretHider>::GetInstance()->ReadSecretWithPassword(sealedText, plainText, true)) {
        return false;
    }

    std::wstring secret = UtilString::StrToWstr(plainText, kUtf8);
    Vellumir::WipeOnExit<std::wstring> wipeSecret(secret);
    const uint64_t needed = (static_cast<uint64_t>(secret.size()) + 1) * sizeof(wchar_t);
    if (needed > MAXDWORD) return false;  // not expressible in the caller's size

    // Nothing below throws, so an exception above leaves the size and the buffer as they were.
    if (*size < needed) {
        *size = static_cast<DWORD>(needed);
        return false;
    }
    if (buffer == nullptr) return false;
    // Bounded by the caller's size; bytes after the copied ones stay as they were.
    return memcpy_s(buffer, *size, secret.c_str(), static_cast<size_t>(needed)) == 0;
}

}  // namespace

// No exception may leave an export: the callers are C hosts, and an exception crossing into them
// ends the process instead of failing the call. Each one answers its failure value instead.

extern "C" bool CheckParentProcess(void)
{
    try {
        return UtilSecurity::IsQorvelParentProcess();
    } catch (...) {
        return false;
    }
}

extern "C" DWORD GetParentProcessId(void)
{
    try {
        return UtilProcess::GetParentPid(::GetCurrentProcessId());
    } catch (...) {
        return 0;
    }
}

extern "C" bool IsValidQuillfenSignature(DWORD processId)
{
    try {
        return UtilSecurity::IsValidQuillfenSignature(processId);
    } catch (...) {
        return false;
    }
}

extern "C" bool ReadSecret(const wchar_t* sealed, wchar_t* buffer, DWORD* size)
{
    try {
        return ReadSecretUnguarded(sealed, buffer, size);
    } catch (...) {
        return false;
    }
}
