// Throughput of the helper library's hot paths: CRC, MD5 and SHA-256 over data and files, the
// chunked file copy, capturing a child's output, and Base64 in pieces as the signing request and
// reply use it (vector and plain loops, and OpenSSL's encoder beside them).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "helpers/Base64.h"
#include "helpers/CheckHelper.h"
#include "helpers/FileHelper.h"
#include "helpers/ProcessHelper.h"

namespace tessra {
namespace {

// Fills the buffer from the index alone, so a given size always yields the same bytes and runs
// stay comparable. Byte 1 is 2654435761 >> 13 = 324027, cut to its low eight bits: 187.
Bytes Data(std::size_t size) {
    Bytes d(size);
    for (std::size_t i = 0; i < size; ++i) {
        d[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    }
    return d;
}

// A folder of its own for the file benchmarks, removed at the end.
struct Scratch {
    Scratch() {
        // mkdtemp writes the chosen name over the X's, so it needs a mutable string, which then
        // holds the real path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tessra-bench-XXXXXX").string();
        path = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
    }
    ~Scratch() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string File(std::size_t size) const {
        const std::string f = path + "/data" + std::to_string(size);
        const Bytes d = Data(size);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(f, std::ios::binary)
            .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        return f;
    }
    std::string path;
};

// Base64 of 1 MiB in pieces of 192 KiB, as a whole file is read for the request; the argument
// chooses the vector loops (1) or the plain ones (0).
void BM_Base64Encode(benchmark::State& state) {
    Base64Loops::UseVector(state.range(0) != 0);
    const Bytes d = Data(1 << 20);
    constexpr std::size_t kPiece = 3 * 64 * 1024;
    std::string text;
    for (auto _ : state) {
        Base64Encoder encoder;
        for (std::size_t at = 0; at < d.size(); at += kPiece) {
            text.clear();
            encoder.Update(d.data() + at, std::min(kPiece, d.size() - at), text);
        }
        encoder.Final(text);
        benchmark::DoNotOptimize(text.data());
    }
    Base64Loops::UseVector(true);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(1)->Arg(0);

void BM_Base64EncodeOpenSsl(benchmark::State& state) {
    const Bytes d = Data(1 << 20);
    std::string text(d.size() / 3 * 4 + 8, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), d.data(),
                                                 static_cast<int>(d.size())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.size()));
}
BENCHMARK(BM_Base64EncodeOpenSsl);

// Decoding the Base64 of 1 MiB in pieces of 16 KiB of text, as a reply's TLS records bring it.
void BM_Base64Decode(benchmark::State& state) {
    Base64Loops::UseVector(state.range(0) != 0);
    const std::string text = Base64::Encode(Data(1 << 20));
    constexpr std::size_t kPiece = 16 * 1024;
    Bytes out;
    for (auto _ : state) {
        Base64Decoder decoder;
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
            out.clear();
            decoder.Update(std::string_view(text).substr(at, kPiece), out);
        }
        decoder.Final(out);
        benchmark::DoNotOptimize(out.data());
    }
    Base64Loops::UseVector(true);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1)->Arg(0);

void BM_CRC32(benchmark::State& state) {
    // Built ahead of the loop, so only the checksum is timed.
    const Bytes d = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckHelper::CRC32(d));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CRC32)->Arg(1 << 20);

void BM_DataMD5(benchmark::State& state) {
    const Bytes d = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckHelper::GetDataMD5(d));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DataMD5)->Arg(1 << 20);

void BM_FileSHA256(benchmark::State& state) {
    Scratch s;
    const std::string f = s.File(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(FileHelper::ComputeSha256Hash(f));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FileSHA256)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_CopyFile(benchmark::State& state) {
    Scratch s;
    const std::string f = s.File(static_cast<std::size_t>(state.range(0)));
    const std::string target = s.path + "/copy";
    for (auto _ : state) {
        // get() blocks until the copy ends, which keeps the whole copy inside the timed iteration.
        // Every pass writes to the same target path.
        if (!FileHelper::CopyFileAsync(f, target).get().ok) {
            state.SkipWithError("copy failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The calling thread spends the copy waiting in get(), so its CPU time would understate the cost;
// wall time is used instead.
BENCHMARK(BM_CopyFile)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChildOutput(benchmark::State& state) {
    const std::string args = "flood " + std::to_string(state.range(0));
    for (auto _ : state) {
        // Every iteration launches a process, so start-up is part of the figure.
        const ProcessResult r = ProcessHelper::RunProcessAsync(TESSRA_HELPER_TOOL, args).get();
        benchmark::DoNotOptimize(r.errOutput.size());
    }
    // Counts the bytes requested, 8 << 20 = 8388608 per iteration, not the size captured.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChildOutput)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessra
