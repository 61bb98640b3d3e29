// The Windows console helpers of ConsoleHelper; this file holds nothing on other systems.
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "app/ConsoleHelper.h"

namespace tessra {

namespace {

static_assert(sizeof(::CONSOLE_FONT_INFOEX) == 84, "the native font structure is 84 bytes");

// Holds the code that LastWin32Error returns. Recording overwrites it on each call, so it must be
// read before the next recorded call.
DWORD& LastError() {
    static DWORD error = 0;
    return error;
}

// The kernel32 function of that name, looked up once.
template <class F>
F Resolve(const char* name) {
    // GetModuleHandleW adds no reference to the module, so there is nothing to release. A name
    // that kernel32 does not export gives a null pointer, which CallOr handles.
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel32 != nullptr ? ::GetProcAddress(kernel32, name) : nullptr;
    // Through a plain function pointer type, the one cast between function types that is clean.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

// Runs call with the last-error code cleared before and kept after.
template <class Call>
auto Recording(Call call) {
    ::SetLastError(0);
    auto result = call();
    // Read straight after the call, before another API function can replace the code. Clearing it
    // first matters because a function that succeeds may leave an old code in place.
    LastError() = ::GetLastError();
    return result;
}

template <class F, class... Args>
auto CallOr(F fn, decltype(fn(std::declval<Args>()...)) fallback, Args... args) {
    // A function that was not found behaves like one that failed: the caller gets the fallback and
    // the system code says why. Inside Recording that code also reaches LastWin32Error.
    if (fn == nullptr) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return fallback;
    }
    return fn(args...);
}

// Copies field by field because the public structure holds the name as a UTF-8 std::string. cbSize
// is taken from the caller, not computed here, so it must be set beforehand, as TrySetConsoleFont
// does.
void ToNative(const ConsoleHelper::CONSOLE_FONT_INFOEX& from, ::CONSOLE_FONT_INFOEX& to) {
    to = {};
    to.cbSize = from.cbSize;
    to.nFont = from.nFont;
    to.dwFontSize.X = from.dwFontSize.X;
    to.dwFontSize.Y = from.dwFontSize.Y;
    to.FontFamily = static_cast<UINT>(from.FontFamily);
    to.FontWeight = static_cast<UINT>(from.FontWeight);
    // A longer name is cut to the 31 units that fit before the terminating zero.
    const int size = static_cast<int>(from.FaceName.size());
    // The first conversion, without a buffer, only measures; the second fills the string. The
    // length is passed explicitly, so no terminator is counted, and an empty name measures 0 and
    // stays empty.
    std::wstring wide(
        static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, from.FaceName.data(), size, nullptr, 0)),
        L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, from.FaceName.data(), size, wide.data(), static_cast<int>(wide.size()));
    // LF_FACESIZE is 32, so a 40-unit name is cut to 31 and its terminator lands at index 31, the
    // last place in the array.
    wide.resize(std::min<std::size_t>(wide.size(), LF_FACESIZE - 1));
    std::copy(wide.begin(), wide.end(), to.FaceName);
    to.FaceName[wide.size()] = L'\0';
}

void FromNative(const ::CONSOLE_FONT_INFOEX& from, ConsoleHelper::CONSOLE_FONT_INFOEX& to) {
    to.cbSize = from.cbSize;
    to.nFont = from.nFont;
    to.dwFontSize.X = from.dwFontSize.X;
    to.dwFontSize.Y = from.dwFontSize.Y;
    to.FontFamily = static_cast<std::int32_t>(from.FontFamily);
    to.FontWeight = static_cast<std::int32_t>(from.FontWeight);
    int units = 0;
    // The bound comes before the read, so a name that fills all 32 units without a terminator
    // still ends the loop inside the array.
    while (units < LF_FACESIZE && from.FaceName[units] != L'\0') {
        ++units;
    }
    to.FaceName.clear();
    if (units > 0) {
        int n = ::WideCharToMultiByte(CP_UTF8, 0, from.FaceName, units, nullptr, 0, nullptr, nullptr);
        // A failed measurement gives an empty name instead of a huge size from a negative count.
        to.FaceName.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        ::WideCharToMultiByte(CP_UTF8, 0, from.FaceName, units, to.FaceName.data(), n, nullptr, nullptr);
    }
}

using FontCall = BOOL(WINAPI*)(HANDLE, BOOL, PCONSOLE_FONT_INFOEX);

// Shared path of the font getter and setter: convert, call, convert back.
bool FontEx(FontCall fn, ConsoleHelper::Handle handle, bool maximum,
            ConsoleHelper::CONSOLE_FONT_INFOEX& info) {
    ::CONSOLE_FONT_INFOEX native;
    ToNative(info, native);
    BOOL ok = Recording(
        [&] { return CallOr(fn, FALSE, static_cast<HANDLE>(handle), maximum ? TRUE : FALSE, &native); });
    // Done after a failed call too, so info is rewritten either way; a name too long for the
    // native field comes back cut. The error code is already recorded, so these conversions cannot
    // disturb it.
    FromNative(native, info);
    return ok != FALSE;
}

}  // namespace

