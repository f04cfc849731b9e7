// The store's file operations on Windows: the same guarantees as on POSIX
// (whole-file replace, flushed before the rename, an exclusive lock across
// processes), with the Win32 calls that give them.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "store/store_file.hpp"

namespace kelvarin::store {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_error(DWORD code, const std::string& what) {
    // On Windows system_category() takes Win32 error codes, so the exception carries the system's
    // own message.
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

[[noreturn]] void throw_last_error(const std::string& what) { throw_error(GetLastError(), what); }

struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

FileContent read_store_file(const fs::path& file) {
    std::error_code ec;
    // For a file that is not there, exists() returns false and leaves `ec` clear; a set `ec` means
    // the check itself failed, which must not pass for a missing file.
    if (!fs::exists(file, ec)) return FileContent{ec ? FileState::unreadable : FileState::missing, {}};
    std::ifstream in(file, std::ios::binary);
    if (!in) return FileContent{FileState::unreadable, {}};
    std::ostringstream text;
    // An empty file inserts nothing and sets failbit on `text`, not on `in`, so it still reaches
    // parse_store_file() as "" and becomes FileState::empty.
    text << in.rdbuf();
    if (in.bad()) return FileContent{FileState::unreadable, {}};
    return parse_store_file(std::move(text).str());
}

fs::path set_aside(const fs::path& file) {
    // Built from wide strings, so that a name outside the ANSI code page keeps its characters.
    const std::wstring base =
        file.filename().wstring() + L".unreadable-" + fs::path(utc_stamp(std::chrono::system_clock::now())).wstring();
    for (int attempt = 0;; ++attempt) {
        const fs::path target = file.parent_path() / (attempt == 0 ? base : base + L"-" + std::to_wstring(attempt));
        if (MoveFileExW(file.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return target;  // never replaces
        const DWORD error = GetLastError();
        // Only a taken name moves on to the next number; another error would recur on each
        // attempt, so it ends the loop.
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            throw_error(error, "setting aside " + file.string());
    }
}

void create_private_directory(const fs::path& dir) {
    // Under the user's profile the inherited ACL already keeps others out.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "creating " + dir.string());
}

void replace_file_atomically(const fs::path& file, std::string_view bytes) {
    const fs::path temp =
        file.parent_path() / (L"." + file.filename().wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(GetTickCount64()));
    // WriteFile takes a 32-bit length, and the cast below would cut a larger size short. Checked
    // before the file is created, so there is nothing to delete.
    if (bytes.size() > MAXDWORD) throw_error(ERROR_FILE_TOO_LARGE, "writing " + temp.string());
    // Carries the failure out of the block, since the file can be deleted only after `out` has
    // closed it.
    DWORD write_error = ERROR_SUCCESS;
    {
        // CREATE_NEW fails if the name exists, so another writer's temporary file is never
        // overwritten.
        Handle out{CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (out.h == INVALID_HANDLE_VALUE) throw_last_error("creating " + temp.string());
        DWORD written = 0;
        if (!WriteFile(out.h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            !FlushFileBuffers(out.h)) {
            // A failed write skips the flush, so this is the error of the call that failed; it is
            // read before closing the handle can change it.
            write_error = GetLastError();
        } else if (written != bytes.size()) {
            // A short write counts as success and sets no error, so a code is supplied here.
            write_error = ERROR_WRITE_FAULT;
        }
    }  // closed here: an open file (share mode 0) could not be deleted
    if (write_error != ERROR_SUCCESS) {
        DeleteFileW(temp.c_str());
        throw_error(write_error, "writing " + temp.string());
    }
    if (!MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();  // before DeleteFileW overwrites it
        DeleteFileW(temp.c_str());
        throw_error(error, "replacing " + file.string());
    }
}

struct FileLock::Handle {
    // Starts invalid so that the destructor has nothing to close if the file is never opened.
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // releases the lock
    }
};

FileLock::FileLock(const fs::path& store_file) : handle_(std::make_unique<Handle>()) {
    const fs::path lock = store_file.parent_path() / (L"." + store_file.filename().wstring() + L".lock");
    // Sharing lets other processes open the lock file too; they then wait in LockFileEx instead of
    // failing here.
    handle_->h = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle_->h == INVALID_HANDLE_VALUE) throw_last_error("opening " + lock.string());
    // The zeroed offset starts the locked range at byte 0, and the two MAXDWORD halves give its
    // 64-bit length. Without LOCKFILE_FAIL_IMMEDIATELY the call waits for the current holder.
    OVERLAPPED whole{};
    if (!LockFileEx(handle_->h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        throw_last_error("locking " + lock.string());
    }
}

// Defaulted here, where Handle is complete, because unique_ptr needs the full type to delete it.
FileLock::~FileLock() = default;

}  // namespace kelvarin::store
