// Opens each input as a PE image and asks for every structure the reader offers. Only the
// end-of-data error that the reader documents may come out: from TryOpen for inputs under two
// bytes, and from reading the fields or icon bytes of records that lie past the end.

#include <cstdint>
#include <cstdlib>
#include <istream>
#include <streambuf>

#include "pe/PeErrors.h"
#include "pe/PeFile.h"

namespace {

using namespace tessra::pe;

// A read-only, seekable stream over the input, without copying it.
class MemoryBuf : public std::streambuf {
  public:
    // The get area takes plain char pointers, so const is cast away, though nothing in this class
    // writes through them. The bytes stay the caller's and must outlive the buffer. With no
    // underflow override, a read that reaches the end of the area gives end-of-file.
    MemoryBuf(const std::uint8_t* data, std::size_t size) {
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(p, p, p + size);
    }

  protected:
    // Turns a relative offset into an absolute position and leaves the range check to seekpos.
    // With 100 bytes of input, -4 from the end becomes 96, and 0 from the current place just
    // reports it, which is how tellg works. The open mode is ignored because there is only a get
    // area.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type base = dir == std::ios_base::beg   ? 0
                              : dir == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    // A position equal to the size is valid and means end of data; one beyond it, or a negative
    // one, gives -1. The istream then sets failbit, and the read pointer stays where it was.
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        if (pos < 0 || pos > egptr() - eback()) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + pos, egptr());
        return pos;
    }
};

// Swallows the end-of-data error and nothing else, so another exception type still ends the run as
// a crash. Wrapping a call in Try says that it may meet the end of the data; a bare call in
// Exercise says that it must not.
template <class F>
void Try(F f) {
    try {
        f();
    } catch (const EndOfDataError&) {
    }
}

// Being volatile, it must really be read and written, which keeps the compiler from dropping the
// getter results as unused.
volatile std::uint64_t sink;

// The sum is unsigned and may wrap; its value is not looked at.
void Use(std::uint64_t v) {
    sink = sink + v;
}

