/* Calls every export through the header, so the link needs the import library for all four. */
#include <Vellumir.h>

#include <stdio.h>

int main(void)
{
    wchar_t buffer[16];
    DWORD size = sizeof(buffer);
    bool read = ReadSecret(L"", buffer, &size);
    printf("%d %lu %d %d\n", (int)read, GetParentProcessId(), (int)CheckParentProcess(),
           (int)IsValidQuillfenSignature(GetCurrentProcessId()));
    return 0;
}