bool ConsoleHelper::AllocConsole() {
    // The static keeps the lookup to the first call, and lets the lambda below use fn without
    // capturing it.
    static auto fn = Resolve<BOOL(WINAPI*)()>("AllocConsole");
    return Recording([] { return CallOr(fn, FALSE); }) != FALSE;
}

bool ConsoleHelper::AttachConsole(std::int32_t dwProcessId) {
    static auto fn = Resolve<BOOL(WINAPI*)(DWORD)>("AttachConsole");
    // The cast keeps the bits, so -1 reaches Windows as 0xFFFFFFFF.
    return Recording([dwProcessId] { return CallOr(fn, FALSE, static_cast<DWORD>(dwProcessId)); }) != FALSE;
}

bool ConsoleHelper::FreeConsole() {
    static auto fn = Resolve<BOOL(WINAPI*)()>("FreeConsole");
    // Not wrapped in Recording: LastWin32Error keeps the code of an earlier call.
    return CallOr(fn, FALSE) != FALSE;
}

ConsoleHelper::Handle ConsoleHelper::GetConsoleWindow() {
    static auto fn = Resolve<HWND(WINAPI*)()>("GetConsoleWindow");
    // Null means either that the process has no console window or that the function was not found.
    return CallOr(fn, static_cast<HWND>(nullptr));
}

ConsoleHelper::Handle ConsoleHelper::GetStdHandle(std::int32_t nStdHandle) {
    static auto fn = Resolve<HANDLE(WINAPI*)(DWORD)>("GetStdHandle");
    // The fallback is the value GetStdHandle itself returns on failure, so callers have one
    // failure value to test for both cases.
    return Recording(
        [nStdHandle] { return CallOr(fn, INVALID_HANDLE_VALUE, static_cast<DWORD>(nStdHandle)); });
}

bool ConsoleHelper::SetCurrentConsoleFontEx(Handle hConsoleOutput, bool bMaximumWindow,
                                            CONSOLE_FONT_INFOEX& lpConsoleCurrentFontEx) {
    static auto fn = Resolve<FontCall>("SetCurrentConsoleFontEx");
    return FontEx(fn, hConsoleOutput, bMaximumWindow, lpConsoleCurrentFontEx);
}

bool ConsoleHelper::GetCurrentConsoleFontEx(Handle hConsoleOutput, bool bMaximumWindow,
                                            CONSOLE_FONT_INFOEX& lpConsoleCurrentFontEx) {
    static auto fn = Resolve<FontCall>("GetCurrentConsoleFontEx");
    return FontEx(fn, hConsoleOutput, bMaximumWindow, lpConsoleCurrentFontEx);
}

std::uint32_t ConsoleHelper::LastWin32Error() {
    // Zero until a first recorded call has been made.
    return LastError();
}

void ConsoleHelper::AttachParentConsole() {
    // Without a parent console to attach to, the standard streams stay as they were.
    if (!AttachConsole(-1)) {
        return;
    }
    // The streams carry UTF-8 without a mark. The console's code pages are left alone: the
    // console is the parent's and keeps them after this process ends.
    static char outBuffer[1024];
    // Both buffers are static because setvbuf keeps the pointer: the streams go on using them
    // after this function returns.
    static char inBuffer[1024];
    if (std::freopen("CONOUT$", "w", stdout) != nullptr) {
        // setvbuf has to come after the reopening and before any other operation on the stream.
        std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
        // Drops error flags left by earlier writes that had nowhere to go; with them set,
        // std::cout would refuse further output.
        std::cout.clear();
        std::cout.setf(std::ios::unitbuf);  // flushed after every write
    }
    // Handled apart from output, so a failure to reopen one stream does not hold back the other.
    if (std::freopen("CONIN$", "r", stdin) != nullptr) {
        std::setvbuf(stdin, inBuffer, _IOFBF, sizeof inBuffer);
        std::cin.clear();
    }
}

bool ConsoleHelper::TrySetConsoleFont(const std::string& fontName) {
    Handle out = GetStdHandle(-11);
    CONSOLE_FONT_INFOEX info;
    info.cbSize = sizeof(::CONSOLE_FONT_INFOEX);
    // The current settings are read first so that only the face name changes; size, weight and
    // family go back as they were read. If the read fails, nothing is set.
    if (!GetCurrentConsoleFontEx(out, false, info)) {
        return false;
    }
    info.FaceName = fontName;
    return SetCurrentConsoleFontEx(out, false, info);
}

void ConsoleHelper::SetupWindowsConsoleEncodingUTF8() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

}  // namespace tessra

#endif  // _WIN32
