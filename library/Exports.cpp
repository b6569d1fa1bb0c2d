// The four exports. Each runs on its caller's thread; the store is reached without a lock once
// DllMain has made it.

#include "Vellumir.h"

#include "Utilities/Crypto/SecretHider.h"
#include "Utilities/Process/UtilProcess.h"
#include "Utilities/Security/Security.h"
#include "Utilities/String/UtilString.h"
#include "library/support/Singleton.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kUtf8 = 65001;

// Overwrites a text that held the secret before its storage goes back to the heap.
template <typename Text>
class WipeOnExit {
public:
    explicit WipeOnExit(Text& text) : _text(text) {}
    ~WipeOnExit()
    {
        if (!_text.empty()) ::SecureZeroMemory(&_text[0], _text.size() * sizeof(_text[0]));
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Text& _text;
};

}  // namespace

extern "C" bool CheckParentProcess(void)
{
    return UtilSecurity::IsQorvelParentProcess();
}

extern "C" DWORD GetParentProcessId(void)
{
    return UtilProcess::GetParentPid(::GetCurrentProcessId());
}

extern "C" bool IsValidQuillfenSignature(DWORD processId)
{
    return UtilSecurity::IsValidQuillfenSignature(processId);
}

extern "C" bool ReadSecret(const wchar_t* sealed, wchar_t* buffer, DWORD* size)
{
    if (sealed == nullptr || size == nullptr) return false;

    const std::string sealedText = UtilString::WstrToStr(std::wstring(sealed), kUtf8);
    std::string plainText;
    WipeOnExit<std::string> wipePlain(plainText);
    if (!CSingletonHolder<SecretHider>::GetInstance()->ReadSecretWithPassword(sealedText, plainText, true)) {
        return false;
    }

    std::wstring secret = UtilString::StrToWstr(plainText, kUtf8);
    WipeOnExit<std::wstring> wipeSecret(secret);
    const uint64_t needed = (static_cast<uint64_t>(secret.size()) + 1) * sizeof(wchar_t);
    if (needed > MAXDWORD) return false;  // not expressible in the caller's size

    if (*size < needed) {
        *size = static_cast<DWORD>(needed);
        return false;
    }
    if (buffer == nullptr) return false;
    // Bounded by the caller's size; bytes after the copied ones stay as they were.
    return memcpy_s(buffer, *size, secret.c_str(), static_cast<size_t>(needed)) == 0;
}
