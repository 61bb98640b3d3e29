#pragma once

// What the tests of the merged-file check share, here and in the end-to-end tests: the check run
// over a file fed in small pieces, mutations of a signed file, and a table of cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "helpers/FileStream.h"
#include "signing/SignedFileCheck.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace tessra::test {

// What SignedFileCheck makes of `merged` as a file of `kind` signed from `source`, fed in pieces
// small enough that the fields it skips straddle them.
inline std::string Checked(const std::string& kind, const std::string& source, const std::string& merged) {
    TempDir dir("tessra-check");
    const std::string path = (dir / "merged").string();
    WriteFile(path, merged);
    FileStream in(source, FileMode::Open, FileAccess::Read, FileShare::Read);
    FileStream out(path, FileMode::Open, FileAccess::Read, FileShare::Read);
    SignedFileCheck check(kind, in.Fd(), out.Fd(), merged.size());
    for (std::size_t at = 0; at < merged.size(); at += 97) {
        const std::size_t n = std::min<std::size_t>(97, merged.size() - at);
        check.Feed(reinterpret_cast<const std::uint8_t*>(merged.data()) + at, n);
    }
    return check.Finish();
}

inline std::uint32_t U32At(const std::string& data, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, data.data() + at, 4);
    return v;
}

// Mutations of a signed file, each a copy.
inline std::string Flipped(std::string data, std::size_t at, char bits = 1) {
    data.at(at) = static_cast<char>(data.at(at) ^ bits);
    return data;
}

inline std::string Zeroed(std::string data, std::size_t at, std::size_t n) {
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, '\0');
    return data;
}

inline std::string With32(std::string data, std::size_t at, std::uint32_t v) {
    std::memcpy(data.data() + at, &v, 4);
    return data;
}

// Where `needle` occurs in `data` (the first time, or the last); the test fails when it does not.
inline std::size_t Find(const std::string& data, const std::string& needle, bool last = false) {
    const std::size_t at = last ? data.rfind(needle) : data.find(needle);
    EXPECT_NE(at, std::string::npos) << "no " << testing::PrintToString(needle);
    return at == std::string::npos ? 0 : at;
}

struct CheckCase {
    const char* name;
    std::string merged;
    bool ok;
};

// Each merged file of `cases` checked against `source` as a file of `kind`.
inline void ExpectChecks(const std::string& kind, const std::string& source,
                         const std::vector<CheckCase>& cases) {
    TempDir dir("tessra-check");
    const std::string path = (dir / "source").string();
    WriteFile(path, source);
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fault = Checked(kind, path, c.merged);
        EXPECT_EQ(fault.empty(), c.ok) << fault;
    }
}

}  // namespace tessra::test
