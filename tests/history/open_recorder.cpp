// Stands in for the image viewer of the test prefix: registered as the per-user "open" verb of .png,
// it writes the file it was asked to open into the record file named by its first argument.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    FILE* f = _wfopen(argv[1], L"wb");
    if (!f) return 1;
    fwrite(argv[2], sizeof(wchar_t), wcslen(argv[2]), f);
    fclose(f);
    return 0;
}
