/* VersionReader.exe FILE: prints FILE's version resource as key=value lines (UTF-8): the fixed
 * file and product versions, then the strings of the first translation that VarFileInfo names,
 * the way Explorer and installers pick them. Exit 1 when the file has no version resource. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

/* The length -1 makes the conversion include the terminating null, so a converted text can be
   printed as it stands. When the UTF-8 form does not fit in the 1024 bytes the call returns 0, and
   the key is printed with an empty value. */
static void print_utf8(const char* key, const wchar_t* value)
{
    char text[1024];
    int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, text, (int)sizeof(text), NULL, NULL);
    printf("%s=%s\n", key, n > 0 ? text : "");
}

int main(void)
{
    int argc = 0;
    /* The narrow argv would pass through the ANSI code page, so the wide command line is parsed
       instead and any file name survives. The array is one block that LocalFree releases at the
       end. */
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc != 2) {
        fprintf(stderr, "usage: VersionReader FILE\n");
        return 2;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0) {
        fprintf(stderr, "no version resource: error %lu\n", GetLastError());
        return 1;
    }
    void* info = malloc(size);
    if (info == NULL || !GetFileVersionInfoW(argv[1], 0, size, info)) {
        fprintf(stderr, "GetFileVersionInfoW failed: error %lu\n", GetLastError());
        return 1;
    }

    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    /* VerQueryValueW returns pointers into the info block, not copies: fixed, translation and
       value are valid only until free(info). */
    if (!VerQueryValueW(info, L"\\", (void**)&fixed, &length) || length < sizeof(*fixed) ||
        fixed->dwSignature != 0xFEEF04BD) {
        fprintf(stderr, "no fixed file info\n");
        return 1;
    }
    /* A version is four 16-bit parts in two DWORDs, high word first: 0x00010002 and 0x00030004
       print as 1.2.3.4. */
    printf("fixed.FileVersion=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    printf("fixed.ProductVersion=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwProductVersionMS),
           LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
    printf("fixed.FileType=%lu\n", fixed->dwFileType);
    printf("fixed.FileFlags=%lu\n", fixed->dwFileFlags & fixed->dwFileFlagsMask);

    struct {
        WORD language;
        WORD codePage;
    }* translation = NULL;
    /* The value is an array of language and code page pairs, so a length of one pair is enough
       here. */
    if (!VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&translation, &length) ||
        length < sizeof(*translation)) {
        fprintf(stderr, "no translation\n");
        return 1;
    }
    printf("Translation=%04x%04x\n", translation->language, translation->codePage);

    static const wchar_t* const keys[] = {L"CompanyName",  L"FileDescription", L"FileVersion",
                                          L"InternalName", L"LegalCopyright",  L"OriginalFilename",
                                          L"ProductName",  L"ProductVersion",  L"SpecialBuild"};
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) {
        wchar_t path[128];
        /* Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\CompanyName.
           _snwprintf writes no terminator when the text fills the buffer, hence the line after it. */
        _snwprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codePage,
                   keys[i]);
        path[127] = L'\0';
        wchar_t* value = NULL;
        char key[64];
        WideCharToMultiByte(CP_UTF8, 0, keys[i], -1, key, (int)sizeof(key), NULL, NULL);
        /* An absent string prints key.missing=1, which keeps it apart from an empty one, printed
           as key= with nothing behind it. */
        if (VerQueryValueW(info, path, (void**)&value, &length) && value != NULL)
            print_utf8(key, value);
        else
            printf("%s.missing=1\n", key);
    }
    free(info);
    LocalFree(argv);
    fflush(stdout);
    return 0;
}
