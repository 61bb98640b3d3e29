/*
 * Keeps the parsers for a PE image's data directories side by side, each in its own optional, and
 * hands them out as pointers. Each parser accessor goes through Get, so a caller first tests the
 * pointer and then asks the parser for its result. The directories and the section table are held
 * by value next to the parsers that work from them. Some slots build on others: the
 * exported-function parser, for example, takes the parsed export directory as its input, so the
 * export directory has to be dealt with first.
 */
#pragma once

#include <optional>
#include <vector>

#include "pe/CliStructureParsers.h"
#include "pe/DelayImportParsers.h"
#include "pe/ExportParsers.h"
#include "pe/ImageBaseRelocation.h"
#include "pe/ImageBoundImportDescriptor.h"
#include "pe/ImageDebugDirectory.h"
#include "pe/ImageLoadConfigDirectory.h"
#include "pe/ImageResourceDirectoryParser.h"
#include "pe/ImageTlsDirectory.h"
#include "pe/ImportParsers.h"
#include "pe/Resources.h"
#include "pe/RuntimeFunction.h"
#include "pe/WinCertificate.h"

namespace tessra::pe {

// One parser per data directory the reader knows, plus the resources parser. A parser whose
// directory lies in no section is absent (nullptr); the rest of the group is still built.
// Building the group parses the export directory, the import and delay-import descriptors and the
// resource tree at once.
class DataDirectoryParsers {
  public:
    DataDirectoryParsers(IRawFile* file, const DataDirectories& directories, const SectionTable& sections,
                         bool isPe32);
    // Parsers can hold pointers and references to data outside themselves: ExportedFunctionsParser
    // keeps a reference to a section table. A copied group could carry parsers that still look
    // into the original, so copying is ruled out.
    DataDirectoryParsers(const DataDirectoryParsers&) = delete;
    DataDirectoryParsers& operator=(const DataDirectoryParsers&) = delete;

    // Inside this class the plain name means the accessor, not the type, so the return types here
    // need the pe:: prefix. The pointer leads into the group itself: it must not be deleted, and
    // it ends with the group.
    pe::ImageExportDirectoriesParser* ImageExportDirectoriesParser() { return Get(exportDirectory_); }
    pe::RuntimeFunctionsParser* RuntimeFunctionsParser() { return Get(runtimeFunctions_); }
    pe::ImageImportDescriptorsParser* ImageImportDescriptorsParser() { return Get(importDescriptors_); }
    pe::ImageDelayImportDescriptorParser* ImageDelayImportDescriptorParser() {
        return Get(delayDescriptors_);
    }
    pe::ImageBaseRelocationsParser* ImageBaseRelocationsParser() { return Get(baseRelocations_); }
    pe::ImageResourceDirectoryParser* ImageResourceDirectoryParser() { return Get(resourceDirectory_); }
    pe::ImageDebugDirectoryParser* ImageDebugDirectoryParser() { return Get(debugDirectory_); }
    pe::WinCertificateParser* WinCertificateParser() { return Get(certificate_); }
    pe::ExportedFunctionsParser* ExportedFunctionsParser() { return Get(exportedFunctions_); }
    pe::ImportedFunctionsParser* ImportedFunctionsParser() { return Get(importedFunctions_); }
    pe::DelayImportedFunctionsParser* DelayImportedFunctionsParser() { return Get(delayImportedFunctions_); }
    pe::ImageBoundImportDescriptorParser* ImageBoundImportDescriptorParser() { return Get(boundImport_); }
    pe::ImageTlsDirectoryParser* ImageTlsDirectoryParser() { return Get(tlsDirectory_); }
    pe::ImageLoadConfigDirectoryParser* ImageLoadConfigDirectoryParser() { return Get(loadConfig_); }
    pe::ImageCor20HeaderParser* ImageCor20HeaderParser() { return Get(cor20Header_); }
    pe::ResourcesParser* ResourcesParser() { return Get(resources_); }

    const DataDirectories& Directories() const { return directories_; }
    const SectionTable& Sections() const { return sections_; }

    // The data entries of one resource type, in tree order, that lie in a section.
    std::vector<ResourceLocation> LocateResource(std::uint32_t type);

  private:
    template <class P>
    static P* Get(std::optional<P>& p) {
        // Takes the address of the value inside the optional, so nothing is copied, and repeated
        // calls give the same parser with whatever state it has.
        return p ? &*p : nullptr;
    }
    // The file offset of directory i's RVA, when a section holds it.
    std::optional<std::uint32_t> DirectoryOffset(int i) const;
    void InitResourcesParser();

    // A plain pointer that the group's implicit destructor does not free; the file has to outlive
    // the group.
    IRawFile* file_;
    DataDirectories directories_;
    // Declared before the parsers, so it is built before them and destroyed after them. Keep that
    // order, since a parser may hold a reference to a section table.
    SectionTable sections_;
    bool isPe32_;
    std::optional<pe::ImageExportDirectoriesParser> exportDirectory_;
    std::optional<pe::RuntimeFunctionsParser> runtimeFunctions_;
    std::optional<pe::ImageImportDescriptorsParser> importDescriptors_;
    std::optional<pe::ImageDelayImportDescriptorParser> delayDescriptors_;
    std::optional<pe::ImageBaseRelocationsParser> baseRelocations_;
    std::optional<pe::ImageResourceDirectoryParser> resourceDirectory_;
    std::optional<pe::ImageDebugDirectoryParser> debugDirectory_;
    std::optional<pe::WinCertificateParser> certificate_;
    std::optional<pe::ExportedFunctionsParser> exportedFunctions_;
    std::optional<pe::ImportedFunctionsParser> importedFunctions_;
    std::optional<pe::DelayImportedFunctionsParser> delayImportedFunctions_;
    std::optional<pe::ImageBoundImportDescriptorParser> boundImport_;
    std::optional<pe::ImageTlsDirectoryParser> tlsDirectory_;
    std::optional<pe::ImageLoadConfigDirectoryParser> loadConfig_;
    std::optional<pe::ImageCor20HeaderParser> cor20Header_;
    // Declared last and so destroyed first, before the resource directory parser and the section
    // table.
    std::optional<pe::ResourcesParser> resources_;
};

}  // namespace tessra::pe
