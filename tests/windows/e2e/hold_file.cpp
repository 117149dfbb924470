// hold_file PATH AFTER MILLISECONDS: keeps PATH open the way Windows holds a
// running program's file (reading shared, deletion not) until the file
// AFTER exists and MILLISECONDS more have passed, then lets go. Prints
// "held" once it holds the file. Gives up after two minutes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    std::printf("held\n");
    std::fflush(stdout);
    for (int step = 0; step < 1200 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; ++step)
        Sleep(100);
    Sleep(static_cast<DWORD>(std::atoi(argv[3])));
    CloseHandle(file);
    return 0;
}
