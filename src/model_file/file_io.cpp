#include "model_file/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

namespace vrn::model_file {

namespace {

std::string os_message(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

[[noreturn]] void fail(int code) { throw FileError(os_message(code)); }

void stop_if_requested(const StopCheck& stop_requested) {
    if (stop_requested && stop_requested()) throw Interrupted(os_message(EINTR));
}

// The text of the exception being handled, for a report that adds to it.
std::string current_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports a failed close (a delayed write error).
    void close_checked() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(errno);
    }

private:
    int fd_;
};

// A name next to `path` that no other save in this process uses. It does not grow with the
// target's name, so a target whose name is near the length limit can still be saved.
std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    return dir + ".vrn-save-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
}

// The system cuts a path at its first NUL, which would read or write another file than the
// one named: such a path is refused instead.
void check_no_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw FileError("path contains a NUL character");
}

// open(), tried again after a signal interrupts it (as one does the open of a pipe that has no
// reader yet) unless the caller was asked to stop. errno is open's when it returns -1.
int open_retrying(const std::string& path, int flags, const StopCheck& stop_requested) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR) return fd;
        stop_if_requested(stop_requested);
    }
}

void write_all(int fd, std::span<const std::uint8_t> bytes, const StopCheck& stop_requested) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) fail(errno);
        if (n == 0) fail(EIO);  // a file that takes no byte would loop for ever
        if (n > 0) done += static_cast<std::size_t>(n);
        // A signal that stops a write after it moved some bytes (into a full pipe) makes it return
        // the short count, not EINTR: unasked, the next write would block on through the signal.
        if (done < bytes.size()) stop_if_requested(stop_requested);
    }
}

// Everything from the file's current offset to its end. A read a signal interrupts (of a pipe
// that is waiting for its writer) is retried unless the caller was asked to stop.
std::vector<std::uint8_t> read_rest(int fd, const StopCheck& stop_requested) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail(errno);
    std::vector<std::uint8_t> bytes;
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno != EINTR) fail(errno);
            stop_if_requested(stop_requested);
            continue;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Takes the exclusive lock on `fd`, trying again every kTurnRetryInterval while another open
// description holds it. The lock is advisory and best effort: a file system without locks still
// gets the save.
void wait_for_turn(int fd, std::chrono::milliseconds limit, const StopCheck& stop_requested) {
    const timespec retry{0, static_cast<long>(std::chrono::nanoseconds(kTurnRetryInterval).count())};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Asked before every try, the first included: a signal handled outside the sleep (in the
        // try, between the calls, before the wait) cuts nothing short, and is seen only here.
        stop_if_requested(stop_requested);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return;
        if (std::chrono::steady_clock::now() >= deadline) fail(EAGAIN);
        // Not sleep_for, which sleeps on through a signal: an interrupted sleep goes to the check.
        ::nanosleep(&retry, nullptr);
    }
}

// The file's content becomes `bytes`: written over the old ones from the start, then cut to
// their length, then flushed, so a failure at any step finds the file still open to repair.
void overwrite(int fd, std::span<const std::uint8_t> bytes, const StopCheck& stop_requested) {
    if (::lseek(fd, 0, SEEK_SET) != 0) fail(errno);
    write_all(fd, bytes, stop_requested);
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) fail(errno);
    if (::fsync(fd) != 0) fail(errno);
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::string& path, const StopCheck& stop_requested) {
    check_no_nul(path);
    Fd fd(open_retrying(path, O_RDONLY, stop_requested));
    if (fd.get() < 0) fail(errno);
    return read_rest(fd.get(), stop_requested);
}

// The file a save replaces: symbolic links are followed, also to a target that does not exist
// yet, so the links stay and their final target is written, as a write through them would do.
// A chain longer than the system follows fails as opening it would.
std::string replaced_file(const std::string& given) {
    constexpr int kMaxLinks = 40;
    std::string path = given;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == kMaxLinks) fail(ELOOP);
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) fail(errno);
        target.resize(static_cast<std::size_t>(n));
        if (target.empty() || target[0] != '/') {
            const std::size_t slash = path.rfind('/');
            if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
        }
        path = std::move(target);
    }
}

void write_in_place(const std::string& path, std::span<const std::uint8_t> bytes, const StopCheck& stop_requested) {
    Fd fd(open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, stop_requested));
    if (fd.get() < 0) fail(errno);
    write_all(fd.get(), bytes, stop_requested);
    fd.close_checked();
}

void overwrite_keeping_old(const std::string& path, std::span<const std::uint8_t> bytes,
                           std::chrono::milliseconds turn_wait, const StopCheck& stop_requested) {
    check_no_nul(path);
    Fd fd(open_retrying(path, O_RDWR, stop_requested));
    if (fd.get() < 0) fail(errno);
    // Saves to this file take turns, so one's restore never undoes another's finished save.
    wait_for_turn(fd.get(), turn_wait, stop_requested);
    const std::vector<std::uint8_t> old = read_rest(fd.get(), stop_requested);
    try {
        overwrite(fd.get(), bytes, stop_requested);
    } catch (...) {
        // Whatever ended the write, a failure or an exception of the caller's check, the old
        // bytes go back before it leaves.
        std::optional<std::string> restore_failure;
        try {
            // Not to be stopped: the old model goes back whatever the caller was asked.
            overwrite(fd.get(), old, never_stop);
        } catch (const FileError& again) {
            restore_failure = again.what();
        }
        if (!restore_failure) throw;
        // The original stays reachable (std::rethrow_if_nested) for a caller that looks for its own.
        std::throw_with_nested(
            FileError(current_message() + "; writing the old file back failed too: " + *restore_failure));
    }
    fd.close_checked();
}

void write_file_replacing(const std::string& given_path, std::span<const std::uint8_t> bytes,
                          const StopCheck& stop_requested) {
    check_no_nul(given_path);
    const std::string path = replaced_file(given_path);
    struct stat existing{};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) fail(EISDIR);
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or a pipe holds no model to keep, and a rename would remove the node itself.
        write_in_place(path, bytes, stop_requested);
        return;
    }
    // A file we may not write stays as it is, as an in-place write would have failed on it.
    if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    const std::string temp = temporary_name(path);
    Fd fd(open_retrying(temp, O_WRONLY | O_CREAT | O_EXCL, stop_requested));
    if (fd.get() < 0) {
        // A writable model in a directory we may not add files to is still written, in place.
        if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            overwrite_keeping_old(path, bytes, kTurnWaitLimit, stop_requested);
            return;
        }
        fail(errno);
    }
    try {
        if (exists) ::fchmod(fd.get(), existing.st_mode & 07777);
        write_all(fd.get(), bytes, stop_requested);
        if (::fsync(fd.get()) != 0) fail(errno);
        fd.close_checked();
        if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace vrn::model_file
