// Whole-file writes replace the target by rename: a failed save leaves the old file as it was.
// Whole-file reads and writes of pipes ask their caller whether to stop when a signal cuts in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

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

// As error_of, but "interrupted" where the stop check ended the operation.
std::string outcome_of(const auto& operation) {
    try {
        operation();
    } catch (const Interrupted&) {
        return "interrupted";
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

// Keeps this process from growing any file past `bytes` while it lives; writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_NE(saved_handler_, SIG_ERR);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = nullptr;
};

TEST_F(FileIoTest, OverwriteInPlaceLeavesTheNewBytesOrTheOldOnes) {
    // The path a save takes when the directory takes no temporary file: the file is written
    // where it stands, and a write that fails part-way puts the old bytes back.
    struct Case {
        std::size_t old_size;
        std::size_t new_size;
        rlim_t limit;
        const char* error;  // "" for a save that succeeds
        bool old_kept;
    };
    const Case cases[] = {
        {1000, 300, RLIM_INFINITY, "", false},
        {300, 1000, RLIM_INFINITY, "", false},
        {1000, 1000, 1000, "", false},
        {1000, 1100, 1050, "File too large (os error 27)", true},
        {1000, 5000, 1100, "File too large (os error 27)", true},
        // The old file already passes the limit: not even the old bytes go back whole.
        {1000, 2000, 500, "File too large (os error 27); writing the old file back failed too: File too large (os error 27)",
         false},
    };
    const std::string path = (dir_ / "model.bin").string();
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> old_bytes(c.old_size, 1);
        std::vector<std::uint8_t> new_bytes(c.new_size);
        for (std::size_t i = 0; i < new_bytes.size(); ++i) new_bytes[i] = static_cast<std::uint8_t>(2 + i % 200);
        write_file_replacing(path, old_bytes);
        struct stat before{};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        std::string message;
        {
            const FileSizeLimit limit(c.limit);
            message = error_of([&] { overwrite_keeping_old(path, new_bytes); });
        }
        const std::string name = std::to_string(c.old_size) + " -> " + std::to_string(c.new_size);
        EXPECT_EQ(message, *c.error ? c.error : "(no error)") << name;
        if (!*c.error) {
            EXPECT_EQ(read_file(path), new_bytes) << name;
        }
        if (c.old_kept) {
            EXPECT_EQ(read_file(path), old_bytes) << name;
        }
        struct stat after{};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << name;  // the same file, not a replacement
        EXPECT_EQ(entries(), 1u) << name;
    }
}

TEST_F(FileIoTest, AnExceptionOfTheStopCheckLeavesTheOldBytes) {
    // A caller's cancellation, thrown by its check: asked first in the wait for the turn, then
    // after the write the file-size limit cuts short, when the head of the new model is written.
    struct Cancelled {};
    struct Case {
        const char* name;
        std::size_t old_size;
        rlim_t limit;
        int throw_at;
        const char* error;  // "" where the check's own exception comes out
    };
    const Case cases[] = {
        {"in the wait", 500, 2000, 1, ""},
        {"mid-write", 500, 2000, 2, ""},
        // The old bytes cannot go back whole: the report says so, the cancellation nested in it.
        {"mid-write, old file past the limit", 1000, 500, 2,
         "unknown exception; writing the old file back failed too: File too large (os error 27)"},
    };
    const std::string path = (dir_ / "model.bin").string();
    std::vector<std::uint8_t> new_bytes(10000);
    for (std::size_t i = 0; i < new_bytes.size(); ++i) new_bytes[i] = static_cast<std::uint8_t>(2 + i % 200);
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> old_bytes(c.old_size, 1);
        write_file_replacing(path, old_bytes);
        int asked = 0;
        bool cancelled = false;
        std::string message;
        {
            const FileSizeLimit limit(c.limit);
            try {
                overwrite_keeping_old(path, new_bytes, kTurnWaitLimit, [&]() -> bool {
                    if (++asked == c.throw_at) throw Cancelled{};
                    return false;
                });
            } catch (const Cancelled&) {
                cancelled = true;
            } catch (const FileError& e) {
                message = e.what();
                try {
                    std::rethrow_if_nested(e);
                } catch (const Cancelled&) {
                    cancelled = true;
                }
            }
        }
        EXPECT_TRUE(cancelled) << c.name;
        EXPECT_EQ(message, c.error) << c.name;
        EXPECT_EQ(asked, c.throw_at) << c.name;
        if (!*c.error) {
            EXPECT_EQ(read_file(path), old_bytes) << c.name;
        }
        EXPECT_EQ(entries(), 1u) << c.name;
    }
}

