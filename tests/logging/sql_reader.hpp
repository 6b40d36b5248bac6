/*
 * TempDir makes a uniquely named directory under the system temp path and deletes it, with
 * everything in it, when the object is destroyed. SqlReader opens its own connection to a database
 * file and returns each result row as a vector of strings. The query method does the stepping, and
 * column and scalar both build on it, while exec runs statements that return no rows. Tests write
 * through the code under test first and only then open a reader to inspect the file.
 */
#pragma once
// Test helpers: a fresh temporary directory and a plain SQL reader of a database file.
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Two random_device draws are joined into the name so that test processes running in
        // parallel are unlikely to share a directory.
        path_ = std::filesystem::temp_directory_path() / ("vrn_logging_" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a failed removal is silently
        // ignored.
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

using Rows = std::vector<std::vector<std::string>>;

// Each value as SQLite's text form; NULL as "NULL".
class SqlReader {
public:
    explicit SqlReader(const std::string& path) {
        // READWRITE|CREATE means opening a path that does not exist creates an empty database
        // file, so any check that a file does not exist must come before a reader is opened on it.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    ~SqlReader() { sqlite3_close_v2(db_); }
    // Copying is deleted because two copies would close the same handle twice.
    SqlReader(const SqlReader&) = delete;
    SqlReader& operator=(const SqlReader&) = delete;

    Rows query(const std::string& sql) const {
        sqlite3_stmt* st = nullptr;
        // Only the first statement in sql is prepared and any text after it is ignored, so
        // multi-statement input belongs in exec.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        Rows rows;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* text = sqlite3_column_text(st, i);
                // SQLite converts each value to its own text form, so a REAL 1.0 reads back as
                // "1.0". A real NULL has no text pointer and becomes "NULL", which cannot be told
                // apart from a stored string 'NULL'.
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        // The statement is finalized before the error check so it is released on both the success
        // and the failure path.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        return rows;
    }
    // The first column of every row.
    std::vector<std::string> column(const std::string& sql) const {
        std::vector<std::string> out;
        // at(0) throws std::out_of_range if a row has no columns.
        for (auto& row : query(sql)) out.push_back(row.at(0));
        return out;
    }
    // An empty result throws std::out_of_range instead of returning a default value.
    std::string scalar(const std::string& sql) const { return query(sql).at(0).at(0); }
    void exec(const std::string& sql) const {
        // sqlite3_exec runs every statement in sql in order, so "BEGIN IMMEDIATE; COMMIT;" works
        // as a single call.
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_ = nullptr;
};
