/* Vellumir.dll: the four exports that hosts call. Link with the import library Vellumir.lib, or
 * load the DLL and look the names up with GetProcAddress. The DLL loads only into the product's
 * remote-shell application, signed by the maker and at its install path; elsewhere LoadLibrary
 * fails. Texts are UTF-16; sizes count bytes including the terminating NUL. */
#ifndef VELLUMIR_H
#define VELLUMIR_H

#include <windows.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(VELLUMIR_BUILDING_DLL)
#define VELLUMIR_API
#else
#define VELLUMIR_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1 (ordinal 1): the calling process's parent is the maker's signed host service at its install
 * path; 0 otherwise (the refusal is logged at level critical). */
VELLUMIR_API bool CheckParentProcess(void);

/* Ordinal 2: the id of the process that started the calling process; 0 when it cannot be found. */
VELLUMIR_API DWORD GetParentProcessId(void);

/* Ordinal 3: the process's main module carries a valid primary Authenticode signature whose signer
 * is "Quillfen, Inc.". */
VELLUMIR_API bool IsValidQuillfenSignature(DWORD processId);

/* Ordinal 4: unseals a sealed secret text into buffer.
 *   returns 1: the secret and its NUL were copied; *size keeps the caller's value.
 *   returns 0 and *size grew: the buffer was too small; *size is now the bytes needed,
 *     (UTF-16 units + 1) * 2. Call with *size = 0 (buffer may be NULL) to learn it.
 *   returns 0 and *size unchanged: the text did not unseal, or sealed/size was NULL, or buffer was
 *     NULL; nothing was written. */
VELLUMIR_API bool ReadSecret(const wchar_t* sealed, wchar_t* buffer, DWORD* size);

#ifdef __cplusplus
}
#endif

#endif /* VELLUMIR_H */
