#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "helpers/Result.h"

namespace tessra {

// Options by key: "_file", "key", "cert", "t", "pwd", and the flags "sha1", "sha256", "sha384",
// "sha512", "as", "cdn" (whose value "yes" is never read). Keys compare ordinally.
using OptionDictionary = std::map<std::string, std::string>;

// The command line and the console lines of a run.
class ConsoleHelper {
  public:
    // Option names match in any case, values keep theirs; a value option that is the last
    // argument is dropped; an argument naming an existing file becomes "_file"; anything else is
    // ignored. A repeated option, or a second file, keeps the last occurrence.
    static OptionDictionary ParseCommand(const std::vector<std::string>& args);
    // Overwrites the values of "-key" and "-pwd", found as ParseCommand finds them, with blanks in
    // the program's own argument memory (argv without the program name), so that other local
    // users who list the processes see them no longer. Called once the arguments are copied.
    static void HideSecrets(int argc, char** argv);
    // Requires "_file" and "key", then fills in cert "0", t "auto", sha256 when no digest is
    // chosen, and an empty pwd.
    static OkErr CheckParasLoadDefault(OptionDictionary& paras);

    // The progress sink of a signing job: prints msg as one line on standard output.
    static void OnProgress(float prog, const std::string& msg, std::int32_t task_time);
    static void OnProgress(const std::string& msg);
    // msg as one line on standard output when ok, else on standard error.
    static void OnResult(bool ok, const std::string& msg);

#if defined(_WIN32)
    // Windows console helpers. Nothing in the program calls them; they are part of the class
    // for a Windows build only.
    struct COORD {
        std::int16_t X = 0;
        std::int16_t Y = 0;
    };
    // Passed as the Windows structure of the same name (84 bytes); FaceName travels as at most
    // 31 UTF-16 units and a terminating zero.
    struct CONSOLE_FONT_INFOEX {
        std::uint32_t cbSize = 0;
        std::uint32_t nFont = 0;
        COORD dwFontSize;
        std::int32_t FontFamily = 0;
        std::int32_t FontWeight = 0;
        std::string FaceName;
    };
    using Handle = void*;

    // kernel32, each function resolved on its first call. The ones that record the error clear
    // the last-error code before the call and keep it afterwards for LastWin32Error.
    static bool AllocConsole();
    static bool AttachConsole(std::int32_t dwProcessId);
    static bool FreeConsole();
    static Handle GetConsoleWindow();
    static Handle GetStdHandle(std::int32_t nStdHandle);
    static bool SetCurrentConsoleFontEx(Handle hConsoleOutput, bool bMaximumWindow,
                                        CONSOLE_FONT_INFOEX& lpConsoleCurrentFontEx);
    static bool GetCurrentConsoleFontEx(Handle hConsoleOutput, bool bMaximumWindow,
                                        CONSOLE_FONT_INFOEX& lpConsoleCurrentFontEx);
    static std::uint32_t LastWin32Error();

    // Attaches to the parent process's console and sends standard output and input through it
    // as UTF-8.
    static void AttachParentConsole();
    static bool TrySetConsoleFont(const std::string& fontName);
    // Console input and output code pages set to UTF-8.
    static void SetupWindowsConsoleEncodingUTF8();
#endif
};

}  // namespace tessra
