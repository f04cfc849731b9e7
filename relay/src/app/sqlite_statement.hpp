#pragma once
// Small owners of SQLite statements, shared by the store and its schema.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvarin::relay {

struct StatementFree {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

// Resets a statement when a use of it ends, however it ends.
class Use {
public:
    explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
    ~Use() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& text(int index, std::string_view value) {
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // For values that outlive the use: no copy.
    Use& static_text(int index, std::string_view value) {
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        return *this;
    }
    Use& static_blob(int index, std::string_view value) {
        sqlite3_bind_blob(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        return *this;
    }
    Use& integer(int index, std::int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    // SQLITE_ROW or SQLITE_DONE; anything else is an error for the caller.
    int step() { return sqlite3_step(statement_); }
    std::string column_text(int index) const {
        const auto* p = sqlite3_column_text(statement_, index);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)))
                 : std::string();
    }
    std::string_view column_blob(int index) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(statement_, index));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)))
                 : std::string_view();
    }
    std::int64_t column_int(int index) const { return sqlite3_column_int64(statement_, index); }

private:
    sqlite3_stmt* statement_;
};

}  // namespace kelvarin::relay
