/*
 * Reads, sets aside and replaces store files with POSIX calls, and makes writers wait for each
 * other with flock(). New content goes into a temporary sibling, is flushed and renamed over the
 * target, and then the directory is flushed. Reading gathers the whole text, leaves judging it to
 * parse_store_file() and reports failure as a FileState, not an exception. None of the file
 * functions takes FileLock itself, so a caller that reads, merges and replaces must hold it around
 * the whole sequence.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "store/store_file.hpp"

namespace kelvarin::store {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close a descriptor the caller now owns.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void write_all(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        // write() may take fewer bytes than asked: if 4096 of 10000 are taken, the next round
        // offers the remaining 5904.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(what);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fsync_directory(const fs::path& dir) {
    // The rename is an entry in the directory, so the directory needs its own flush for it to
    // survive a crash.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());  // best effort: some file systems refuse it
}

}  // namespace

FileContent read_store_file(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only ENOENT means there is no file yet; a refused permission, for instance, gives
        // `unreadable`, so existing data is not taken for absent.
        return FileContent{errno == ENOENT ? FileState::missing : FileState::unreadable, {}};
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileContent{FileState::unreadable, {}};
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return parse_store_file(text);
}

fs::path set_aside(const fs::path& file) {
    const std::string base = file.filename().string() + ".unreadable-" + utc_stamp(std::chrono::system_clock::now());
    for (int attempt = 0;; ++attempt) {
        // Attempts give base, base-1, base-2 and so on; only a name already taken leads to another
        // round.
        fs::path target = file.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
        // link + unlink never overwrites an earlier set-aside file.
        if (::link(file.c_str(), target.c_str()) == 0) {
            if (::unlink(file.c_str()) != 0) throw_errno("removing " + file.string());
            return target;
        }
        if (errno != EEXIST) throw_errno("setting aside " + file.string());
    }
}

void create_private_directory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "creating " + dir.string());
    if (::chmod(dir.c_str(), 0700) != 0) throw_errno("restricting " + dir.string());
}

void replace_file_atomically(const fs::path& file, std::string_view bytes) {
    const fs::path dir = file.parent_path();
    // The temporary file must be in the target's directory because rename() cannot cross file
    // systems. remove_leftover_temp_files() finds leftovers by this same ".<name>.tmp-" prefix.
    std::string pattern = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp() writes the chosen name over the X's, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // created 0600
    if (fd.get() < 0) throw_errno("creating a file in " + dir.string());
    const fs::path temp(name.data());
    try {
        write_all(fd.get(), bytes, "writing " + temp.string());
        // Flushed before the rename, or a crash could leave the final name pointing at incomplete
        // content.
        if (::fsync(fd.get()) != 0) throw_errno("flushing " + temp.string());
        // Closed by hand to see its error; release() comes first so that the destructor does not
        // close the same number again.
        if (::close(fd.release()) != 0) throw_errno("closing " + temp.string());
        if (::rename(temp.c_str(), file.c_str()) != 0) throw_errno("replacing " + file.string());
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    fsync_directory(dir);
}

struct FileLock::Handle {
    explicit Handle(int descriptor) : fd(descriptor) {}
    Fd fd;
};

FileLock::FileLock(const fs::path& store_file) {
    // The lock has a file of its own because each write replaces the store file: a lock on that
    // would stay with the old inode while the next writer locked the new one.
    const fs::path lock = store_file.parent_path() / ("." + store_file.filename().string() + ".lock");
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("opening " + lock.string());
    // Owned before flock() is tried, so a throw below still closes the descriptor.
    handle_ = std::make_unique<Handle>(fd);
    while (::flock(handle_->fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw_errno("locking " + lock.string());
    }
}

FileLock::~FileLock() = default;  // closing the descriptor releases the lock

}  // namespace kelvarin::store
