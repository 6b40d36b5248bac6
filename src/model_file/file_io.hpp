#pragma once
// Whole-file reads and writes for the model file, with the operating system's error text.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrn::model_file {

// what() is "{system message} (os error {code})".
class FileError : public std::runtime_error {
public:
    explicit FileError(const std::string& message) : std::runtime_error(message) {}
};

// The whole file.
std::vector<std::uint8_t> read_file(const std::string& path);

// Writes the bytes to a new file in the target's directory and renames it over `path`, so an
// existing file is either replaced whole or left as it was. Keeps the permission bits of a file
// it replaces; a symbolic link at `path` is followed and its target replaced. An existing file
// in a directory that takes no new file is written by overwrite_keeping_old. A device or pipe
// at `path` is written in place instead.
void write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes the bytes over the existing regular file at `path`, which must be readable and
// writable. A failure to write, cut or flush them writes the old bytes back before it is
// reported, and the message says so if that fails too; only that, or a process killed during
// the write, can leave the file part old and part new.
void overwrite_keeping_old(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace vrn::model_file
