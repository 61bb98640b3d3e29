/*
 * Converts a signing job's choices between forms: a parameter map or another option object comes
 * in, and a count, a list of algorithm names or a short text goes out. The count and the text read
 * the public flags afresh on each call, while the name list is frozen at its first use. Flags
 * should therefore be final before that list is asked for.
 */
#include "signing/SignOption.h"

#include "service/CommonTool.h"

namespace tessra {

int SignOption::DigestCount() const {
    return static_cast<int>(SHA1) + static_cast<int>(SHA256) + static_cast<int>(SHA384) +
           static_cast<int>(SHA512);
}

const std::vector<std::string>& SignOption::DigestArray() const {
    if (!_digestArrayCache) {
        std::vector<std::string> names;
        if (SHA1) {
            names.push_back("sha1");
        }
        if (SHA256) {
            names.push_back("sha256");
        }
        if (SHA384) {
            names.push_back("sha384");
        }
        if (SHA512) {
            names.push_back("sha512");
        }
        _digestArrayCache = std::move(names);
    }
    return *_digestArrayCache;
}

// With GUI and default choices nothing is appended and the result is "-"; other methods start with
// platform and method name, so they never give "-". SHA256 is on by default, so only its absence
// shows. SHA1 on, SHA256 off and "no" under GUI give "+sha1 -sha256 -Time ", trailing blank
// included.
std::string SignOption::GetPreferenceString(SignMethod method) const {
    std::string text;
    if (method != SignMethod::GUI) {
        text = CommonTool::GetOSPlatform() + " " + SignMethodName(method) + " ";
    }
    if (SHA1) {
        text += "+sha1 ";
    }
    if (!SHA256) {
        text += "-sha256 ";
    }
    if (SHA384) {
        text += "+sha384 ";
    }
    if (SHA512) {
        text += "+sha512 ";
    }
    if (Append) {
        text += "+Append ";
    }
    if (TimestampV2 == "no") {
        text += "-Time ";
    }
    return text.empty() ? "-" : text;
}

SignOption SignOption::GetSignOptionFromParas(const std::map<std::string, std::string>& paras) {
    SignOption option;
    // Only a key's presence counts, not its value. This also overrides the SHA256 default: a map
    // naming no algorithm gives a DigestCount of 0.
    option.SHA1 = paras.contains("sha1");
    option.SHA256 = paras.contains("sha256");
    option.SHA384 = paras.contains("sha384");
    option.SHA512 = paras.contains("sha512");
    option.Append = paras.contains("as");
    // The completed options always hold "t"; without it the default choice stands.
    if (auto t = paras.find("t"); t != paras.end()) {
        option.TimestampV2 = t->second;
    }
    return option;
}

// Copies the choices but not the cached name list, so the new object builds its own from the flags
// it holds then; a plain copy would carry the old list along.
SignOption SignOption::GetSignOptionFromSetting(const SignOption& from) {
    SignOption option;
    option.SHA1 = from.SHA1;
    option.SHA256 = from.SHA256;
    option.SHA384 = from.SHA384;
    option.SHA512 = from.SHA512;
    option.Append = from.Append;
    option.TimestampV2 = from.TimestampV2;
    return option;
}

}  // namespace tessra
