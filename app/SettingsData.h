#pragma once

#include <boost/describe/class.hpp>
#include <string>
#include <vector>

namespace tessra {

// The content of the settings file.
struct SettingsData {
    // Names of the time-stamping authorities that answered fast, in the order they joined.
    std::vector<std::string> MyQuickTimestampList;
};
BOOST_DESCRIBE_STRUCT(SettingsData, (), (MyQuickTimestampList))

}  // namespace tessra
