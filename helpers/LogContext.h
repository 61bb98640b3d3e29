#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessra {

// Properties that the log events written on this thread carry beside their message template,
// for as long as a pushed property lives:
//
//     const LogContext::Property cause = LogContext::Push("Cause", why);
//     spdlog::warn("合并文件失败");    // template "合并文件失败", property Cause = why
//
// So an event's template stays the fixed text whatever varies, and a log server groups the
// events of one kind together. The sink reads them while the event is written, which the
// program's logger does on the writing thread.
class LogContext {
  public:
    class Property {
      public:
        Property(const Property&) = delete;
        Property& operator=(const Property&) = delete;
        ~Property();

      private:
        friend class LogContext;
        Property() = default;
    };

    // Adds name = value to this thread's events until the returned property goes; properties go
    // in the reverse order they came.
    [[nodiscard]] static Property Push(std::string name, std::string value);

    // This thread's properties, oldest first; a later one of the same name stands for it.
    static const std::vector<std::pair<std::string, std::string>>& Properties();
};

}  // namespace tessra
