#include "app/ConsoleHelper.h"

#include <cstring>
#include <iostream>
#include <mutex>
#include <string_view>

#include "helpers/FileHelper.h"
#include "helpers/Text.h"

namespace tessra {
namespace {

struct Option {
    std::string_view name;
    std::string_view key;
};

// Names are held in lower case because ParseCommand lowers each argument before Find compares it
// exactly.
constexpr Option kFlags[] = {{"-sha1", "sha1"},     {"-sha256", "sha256"}, {"-sha384", "sha384"},
                             {"-sha512", "sha512"}, {"-as", "as"},         {"-cdn", "cdn"}};
constexpr Option kValues[] = {{"-key", "key"}, {"-cert", "cert"}, {"-t", "t"}, {"-pwd", "pwd"}};

template <std::size_t N>
const Option* Find(const Option (&table)[N], std::string_view name) {
    for (const Option& o : table) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

// The one reading of the arguments: a flag stands alone, a value option takes the next argument
// whatever it says and is dropped when it is the last, anything else may name the file.
template <class Flag, class Value, class Other>
void Walk(const std::vector<std::string>& args, Flag&& flag, Value&& value, Other&& other) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string lower = AsciiLower(args[i]);
        if (const Option* f = Find(kFlags, lower)) {
            flag(*f);
        } else if (const Option* v = Find(kValues, lower)) {
            if (i + 1 < args.size()) {
                ++i;
                value(*v, i);
            }
        } else {
            other(i);
        }
    }
}

// Progress lines come from concurrent tasks; one lock keeps each line whole.
std::mutex& ConsoleMutex() {
    static std::mutex m;
    return m;
}

void WriteLine(std::ostream& out, const std::string& msg) {
    std::lock_guard lock(ConsoleMutex());
    out << msg << std::endl;
}

}  // namespace

OptionDictionary ConsoleHelper::ParseCommand(const std::vector<std::string>& args) {
    OptionDictionary paras;
    Walk(
        args, [&](const Option& flag) { paras[std::string(flag.key)] = "yes"; },
        [&](const Option& value, std::size_t at) { paras[std::string(value.key)] = args[at]; },
        [&](std::size_t at) {
            if (FileHelper::Exists(args[at])) {
                paras["_file"] = args[at];
            }
        });
    return paras;
}

void ConsoleHelper::HideSecrets(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    Walk(
        args, [](const Option&) {},
        [&](const Option& value, std::size_t at) {
            if (value.key == "key" || value.key == "pwd") {
                std::memset(argv[at], ' ', std::strlen(argv[at]));
            }
        },
        [](std::size_t) {});
}

OkErr ConsoleHelper::CheckParasLoadDefault(OptionDictionary& paras) {
    if (!paras.contains("_file")) {
        return {false, "没有提取到要签名的文件参数，请检查"};
    }
    if (!paras.contains("key")) {
        return {false, "你没有传递许可证 -key 参数"};
    }
    paras.try_emplace("cert", "0");
    paras.try_emplace("t", "auto");
    // One chosen digest is enough to hold back the default: "-sha1" alone does not add sha256.
    if (!paras.contains("sha1") && !paras.contains("sha256") && !paras.contains("sha384") &&
        !paras.contains("sha512")) {
        paras["sha256"] = "yes";
    }
    paras.try_emplace("pwd", "");
    return {true, ""};
}

void ConsoleHelper::OnProgress(float /*prog*/, const std::string& msg, std::int32_t /*task_time*/) {
    OnProgress(msg);
}

void ConsoleHelper::OnProgress(const std::string& msg) {
    WriteLine(std::cout, msg);
}

void ConsoleHelper::OnResult(bool ok, const std::string& msg) {
    WriteLine(ok ? std::cout : std::cerr, msg);
}

}  // namespace tessra
