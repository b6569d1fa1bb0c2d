#pragma once
// The signature-selection part of WinVerifyTrust's input (Windows 8 and later): choose one
// signature of a file by index and learn how many secondary signatures it carries.
//
// The Windows SDK declares WINTRUST_SIGNATURE_SETTINGS and WINTRUST_DATA::pSignatureSettings when
// it targets Windows 8 or later; some toolchains' headers (mingw-w64 among them) stop at the older
// WINTRUST_DATA. There this header declares the documented layout itself; where the SDK has it,
// the SDK's own declarations are used.

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstddef>

namespace VellumirTrust {

#if defined(WSS_VERIFY_SPECIFIC) && defined(WSS_GET_SECONDARY_SIG_COUNT)

using SignatureSettings = WINTRUST_SIGNATURE_SETTINGS;
using TrustData = WINTRUST_DATA;

#else

// dwFlags of the settings, spelled as the SDK spells them.
#define WSS_VERIFY_SPECIFIC 0x00000001
#define WSS_GET_SECONDARY_SIG_COUNT 0x00000002

struct SignatureSettings {
    DWORD cbStruct;
    DWORD dwIndex;
    DWORD dwFlags;
    DWORD cSecondarySigs;
    DWORD dwVerifiedSigIndex;
    PCERT_STRONG_SIGN_PARA pCryptoPolicy;
};

// WINTRUST_DATA as Windows 8 extended it: the older fields unchanged, then pSignatureSettings.
// cbStruct = sizeof(TrustData) tells WinVerifyTrust that the last field is present.
struct TrustData {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        WINTRUST_CATALOG_INFO* pCatalog;
        WINTRUST_BLOB_INFO* pBlob;
        WINTRUST_SGNR_INFO* pSgnr;
        WINTRUST_CERT_INFO* pCert;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    SignatureSettings* pSignatureSettings;
};

static_assert(offsetof(TrustData, dwUIContext) == offsetof(WINTRUST_DATA, dwUIContext),
              "the extended record must keep the older layout");
static_assert(offsetof(TrustData, pSignatureSettings) >= sizeof(WINTRUST_DATA),
              "pSignatureSettings follows the older record");

#endif

}  // namespace VellumirTrust
