// The Windows end-to-end runs' eyes and hands on the loader's windows:
//   window_probe list            one line per visible top-level window
//                                titled "Mirevault Loader": "main" or
//                                "dialog" (a window with an owner), then
//                                its left, top, width and height on screen
//   window_probe press-return    presses Return in the loader's dialog,
//                                its default button; exit 1 when none is shown
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

struct Found {
    HWND window;
    bool dialog;
    RECT rect;
};

BOOL CALLBACK collect(HWND window, LPARAM found)
{
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    if (IsWindowVisible(window) && std::wcscmp(title, L"Mirevault Loader") == 0) {
        RECT rect{};
        GetWindowRect(window, &rect);
        reinterpret_cast<std::vector<Found>*>(found)->push_back(
            {window, GetWindow(window, GW_OWNER) != nullptr, rect});
    }
    return TRUE;
}

std::vector<Found> loaderWindows()
{
    std::vector<Found> found;
    EnumWindows(collect, reinterpret_cast<LPARAM>(&found));
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        for (const Found& f : loaderWindows())
            std::printf("%s %ld %ld %ld %ld\n", f.dialog ? "dialog" : "main", f.rect.left, f.rect.top,
                        f.rect.right - f.rect.left, f.rect.bottom - f.rect.top);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "press-return") == 0) {
        for (const Found& f : loaderWindows()) {
            if (!f.dialog)
                continue;
            SetForegroundWindow(f.window);
            PostMessageW(f.window, WM_KEYDOWN, VK_RETURN, 0x001C0001);
            PostMessageW(f.window, WM_KEYUP, VK_RETURN, 0xC01C0001);
            return 0;
        }
        return 1;
    }
    std::fprintf(stderr, "usage: window_probe list|press-return\n");
    return 2;
}
