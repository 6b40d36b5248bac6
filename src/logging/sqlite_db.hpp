#pragma once
// A thin SQLite connection: positional binding only, a small LRU cache of prepared statements,
// and failures thrown as DbError so a writer can roll back in one place.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::logging::db {

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A cached statement borrowed for one use; it is reset and its bindings cleared on release.
class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind_null(int index);
    Statement& bind_i64(int index, std::int64_t v);
    // SQLite integers are signed: a value above the signed range fails the bind instead of wrapping.
    Statement& bind_u64(int index, std::uint64_t v);
    Statement& bind_real(int index, double v);
    Statement& bind_text(int index, std::string_view v);
    Statement& bind_blob(int index, const std::vector<std::uint8_t>& v);
    // An absent value is bound as NULL.
    Statement& bind_optional(int index, const std::optional<std::uint64_t>& v) { return v ? bind_u64(index, *v) : bind_null(index); }
    Statement& bind_optional(int index, const std::optional<double>& v) { return v ? bind_real(index, *v) : bind_null(index); }
    Statement& bind_optional(int index, const std::optional<std::string>& v) { return v ? bind_text(index, *v) : bind_null(index); }
    Statement& bind_optional(int index, const std::optional<std::vector<std::uint8_t>>& v) {
        return v ? bind_blob(index, *v) : bind_null(index);
    }

    // Runs a statement that returns no rows, then makes it ready for the next row's bindings.
    void execute();
    // Steps once and returns column 0 of the row as an integer; throws when no row comes back.
    std::int64_t query_i64();

private:
    void check(int rc);
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    // Opens `path` with the given flags, extended result codes and a busy timeout.
    Connection(const std::string& path, int flags, int busy_timeout_ms, std::size_t statement_cache);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one SQL text without parameters (rows it returns are ignored).
    void exec(const char* sql);
    // A prepared statement for `sql`, from the cache when it is there.
    Statement prepare_cached(const char* sql);
    std::size_t statements_prepared() const { return prepared_; }

private:
    struct CacheEntry {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    [[noreturn]] void fail();
    sqlite3* db_ = nullptr;
    std::vector<CacheEntry> cache_;  // most recently used last
    std::size_t capacity_;
    std::size_t prepared_ = 0;
};

}  // namespace vrn::logging::db
