#pragma once

#include <string>

namespace tessra {

// A folder of one tool call's own under the platform temporary folder, "tessra-" and six letters
// or digits, mode 0700: other local users can neither plant nor read the exchange files in it.
// It carries a mark made with it, so that a later run can tell a folder that a killed run left
// behind from one of the user's that only has a similar name. Removed with its content when it
// goes; one that cannot be removed then stays listed and is tried again at exit.
class ExchangeFolder {
  public:
    // The mark, and the only files besides it that a folder holds.
    static constexpr const char* kMark = ".tessra-exchange";
    static constexpr const char* kSignature = "signature.in";
    static constexpr const char* kDigest = "digest.out";
    static constexpr const char* kStamped = "stamped.out";
    // A short write that shows why a tool's own write failed.
    static constexpr const char* kProbe = "write.probe";

    // Raises std::system_error when the folder or its mark cannot be made.
    ExchangeFolder();
    ~ExchangeFolder();
    ExchangeFolder(const ExchangeFolder&) = delete;
    ExchangeFolder& operator=(const ExchangeFolder&) = delete;

    const std::string& Path() const { return path_; }
    // The folder's name is random and nobody else can enter it, so the files in it need no
    // random names of their own; a file is created by whoever writes it.
    std::string File(const char* name) const;
    // The temporary folder it was made in.
    std::string Parent() const;

    // Removes `folder` when it is one of this user's that a run left behind: it holds the mark
    // and nothing but regular files of the names above. Anything else is left as it is; links
    // are not followed and nothing is descended into. Returns whether it went. Never raises.
    static bool RemoveLeftover(const std::string& folder);

  private:
    std::string path_;
};

}  // namespace tessra
