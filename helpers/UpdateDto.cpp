#include "helpers/UpdateDto.h"

namespace tessra {
namespace {

// An absent text goes to Ver as a null, which raises its missing-argument error.
Ver Parse(const std::optional<std::string>& text) {
    return Ver(text ? text->c_str() : nullptr);
}

}  // namespace

bool UpdateDto::UpdatesAvailable(const Ver& client) const {
    return Enable && Parse(Latest) > client;
}

bool UpdateDto::ThisVersionAllowed(const Ver& client) const {
    return client >= Parse(min_version);
}

std::string UpdateDto::GetMessageBoxString(const Ver& client) const {
    if (!UpdatesAvailable(client)) {
        return "您是最新版本";
    }
    return "最新版本：" + Latest.value_or("") + "   [" + Date.value_or("") + "]" + "\n" + "\n" +
           Description.value_or("") + "\n" + "\n" + "要更新吗？" + "\n";
}

}  // namespace tessra
