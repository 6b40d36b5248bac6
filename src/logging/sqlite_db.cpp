/*
 * Wraps the SQLite C API. Connection opens the database and keeps prepared statements in a vector
 * ordered from least to most recently used, and Statement borrows one of them for a single
 * bind-and-step cycle. Each failing call becomes a DbError with SQLite's message and code. A
 * failed step resets the statement before throwing, so the cached statement can still be used
 * after the exception.
 */
#include "logging/sqlite_db.hpp"

#include <algorithm>
#include <limits>

namespace vrn::logging::db {

namespace {
std::string error_text(sqlite3* db, int rc) {
    // With a handle, its last error message is used; without one, as after an open that gave no
    // handle, the generic text for the code is used.
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return std::string(msg) + " (code " + std::to_string(rc) + ")";
}
}  // namespace

Statement::~Statement() {
    // Runs when a borrow ends and leaves the cached statement with no pending step and no bound
    // values for its next user; only Connection finalizes it.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::check(int rc) {
    if (rc != SQLITE_OK) throw DbError(error_text(sqlite3_db_handle(stmt_), rc));
}

Statement& Statement::bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_i64(int index, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, index, v));
    return *this;
}

Statement& Statement::bind_u64(int index, std::uint64_t v) {
    // Example: 2^63 is above INT64_MAX and throws, while 2^63-1 binds as is.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw DbError("integer " + std::to_string(v) + " at parameter ?" + std::to_string(index) +
                      " does not fit a 64-bit signed integer");
    return bind_i64(index, static_cast<std::int64_t>(v));
}

Statement& Statement::bind_real(int index, double v) {
    check(sqlite3_bind_double(stmt_, index, v));
    return *this;
}

Statement& Statement::bind_text(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live through this
    // call.
    check(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, const std::vector<std::uint8_t>& v) {
    // A zero-length blob still has to be a blob, not NULL: give SQLite a valid pointer.
    static const std::uint8_t empty = 0;
    check(sqlite3_bind_blob64(stmt_, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
}

void Statement::execute() {
    const int rc = sqlite3_step(stmt_);
    // SQLITE_ROW also counts as success, so a statement that yields rows runs only up to its first
    // row before the reset.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        const std::string text = error_text(sqlite3_db_handle(stmt_), rc);
        sqlite3_reset(stmt_);
        throw DbError(text);
    }
    check(sqlite3_reset(stmt_));
}

std::int64_t Statement::query_i64() {
    const int rc = sqlite3_step(stmt_);
    // An empty result gets its own message, distinct from SQLite failures.
    if (rc == SQLITE_DONE) throw DbError("no row returned");
    if (rc != SQLITE_ROW) {
        const std::string text = error_text(sqlite3_db_handle(stmt_), rc);
        sqlite3_reset(stmt_);
        throw DbError(text);
    }
    const std::int64_t v = sqlite3_column_int64(stmt_, 0);
    check(sqlite3_reset(stmt_));
    return v;
}

Connection::Connection(const std::string& path, int flags, int busy_timeout_ms, std::size_t statement_cache)
    : capacity_(statement_cache) {
    // c_str() would end the path at an embedded NUL and open a different file.
    if (path.find('\0') != std::string::npos) throw DbError("path contains a NUL character");
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string text = error_text(db_, rc);
        // A failed open can still leave a handle; it is closed only after its message has been
        // read.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError(text);
    }
    // Extended result codes give fail() more precise error codes.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Connection::~Connection() {
    for (auto& e : cache_) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(db_);
}

void Connection::fail() { throw DbError(error_text(db_, sqlite3_extended_errcode(db_))); }

void Connection::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

Statement Connection::prepare_cached(const char* sql) {
    // Compares the SQL text, not the pointer, because the entry holds a std::string. The search is
    // linear over at most capacity_ entries.
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const CacheEntry& e) { return e.sql == sql; });
    if (it != cache_.end()) {
        // Moving the hit to the back marks it most recently used and keeps the order of the
        // others.
        std::rotate(it, it + 1, cache_.end());
        return Statement(cache_.back().stmt);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) fail();
    // Counts only cache misses, which makes statements_prepared() a measure of cache reuse.
    ++prepared_;
    // Evicting the least recently used entry is safe as long as a caller never holds more
    // statements at once than the cache has room for.
    if (cache_.size() >= capacity_ && !cache_.empty()) {
        sqlite3_finalize(cache_.front().stmt);
        cache_.erase(cache_.begin());
    }
    cache_.push_back({sql, stmt});
    return Statement(stmt);
}

}  // namespace vrn::logging::db
