/*
 * Turns a list of imported functions into one digest. ComputeImportHash walks the list in order
 * and appends a library part and a function part for each entry to a single text, which is then
 * decoded as ASCII and hashed. Imports by ordinal get a name from two static tables, the one state
 * shared between calls. The same functions in another order give another text and so another hash.
 */
#include "pe/ImportHash.h"

#include <algorithm>
#include <map>
#include <span>

#include "helpers/Text.h"
#include "pe/Hash.h"
#include "pe/ImportHashTables.h"
#include "pe/PeErrors.h"

namespace tessra::pe {
namespace {

using Table = std::map<std::uint32_t, std::string>;

Table MakeTable(std::span<const std::pair<std::uint32_t, const char*>> names) {
    Table t;
    for (const auto& [ordinal, name] : names) {
        t.emplace(ordinal, name);
    }
    return t;
}

// Built once, before the first lookup, and only read afterwards.
const Table& OleAut32() {
    static const Table table = MakeTable(OleAut32OrdinalNames());
    return table;
}

const Table& Ws2_32() {
    static const Table table = MakeTable(Ws2_32OrdinalNames());
    return table;
}

// Changes A to Z alone, so the result does not depend on the process locale.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return s;
}

}  // namespace

std::string ImportHash::LookupOrdinalName(int module, std::uint32_t ordinal) {
    const Table* table = nullptr;
    switch (module) {
        case 0:
            table = &OleAut32();
            break;
        case 1:
        case 2:
            table = &Ws2_32();
            break;
        default:
            throw PeError(kUnknownModule);
    }
    const auto it = table->find(ordinal);
    return it != table->end() ? it->second : "ord" + std::to_string(ordinal);
}

// Splits at the dots, so "KERNEL32.dll" gives "kernel32." and "a.b.dll" gives "a.b.". The closing
// dot serves as the separator before the function name.
std::string ImportHash::FormatLibraryName(const std::string& name) {
    const std::string lower = Lower(name);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = lower.find('.', start);
        parts.push_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    static const char* const kExtensions[] = {"ocx", "sys", "dll"};
    // A name that is just "dll" is a single part and is kept, giving "dll.".
    if (parts.size() > 1 &&
        std::find(std::begin(kExtensions), std::end(kExtensions), parts.back()) != std::end(kExtensions)) {
        parts.pop_back();
    }
    std::string out;
    for (const auto& p : parts) {
        out += p;
        out += '.';
    }
    return out;
}

// The library is matched with its extension still on. Ordinal 5 of a library other than these
// three gives "ord5".
std::string ImportHash::FormatFunctionName(const ImportFunction& function) {
    if (function.Name) {
        return Lower(*function.Name);
    }
    const std::string dll = Lower(function.DLL);
    std::string name;
    if (dll == "oleaut32.dll") {
        name = LookupOrdinalName(0, function.Hint);
    } else if (dll == "ws2_32.dll") {
        name = LookupOrdinalName(1, function.Hint);
    } else if (dll == "wsock32.dll") {
        name = LookupOrdinalName(2, function.Hint);
    } else {
        name = "ord" + std::to_string(function.Hint);
    }
    return Lower(name);
}

std::optional<std::string> ImportHash::ComputeImportHash(const std::vector<ImportFunction>* functions) {
    if (functions == nullptr || functions->empty()) {
        return std::nullopt;
    }
    std::string text;
    for (const auto& f : *functions) {
        // A library part holds at least its dot, so the text is empty for the first function alone
        // and no comma leads.
        if (!text.empty()) {
            text += ',';
        }
        text += FormatLibraryName(f.DLL);
        text += FormatFunctionName(f);
    }
    const std::string ascii = DecodeAscii(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return Hash::HexDigest({reinterpret_cast<const std::uint8_t*>(ascii.data()), ascii.size()}, 0);
}

}  // namespace tessra::pe
