/*
 * Keeps a stack of name and value pairs per thread: Push adds at the back, and a dying Property
 * removes the back entry, whichever Push made it.
 */
#include "helpers/LogContext.h"

namespace tessra {

namespace {

thread_local std::vector<std::pair<std::string, std::string>> tProperties;

}  // namespace

LogContext::Property::~Property() {
    if (!tProperties.empty()) {
        tProperties.pop_back();
    }
}

LogContext::Property LogContext::Push(std::string name, std::string value) {
    tProperties.emplace_back(std::move(name), std::move(value));
    return Property();
}

const std::vector<std::pair<std::string, std::string>>& LogContext::Properties() {
    return tProperties;
}

}  // namespace tessra
