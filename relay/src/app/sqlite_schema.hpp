#pragma once
// The SQLite store's tables: made in a new database, brought up to date in
// one written by an earlier relay (its history moved to the batched layout
// of message_batch.hpp), refused in one written by a later relay.
struct sqlite3;

namespace kelvarin::relay {

// The format this relay reads and writes (the database's user_version).
constexpr int kSqliteSchemaVersion = 2;

// In one transaction, so a database is in one format or the other, never
// half moved. Throws StoreError.
void prepare_sqlite_schema(sqlite3* db);

}  // namespace kelvarin::relay