TEST_F(FileIoTest, AnEmptyStopCheckIsNeverAsked) {
    const StopCheck empty;
    const std::string path = (dir_ / "model.bin").string();
    const std::vector<std::uint8_t> first(300, 1);
    const std::vector<std::uint8_t> second(200, 2);
    write_file_replacing(path, first, empty);
    EXPECT_EQ(read_file(path, empty), first);
    overwrite_keeping_old(path, second, kTurnWaitLimit, empty);  // its wait asks before every try
    EXPECT_EQ(read_file(path, empty), second);
    EXPECT_EQ(entries(), 1u);
}

// A second open description of the file holding its lock, as another process's save would:
// flock locks belong to descriptions, so one process can play both parts.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { ::close(fd_); }
    void release() { EXPECT_EQ(::flock(fd_, LOCK_UN), 0); }

private:
    int fd_;
};

// A handler for SIGUSR1 that does nothing, installed without SA_RESTART as Python installs its
// own, so the signal interrupts a waiting call instead of being retried under it.
class NoOpSignalHandler {
public:
    NoOpSignalHandler() {
        struct sigaction action{};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        EXPECT_EQ(::sigaction(SIGUSR1, &action, &saved_), 0);
    }
    NoOpSignalHandler(const NoOpSignalHandler&) = delete;
    NoOpSignalHandler& operator=(const NoOpSignalHandler&) = delete;
    ~NoOpSignalHandler() { ::sigaction(SIGUSR1, &saved_, nullptr); }

private:
    struct sigaction saved_{};
};

