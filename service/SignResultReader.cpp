#include "service/SignResultReader.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "helpers/Base64.h"
#include "helpers/RandomHelper.h"
#include "helpers/Text.h"

namespace tessra {

namespace {

// Decoded bytes go to the file in writes of about this size: written in the few KiB that each
// piece of the reply brings, a file of 100 MB costs the kernel three times as much to write and
// again more to free (smaller page-cache blocks).
constexpr std::size_t kWriteBytes = 256 * 1024;

}  // namespace

// One member text that may turn out to be DigestSigned (names match ignoring case, and the
// record decides which one counts), decoded into its own file.
struct SignResultReader::Signed {
    explicit Signed(const std::string& folder) {
        try {
            file.emplace(folder, [] { return RandomHelper::GenerateRandomName(8) + ".tmp"; });
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }

    void Part(std::string_view text) {
        Decode(
            [&] {
                // The room, once made, is written over again: it is not filled first each time.
                if (const std::size_t room = held + decoder.UpdateSize(text.size()); decoded.size() < room) {
                    decoded.resize(room);
                }
                held = static_cast<std::size_t>(decoder.Update(text, decoded.data() + held) - decoded.data());
            },
            false);
    }
    void End() {
        Decode(
            [&] {
                decoded.resize(held);
                decoder.Final(decoded);
                held = decoded.size();
            },
            true);
    }

    // Text that is no Base64, and data that cannot be stored, are kept for whoever takes the
    // data: a refusal never looks at it, and the rest of the reply still reads.
    template <class F>
    void Decode(F&& step, bool last) {
        if (failure) {
            return;
        }
        try {
            step();
            if (last || held >= kWriteBytes) {
                file->Write(decoded.data(), held);
                held = 0;
            }
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }

    std::optional<PrivateFileWriter> file;
    Base64Decoder decoder;
    Bytes decoded;  // room for the bytes not yet written, the first `held` of them decoded
    std::size_t held = 0;
    std::exception_ptr failure;
};

SignResultReader::SignResultReader(std::string folder)
    : folder_(std::move(folder)),
      reader_(folder_.empty() ? Json::PieceReader::Divert()
                              : [this](std::string_view name) { return Divert(name); }) {}

SignResultReader::~SignResultReader() = default;

Json::PieceReader::Sink SignResultReader::Divert(std::string_view name) {
    if (!AsciiEqualsIgnoreCase(name, "DigestSigned")) {
        return {};
    }
    signed_.push_back(std::make_unique<Signed>(folder_));
    Signed* s = signed_.back().get();
    return [s](std::string_view part) { s->Part(part); };
}

void SignResultReader::Write(std::string_view piece) {
    reader_.Write(piece);
}

std::optional<SignResultBundle> SignResultReader::Finish() {
    std::optional<SignResultBundle> answer = reader_.Finish<std::optional<SignResultBundle>>();
    if (!answer || !answer->DigestSigned) {
        return answer;
    }
    for (std::size_t n = 0; n < signed_.size(); ++n) {
        if (*answer->DigestSigned == reader_.Diverted(n)) {
            Signed& s = *signed_[n];
            s.End();
            answer->DigestSigned.reset();
            if (!s.failure) {
                try {
                    answer->DigestSignedFile = s.file->Close();
                } catch (const std::exception&) {
                    s.failure = std::current_exception();
                }
            }
            answer->DigestSignedFailure = s.failure;
            break;
        }
    }
    // The files of the other candidates go with their writers.
    signed_.clear();
    return answer;
}

}  // namespace tessra
