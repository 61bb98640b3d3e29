#include "signing/SignedFileCheck.h"

#include <exception>

#include "signing/MergedFileKinds.h"
#include "signing/SignedData.h"

namespace tessra {

SignedFileCheck::SignedFileCheck(const std::string& kind, int sourceFd, int mergedFd,
                                 std::uint64_t mergedLength)
    : layout_(BoundedFile::Of(sourceFd)), length_(mergedLength) {
    try {
        const BoundedFile source = BoundedFile::Of(sourceFd);
        const BoundedFile merged(mergedFd, mergedLength);
        std::string fault;
        if (kind == "exe" || kind == "dll") {
            fault = LayOutImage(source, merged, layout_);
        } else if (kind == "cab") {
            fault = LayOutCabinet(source, merged, layout_);
        } else if (kind == "msi") {
            fault = LayOutInstaller(source, merged, layout_);
        } else if (kind == "cat") {
            fault = LayOutCatalog(source, merged, layout_);
        } else {
            fault = "files of kind \"" + kind + "\" cannot be checked";
        }
        Fail(fault.empty() ? layout_.Seal(mergedLength) : fault);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

void SignedFileCheck::Fail(const std::string& why) {
    if (fault_.empty()) {
        fault_ = why;
    }
}

void SignedFileCheck::Feed(const std::uint8_t* data, std::size_t size) {
    if (fault_.empty()) {
        layout_.Feed(fed_, data, size);
    }
    fed_ += size;
}

std::string SignedFileCheck::Finish() {
    if (fault_.empty() && fed_ != length_) {
        Fail("the merged file changed while it was read");
    }
    Fail(layout_.Fault());
    if (fault_.empty()) {
        const Bytes& signature = layout_.SignatureData();
        Fail(SignedDataFault(signature.data(), signature.size()));
    }
    return fault_;
}

}  // namespace tessra
