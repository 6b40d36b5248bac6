// Whole-file writes replace the target by rename: a failed save leaves the old file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "model_file/file_io.hpp"

namespace vrn::model_file {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vrn_file_io_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
    fs::path dir_;
};

std::string error_of(const auto& operation) {
    try {
        operation();
    } catch (const FileError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(FileIoTest, ReplacingALongerFileLeavesExactlyTheNewBytes) {
    const std::string path = (dir_ / "model.bin").string();
    write_file_replacing(path, std::vector<std::uint8_t>(100, 7));
    ::chmod(path.c_str(), 0640);
    const std::vector<std::uint8_t> small = {1, 2, 3};
    write_file_replacing(path, small);
    EXPECT_EQ(read_file(path), small);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(FileIoTest, SaveThroughASymbolicLinkReplacesItsTarget) {
    const fs::path target = dir_ / "real.bin";
    const fs::path link = dir_ / "link.bin";
    write_file_replacing(target.string(), std::vector<std::uint8_t>(10, 1));
    fs::create_symlink(target, link);
    write_file_replacing(link.string(), std::vector<std::uint8_t>{5});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target.string()), std::vector<std::uint8_t>{5});
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FileIoTest, FailedWriteKeepsTheTargetAndCleansUp) {
    // Renaming a file over a non-empty directory fails after the bytes were written.
    const fs::path target = dir_ / "occupied";
    fs::create_directories(target / "inner");
    const std::string message = error_of([&] { write_file_replacing(target.string(), std::vector<std::uint8_t>{9}); });
    EXPECT_NE(message.find("(os error "), std::string::npos) << message;
    EXPECT_TRUE(fs::is_directory(target / "inner"));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIoTest, MissingDirectoryGivesTheSystemMessageAndCode) {
    const std::string path = (dir_ / "absent" / "model.bin").string();
    EXPECT_EQ(error_of([&] { write_file_replacing(path, std::vector<std::uint8_t>{1}); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(error_of([&] { read_file(path); }), "No such file or directory (os error 2)");
}

TEST_F(FileIoTest, TargetNameNearTheLengthLimitCanBeSaved) {
    const std::string path = (dir_ / std::string(250, 'm')).string();
    write_file_replacing(path, std::vector<std::uint8_t>{1, 2});
    EXPECT_EQ(read_file(path), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIoTest, PathWithANulCharacterIsRefusedWithoutTouchingTheShorterPath) {
    const std::string prefix = (dir_ / "model").string();
    const std::string path = prefix + std::string(1, '\0') + ".bin";
    EXPECT_EQ(error_of([&] { write_file_replacing(path, std::vector<std::uint8_t>{1}); }),
              "path contains a NUL character");
    EXPECT_EQ(entries(), 0u);
    write_file_replacing(prefix, std::vector<std::uint8_t>{1});
    EXPECT_EQ(error_of([&] { read_file(path); }), "path contains a NUL character");
}

TEST_F(FileIoTest, PipeAtThePathIsWrittenNotReplaced) {
    const fs::path pipe = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer open it
    ASSERT_GE(reader, 0);
    write_file_replacing(pipe.string(), std::vector<std::uint8_t>{4, 5, 6});
    EXPECT_TRUE(fs::is_fifo(pipe));
    std::uint8_t got[8] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 3);
    EXPECT_EQ(got[2], 6);
    ::close(reader);
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace vrn::model_file
