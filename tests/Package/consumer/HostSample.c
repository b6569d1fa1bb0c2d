/* A host that reads one secret through Vellumir.dll, loaded at run time: host.exe SEALED-TEXT */
#include <windows.h>
#include <shellapi.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

/* bool is one byte, as the DLL returns it; not the 4-byte BOOL. */
typedef bool (*ReadSecretFn)(const wchar_t* sealed, wchar_t* buffer, DWORD* size);

int main(void)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc != 2) return 2;

    /* Fails with error 1114 (ERROR_DLL_INIT_FAILED) in any program but the admitted host. */
    HMODULE dll = LoadLibraryW(L"Vellumir.dll");
    if (dll == NULL) {
        printf("Vellumir.dll not loaded: error %lu\n", GetLastError());
        return 1;
    }
    ReadSecretFn readSecret = (ReadSecretFn)GetProcAddress(dll, "ReadSecret");

    /* Size 0 asks for the size: 0 comes back, and the size grows to the bytes needed (NUL included)
     * unless the text does not open. */
    DWORD size = 0;
    if (readSecret == NULL || readSecret(argv[1], NULL, &size) || size == 0) {
        printf("the sealed text does not open\n");
        return 1;
    }
    wchar_t* secret = malloc(size);
    const bool read = secret != NULL && readSecret(argv[1], secret, &size);
    if (read) printf("read a secret of %lu UTF-16 units\n", size / 2 - 1); /* use it here */
    if (secret != NULL) {
        SecureZeroMemory(secret, size);
        free(secret);
    }
    LocalFree(argv);
    return read ? 0 : 1;
}