// SIGUSR1 to the thread that made it, once a millisecond from another thread until stop(), so
// that whatever call that thread blocks in is interrupted soon after it starts.
class RepeatedSignal {
public:
    RepeatedSignal()
        : target_(::pthread_self()), thread_([this] {
              while (!stopped_) {
                  ::pthread_kill(target_, SIGUSR1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    RepeatedSignal(const RepeatedSignal&) = delete;
    RepeatedSignal& operator=(const RepeatedSignal&) = delete;
    ~RepeatedSignal() { stop(); }
    void stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    const pthread_t target_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

TEST_F(FileIoTest, InPlaceSaveWaitsForTheLockUpToItsLimit) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool released;  // 200 ms into the wait
        std::chrono::milliseconds limit;
        const char* error;  // "" for a save that succeeds
    };
    const Case cases[] = {
        {"held past the limit", false, 300ms, "Resource temporarily unavailable (os error 11)"},
        {"freed within the limit", true, 60s, ""},
    };
    const std::string path = (dir_ / "model.bin").string();
    const std::vector<std::uint8_t> old_bytes(500, 1);
    const std::vector<std::uint8_t> new_bytes(300, 2);
    for (const Case& c : cases) {
        write_file_replacing(path, old_bytes);
        LockHolder holder(path);
        std::thread other([&] {
            std::this_thread::sleep_for(200ms);
            if (c.released) holder.release();
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string message = error_of([&] { overwrite_keeping_old(path, new_bytes, c.limit); });
        const auto waited = std::chrono::steady_clock::now() - start;
        other.join();
        EXPECT_EQ(message, *c.error ? c.error : "(no error)") << c.name;
        EXPECT_EQ(read_file(path), *c.error ? old_bytes : new_bytes) << c.name;
        if (c.released) {
            EXPECT_LT(waited, c.limit / 4) << c.name;  // ended by the release, not by the limit
        } else {
            EXPECT_GE(waited, c.limit) << c.name;
        }
        EXPECT_EQ(entries(), 1u) << c.name;
    }
}

TEST_F(FileIoTest, WaitForTheLockEndsAtTheFirstYesOfTheStopCheck) {
    // No signal needed: the check is asked before every try, not only after an interrupted sleep.
    const std::string path = (dir_ / "model.bin").string();
    const std::vector<std::uint8_t> old_bytes(500, 1);
    for (const int yes_at : {1, 2, 5}) {
        write_file_replacing(path, old_bytes);
        const LockHolder holder(path);
        int asked = 0;
        const std::string outcome = outcome_of([&] {
            overwrite_keeping_old(path, std::vector<std::uint8_t>(300, 2), std::chrono::seconds(10),
                                  [&] { return ++asked == yes_at; });
        });
        EXPECT_EQ(outcome, "interrupted") << "yes at call " << yes_at;
        EXPECT_EQ(asked, yes_at);
        EXPECT_EQ(read_file(path), old_bytes) << "yes at call " << yes_at;
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(FileIoTest, SignalsTheStopCheckLetsPassDoNotEndTheWaitForTheLock) {
    const std::string path = (dir_ / "model.bin").string();
    const std::vector<std::uint8_t> new_bytes(300, 2);
    write_file_replacing(path, std::vector<std::uint8_t>(500, 1));
    LockHolder holder(path);
    const NoOpSignalHandler handler;
    // Two asks closer than a retry apart show that a signal cut the sleep between them short; only
    // then is the lock let go, so the save has met an interrupted wait before it may finish.
    std::chrono::steady_clock::time_point last_ask;
    int asked = 0;
    bool cut_short = false;
    const auto check = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (asked++ > 0 && !cut_short && now - last_ask < kTurnRetryInterval) {
            cut_short = true;
            holder.release();
        }
        last_ask = now;
        return false;
    };
    RepeatedSignal signals;
    const std::string message =
        error_of([&] { overwrite_keeping_old(path, new_bytes, std::chrono::seconds(30), check); });
    signals.stop();
    EXPECT_EQ(message, "(no error)");
    EXPECT_TRUE(cut_short);
    EXPECT_EQ(read_file(path), new_bytes);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIoTest, SignalAtABlockedPipeEndsTheSaveOnlyWhenTheStopCheckSaysSo) {
    // Opening a pipe blocks until it has a reader, and writing into it once it holds as much as it
    // can keep; a signal interrupts either, the write with a short count rather than EINTR.
    struct Case {
        const char* name;
        bool reader_at_start;  // opened, but reads nothing until the check was asked
        bool stop;
    };
    using namespace std::chrono_literals;
    const Case cases[] = {
        {"no reader yet, stop", false, true},
        {"no reader yet, go on", false, false},
        {"reader not reading, stop", true, true},
        {"reader not reading, go on", true, false},
    };
    std::vector<std::uint8_t> bytes(4 << 20);  // more than a pipe holds
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    const NoOpSignalHandler handler;
    for (const Case& c : cases) {
        const fs::path pipe = dir_ / "pipe";
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        int reader = c.reader_at_start ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(reader >= 0, c.reader_at_start);
        std::atomic<int> asked{0};
        std::atomic<bool> returned{false};
        std::vector<std::uint8_t> received;
        // A save that goes on gets a reader that takes everything once it has been asked; so, after
        // a while, does one that missed its stop in a stalled write, which then fails, not hangs.
        std::thread drain([&] {
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            const auto stalled_too_long = [&] { return reader >= 0 && std::chrono::steady_clock::now() > give_up; };
            while (!returned && !(asked > 0 && !c.stop) && !stalled_too_long()) std::this_thread::sleep_for(1ms);
            if (returned) return;
            if (reader < 0) reader = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
            ::fcntl(reader, F_SETFL, 0);
            std::uint8_t chunk[1 << 16];
            for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) {
                received.insert(received.end(), chunk, chunk + n);
            }
        });
        // The open blocks at a moment no one sees, so that save is signalled until it returns. The
        // write blocks once the pipe is full, which its reader sees: signalled once then, the save
        // must not lose that signal in its next write.
        std::optional<RepeatedSignal> signals;
        std::thread signal_once;
        if (c.reader_at_start) {
            signal_once = std::thread([&, saver = ::pthread_self()] {
                const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
                for (int held = 0; !returned && held < capacity; std::this_thread::sleep_for(1ms)) {
                    ::ioctl(reader, FIONREAD, &held);
                }
                if (!returned) ::pthread_kill(saver, SIGUSR1);
            });
        } else {
            signals.emplace();
        }
        const std::string outcome = outcome_of([&] {
            write_file_replacing(pipe.string(), bytes, [&] {
                ++asked;
                return c.stop;
            });
        });
        returned = true;
        signals.reset();
        if (signal_once.joinable()) signal_once.join();
        drain.join();
        if (reader >= 0) ::close(reader);
        EXPECT_EQ(outcome, c.stop ? "interrupted" : "(no error)") << c.name;
        if (c.stop) {
            EXPECT_EQ(asked, 1) << c.name;
        } else {
            EXPECT_GE(asked, 1) << c.name;
            EXPECT_TRUE(received == bytes) << c.name << ": " << received.size() << " bytes received";
        }
    }
}

TEST_F(FileIoTest, SignalAtABlockedPipeEndsTheLoadOnlyWhenTheStopCheckSaysSo) {
    // Opening a pipe blocks until it has a writer, and reading it while it is empty and open for
    // writing; a signal interrupts either with EINTR. The load is signalled throughout.
    enum class Stop { Never, InOpen, InRead };
    struct Case {
        const char* name;
        Stop stop;
    };
    const Case cases[] = {{"go on", Stop::Never}, {"stop in the open", Stop::InOpen}, {"stop in a read", Stop::InRead}};
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    const auto half = static_cast<std::ptrdiff_t>(bytes.size() / 2);
    const NoOpSignalHandler handler;
    for (const Case& c : cases) {
        const fs::path pipe = dir_ / "pipe";
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::atomic<int> asked{0};
        std::atomic<bool> reading{false};  // the load is past the open, in its reads
        std::atomic<bool> returned{false};
        std::atomic<int> asked_in_reads{0};
        // Opens once the check has been asked in the blocked open, writes half, and waits until the
        // load has taken it and been asked again in the blocked read before it writes the rest.
        std::thread writer([&] {
            while (asked == 0 && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (c.stop == Stop::InOpen) return;
            int fd = -1;
            while (!returned && (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the load between two opens
            }
            if (fd < 0) return;
            ::fcntl(fd, F_SETFL, 0);
            EXPECT_EQ(::write(fd, bytes.data(), static_cast<std::size_t>(half)), half);
            for (int held = 1; held > 0 && !returned; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
                ::ioctl(fd, FIONREAD, &held);
            }
            const int before = asked;
            reading = true;
            while (asked == before && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            asked_in_reads = asked - before;
            // A load that stopped has closed the pipe, and a write would raise SIGPIPE.
            if (c.stop == Stop::Never && !returned) {
                EXPECT_EQ(::write(fd, bytes.data() + half, bytes.size() - static_cast<std::size_t>(half)),
                          static_cast<ssize_t>(bytes.size()) - half);
            }
            ::close(fd);
        });
        RepeatedSignal signals;
        std::vector<std::uint8_t> loaded;
        const std::string outcome = outcome_of([&] {
            loaded = read_file(pipe.string(), [&] {
                ++asked;
                return c.stop == Stop::InOpen || (c.stop == Stop::InRead && reading);
            });
        });
        returned = true;
        signals.stop();
        writer.join();
        EXPECT_EQ(outcome, c.stop == Stop::Never ? "(no error)" : "interrupted") << c.name;
        if (c.stop == Stop::InOpen) {
            EXPECT_EQ(asked, 1) << c.name;
        } else {
            EXPECT_GE(asked_in_reads, 1) << c.name;
        }
        if (c.stop == Stop::Never) {
            EXPECT_TRUE(loaded == bytes) << c.name << ": " << loaded.size() << " bytes loaded";
        }
    }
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