// Walks from the headers through imports, resources and data directories to the CLI metadata.
// Pointers are tested before use, since a small or damaged image may lack a structure. An
// end-of-data error from a call outside Try leaves this function, skips the rest and reaches the
// handler in LLVMFuzzerTestOneInput.
void Exercise(PeFile& pe) {
    if (auto* nt = pe.ImageNtHeaders()) {
        Try([&] { Use(nt->FileHeader().Characteristics()); });
        Try([&] { Use(nt->OptionalHeader().ImageBase()); });
    }
    if (auto* functions = pe.ImportedFunctions()) {
        Use(functions->size());
    }
    Use(pe.ImportHashValue().value_or("").size());
    if (auto* resources = pe.Resources()) {
        for (const auto& icon : resources->Icons()) {
            // Each getter has its own Try, so a truncated icon stops neither its second check nor
            // the icons after it.
            Try([&] { Use(icon.IsPng()); });
            Try([&] { Use(icon.ToIcoBytes().value_or(Bytes{}).size()); });
        }
        for (const auto& group : resources->GroupIconDirectories()) {
            for (const auto& entry : group.DirectoryEntries()) {
                Use(entry.Width());
                Try([&] { Use(entry.AssociatedIcons(pe).value_or(std::vector<const Icon*>{}).size()); });
            }
        }
    }
    if (auto* d = pe.DataDirectoryParsers()) {
        for (const auto& s : d->Sections()) {
            Try([&] { Use(s.Name().size()); });
        }
        if (auto* p = d->ImageResourceDirectoryParser(); p && p->Root() && p->Root()->DirectoryEntries()) {
            // A name is read when asked for and may be 64 Ki units long; a few show that it reads
            // safely.
            const auto& types = *p->Root()->DirectoryEntries();
            for (std::size_t i = 0; i < types.size() && i < 8; ++i) {
                Use(types[i].ResolvedName().value_or("").size());
            }
        }
        if (auto* p = d->ImageExportDirectoriesParser(); p && p->GetTarget()) {
            Try([&] { Use(p->GetTarget()->NumberOfFunctions()); });
        }
        if (auto* p = d->ExportedFunctionsParser(); p && p->GetTarget()) {
            Use(p->GetTarget()->size());
        }
        if (auto* p = d->DelayImportedFunctionsParser(); p && p->GetTarget()) {
            Use(p->GetTarget()->size());
        }
        if (auto* p = d->RuntimeFunctionsParser(); p && p->GetTarget()) {
            Use(p->GetTarget()->size());
        }
        if (auto* p = d->ImageBaseRelocationsParser(); p && p->GetTarget()) {
            for (const auto& block : *p->GetTarget()) {
                Use(block.TypeOffsets().size());
            }
        }
        if (auto* p = d->ImageDebugDirectoryParser(); p && p->GetTarget()) {
            for (const auto& entry : *p->GetTarget()) {
                Try([&] { Use(entry.Type()); });
            }
        }
        if (auto* p = d->WinCertificateParser(); p && p->GetTarget()) {
            Try([&] { Use(p->GetTarget()->dwLength()); });
        }
        if (auto* p = d->ImageBoundImportDescriptorParser(); p && p->GetTarget()) {
            Try([&] { Use(p->GetTarget()->OffsetModuleName()); });
        }
        if (auto* p = d->ImageTlsDirectoryParser(); p && p->GetTarget()) {
            Use(p->GetTarget()->TlsCallbacks().size());
        }
        if (auto* p = d->ImageLoadConfigDirectoryParser(); p && p->GetTarget()) {
            // The size is read before Release, and the target is not touched again afterwards.
            Use(p->GetTarget()->Data().size());
            p->GetTarget()->Release();
        }
        if (auto* p = d->ImageCor20HeaderParser(); p && p->GetTarget()) {
            Try([&] { Use(p->GetTarget()->Flags()); });
        }
    }
    auto& cli = pe.CliStructureParsers();
    if (auto* p = cli.MetaDataHdrParser(); p && p->GetTarget()) {
        if (auto* headers = p->GetTarget()->StreamHeaders()) {
            // Each name may scan to the end of the data; a few show that it reads safely.
            for (std::size_t i = 0; i < headers->size() && i < 8; ++i) {
                Use((*headers)[i].HeaderLength());
                Use((*headers)[i].Name().size());
            }
        }
    }
    if (auto* p = cli.MetaDataStreamStringParser(); p && p->GetTarget()) {
        Use(p->GetTarget()->Size);
    }
    if (auto* p = cli.MetaDataStreamUsParser(); p && p->GetTarget()) {
        Use(p->GetTarget()->Texts.size());
    }
    if (auto* p = cli.MetaDataStreamTablesHeaderParser(); p && p->GetTarget()) {
        Use(p->GetTarget()->HeapSizes);
    }
    if (auto* p = cli.MetaDataStreamGuidParser(); p && p->GetTarget()) {
        Use(p->GetTarget()->Values.size());
    }
    if (auto* p = cli.MetaDataStreamBlobParser(); p && p->GetTarget()) {
        Use(p->GetTarget()->size());
    }
}

}  // namespace

// The buffer, the stream and the image are declared in the order in which each depends on the one
// before, so they are destroyed in reverse.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryBuf buf(data, size);
    std::istream stream(&buf);
    try {
        // The image is dereferenced only when ok is true; an input that is refused without an
        // exception is a normal result.
        auto [ok, pe] = PeFile::TryOpen(stream);
        if (ok) {
            Exercise(*pe);
        }
    } catch (const EndOfDataError&) {
        // The try block also covers Exercise, so an end-of-data error from one of its bare calls
        // ends here as well. A one-byte input may raise and return 0, while the same error from a
        // two-byte input aborts, which the fuzzer records as a crash.
        if (size >= 2) {
            std::abort();  // only a stream under two bytes may raise out of TryOpen
        }
    }
    return 0;
}
