#pragma once
// Whole-file reads and writes for the model file, with the operating system's error text.
#include <chrono>
#include <cstdint>
#include <functional>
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

// A save or load that ended because its stop check answered yes. A save leaves the file as it
// was, except a pipe or device, which keeps what was written to it.
class Interrupted : public FileError {
public:
    using FileError::FileError;
};

// "Has the caller been asked to stop?", asked by a save at every retry of its wait for the file,
// and by a save or load after a signal interrupted one of its calls. A yes ends it with
// Interrupted; a no retries the interrupted call. Called on the saving or loading thread. An
// empty check is never asked, as never_stop. One that throws ends the call with its exception,
// as a yes would: the file is left as a yes leaves it.
using StopCheck = std::function<bool()>;

inline bool never_stop() { return false; }

// How long an in-place save waits for another save of the same file to let go of it.
// 5 s: far more than another process takes to save even a 1000-epoch model (~20 MB) in place,
// short enough not to pass for a hang.
inline constexpr std::chrono::milliseconds kTurnWaitLimit{5000};
// How often the wait tries again, and so how soon it sees that it was asked to stop.
inline constexpr std::chrono::milliseconds kTurnRetryInterval{10};

// The whole file. A signal that interrupts the open or a read (of a pipe whose writer has not
// opened it yet, or is slow to write) asks `stop_requested`; a regular file's reads are not
// interrupted.
std::vector<std::uint8_t> read_file(const std::string& path, const StopCheck& stop_requested = never_stop);

// Writes the bytes to a new file in the target's directory and renames it over `path`, so an
// existing file is either replaced whole or left as it was. Keeps the permission bits of a file
// it replaces; a symbolic link at `path` is followed and its target replaced. An existing file
// in a directory that takes no new file is written by overwrite_keeping_old. A device or pipe
// at `path` is written in place instead. `stop_requested` is asked after every interrupted call
// (opening, writing) and by the wait of overwrite_keeping_old.
void write_file_replacing(const std::string& path, std::span<const std::uint8_t> bytes,
                          const StopCheck& stop_requested = never_stop);

// Writes the bytes over the existing regular file at `path`, which must be readable and
// writable. A failure to write, cut or flush them writes the old bytes back before it is
// reported; if that fails too, a FileError says so, with what ended the write nested in it. Only
// that, or a process killed during the write, can leave the file part old and part new.
// A file-size limit is such a failure only where SIGXFSZ is ignored, as Python ignores it; a
// C++ program with the default action is killed mid-write.
// Saves to one file take turns under an advisory lock. The wait for it asks `stop_requested`
// before every try: at the start, then every kTurnRetryInterval, or sooner when a signal cuts the
// sleep short. A yes fails the save with Interrupted; past `turn_wait` it fails with EAGAIN.
// Either way the file is left as it was. Once the save has its turn, the check is asked only
// after an interrupted read of the old bytes (a yes leaves the file as it was) or write of the
// new. Once the write has begun, a yes, or any exception the check throws, puts the old bytes
// back as any failed write does before it leaves, and the check's own exception is rethrown.
// The write of the old bytes is never stopped.
void overwrite_keeping_old(const std::string& path, std::span<const std::uint8_t> bytes,
                           std::chrono::milliseconds turn_wait = kTurnWaitLimit,
                           const StopCheck& stop_requested = never_stop);

}  // namespace vrn::model_file
