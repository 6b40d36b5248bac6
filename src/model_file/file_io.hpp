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
// it replaces; a symbolic link at `path` is followed and its target replaced. A device or pipe
// at `path` is written in place instead.
void write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace vrn::model_file
