/*
 * Fixtures that set something up in their constructor and undo it in their destructor: a temporary
 * folder and environment variables. NoProxyEnv holds one ScopedEnv for each name in
 * kProxyVariables, so destroying it restores them.
 */
#include "tests/support/TestEnv.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tessra::test {

TempDir::TempDir(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/" + std::string(prefix) + ".XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer; the real
    // name is read back from there.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change below. An unset variable leaves old_ empty, distinct from one set
    // to "".
    if (const char* old = std::getenv(name_.c_str())) {
        old_ = old;
    }
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

NoProxyEnv::NoProxyEnv() {
    for (const char* name : kProxyVariables) {
        unset_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
}

}  // namespace tessra::test
