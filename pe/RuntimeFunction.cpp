#include "pe/RuntimeFunction.h"

#include "pe/PeErrors.h"

namespace tessra::pe {

std::optional<std::vector<RuntimeFunction>> RuntimeFunctionsParser::ParseTarget() {
    if (isPe32_ || offset_ == 0) {
        return std::nullopt;
    }
    const std::uint32_t count = directorySize_ / RuntimeFunction::kSize;
    // The count comes from a field: the file must hold the entries before they are made.
    if (count > (file_->Length() - offset_) / RuntimeFunction::kSize) {
        throw LimitExceededError("The exception table does not fit in the file.");
    }
    std::vector<RuntimeFunction> functions;
    functions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        functions.emplace_back(file_, static_cast<std::uint32_t>(offset_ + RuntimeFunction::kSize * i),
                               &sections_);
    }
    return functions;
}

}  // namespace tessra::pe
