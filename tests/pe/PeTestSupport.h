#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "pe/PeFile.h"
#include "pe/StreamFile.h"
#include "tests/pe/builder/PeBuilder.h"

namespace tessra::pe::testing {

using pebuilder::Bytes;

// An image opened over its own in-memory stream; `pe` is null when TryOpen refused it.
struct Opened {
    std::unique_ptr<std::istringstream> stream;
    std::unique_ptr<PeFile> pe;

    PeFile* operator->() const { return pe.get(); }
    explicit operator bool() const { return pe != nullptr; }
    DataDirectoryParsers& dirs() const { return *pe->DataDirectoryParsers(); }
};

inline Opened Open(const Bytes& bytes) {
    Opened o;
    o.stream = std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end()));
    auto [ok, pe] = PeFile::TryOpen(*o.stream);
    o.pe = std::move(pe);
    return o;
}

// A raw byte source over a copy of the bytes, for record- and parser-level tests.
struct Raw {
    explicit Raw(const Bytes& bytes)
        : stream(std::string(bytes.begin(), bytes.end())), file(std::make_unique<StreamFile>(stream)) {}

    std::istringstream stream;
    std::unique_ptr<StreamFile> file;
};

// "DLL!Name@IATOffset " per function, "#ordinal" for imports by ordinal.
inline std::string Describe(const std::vector<ImportFunction>& functions) {
    std::string s;
    for (const auto& f : functions) {
        s += f.DLL + "!" + (f.Name ? *f.Name : "#" + std::to_string(f.Hint)) + "@" +
             std::to_string(f.IATOffset) + " ";
    }
    return s;
}

}  // namespace tessra::pe::testing
