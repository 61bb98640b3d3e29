#pragma once

namespace tessra::pe {

class PeFile;

// Holds its image; the reader offers no Authenticode operation.
class AuthenticodeParser {
  public:
    explicit AuthenticodeParser(PeFile& image) : image_(&image) {}

    PeFile& Image() const { return *image_; }

  private:
    PeFile* image_;
};

}  // namespace tessra::pe
