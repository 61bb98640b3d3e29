#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "signing/ScodeHelper.h"

namespace tessra {
namespace {

namespace fs = std::filesystem;

class ScodeFingerprint : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "scode-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const Bytes& data) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return path;
    }

    fs::path dir_;
};

TEST_F(ScodeFingerprint, DetectsKindByMagicNumber) {
    using T = ScodeHelper::FileType;
    struct Case {
        const char* name;
        Bytes data;
        T type;
    };
    const Case cases[] = {
        {"catalog 30 82", {0x30, 0x82, 0x01, 0x00}, T::Cat},
        {"catalog 30 83, exactly two bytes", {0x30, 0x83}, T::Cat},
        {"msi", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00}, T::Msi},
        {"msi cut one byte short", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, T::Other},
        {"cab", {'M', 'S', 'C', 'F', 0, 0, 0, 0}, T::Cab},
        {"other der length form", {0x30, 0x81, 0x10}, T::Other},
        {"one byte of a magic", {0x30}, T::Other},
        {"empty", {}, T::Other},
        {"pe", {'M', 'Z', 0x90, 0x00}, T::Other},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, T::Other},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto path = Write("f" + std::to_string(i++), c.data);
        EXPECT_EQ(ScodeHelper::DetectFileType(path), c.type) << c.name;
    }
    EXPECT_EQ(ScodeHelper::DetectFileType((dir_ / "missing").string()), T::Other);
    EXPECT_EQ(ScodeHelper::DetectFileType(dir_.string()), T::Other);
}

TEST_F(ScodeFingerprint, FileHeldByAWriterCountsAsOther) {
    const auto path = Write("held.cab", {'M', 'S', 'C', 'F', 0, 0});
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(ScodeHelper::DetectFileType(path), ScodeHelper::FileType::Other);
    ::close(fd);
    EXPECT_EQ(ScodeHelper::DetectFileType(path), ScodeHelper::FileType::Cab);
}

}  // namespace
}  // namespace tessra
