#pragma once
// File-level operations of the store: reading a store file, setting aside one
// that cannot be read, replacing one atomically, and the advisory lock that
// serialises writers across processes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvarin::store {

// A store name is one plain file name inside the data directory. Anything that
// could choose another path (separators, "..", absolute or drive paths) is
// refused, and so are names starting with "." (the store's own side files).
bool is_valid_store_name(std::string_view name);

enum class FileState { missing, empty, object, unreadable };

struct FileContent {
    FileState state = FileState::missing;
    nlohmann::json object = nlohmann::json::object();  // only meaningful for FileState::object
};

// Reads and parses the file. Anything but a JSON object at the top level is
// `unreadable`; no error is raised.
FileContent read_store_file(const std::filesystem::path& file);

// Renames an unreadable file beside itself ("<name>.unreadable-<UTC time>")
// so the next write does not destroy it. Returns the new path.
std::filesystem::path set_aside(const std::filesystem::path& file);

// Writes `bytes` to a new file beside `file`, flushes it to disk, and renames
// it over `file`, so readers see either the old or the new content. The new
// file is readable by its owner only. Throws std::system_error.
void replace_file_atomically(const std::filesystem::path& file, std::string_view bytes);

// Creates the directory (and missing parents); the directory itself is made
// private to the user. Throws std::system_error.
void create_private_directory(const std::filesystem::path& dir);

// Removes the temporary files that replace_file_atomically() leaves beside
// `file` when a writer dies between creating and renaming one (they hold a
// whole store's content). Only this store's own prefix is touched; call it
// with the FileLock held, so no live writer's file is taken. Best effort.
void remove_leftover_temp_files(const std::filesystem::path& file);

// Exclusive advisory lock on "<dir>/.<name>.lock", held for the lifetime of
// the object. Blocks until the lock is granted. Throws std::system_error.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& store_file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// The exact layout of a store file: two-space indentation, members sorted,
// non-ASCII characters as UTF-8, no final line break.
std::string serialise_store(const nlohmann::json& object);

// For the platforms' read_store_file() and set_aside():
// what a file's whole text holds,
FileContent parse_store_file(std::string_view text);
// and a time as set-aside names carry it ("20260314T092653Z").
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace kelvarin::store
