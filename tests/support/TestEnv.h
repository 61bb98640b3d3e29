#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::test {

// A fresh folder (mkdtemp under TMPDIR or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "tessra-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable and restores the old state on destruction.
// Not for use while other threads read the environment.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The variables through which a client would take a proxy.
inline constexpr const char* kProxyVariables[] = {"http_proxy",  "https_proxy", "HTTP_PROXY",
                                                  "HTTPS_PROXY", "all_proxy",   "ALL_PROXY"};

// No proxy from the environment while the object lives, so a client goes straight to the
// test's loopback servers. Not for use while other threads read the environment.
class NoProxyEnv {
  public:
    NoProxyEnv();

  private:
    std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

}  // namespace tessra::test
