#include "data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace kelvarin::relay {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// The PID the holder wrote into the file, or empty when it wrote none yet.
std::string holder_pid(int fd) {
    std::array<char, 32> buffer{};
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size() - 1, 0);
    if (n <= 0) return {};
    std::string text(buffer.data(), static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

DataDirLock::DataDirLock(const std::filesystem::path& data_dir) {
    std::error_code ec;
    if (std::filesystem::create_directories(data_dir, ec))
        std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    if (ec) throw DataDirLockError("cannot create the data directory " + data_dir.string() + ": " + ec.message());

    const std::string path = (data_dir / kFileName).string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw DataDirLockError("cannot open " + path + ": " + errno_text(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const std::string pid = error == EWOULDBLOCK ? holder_pid(fd_) : std::string();
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK)
            throw DataDirLockError("another relay" + (pid.empty() ? std::string() : " (PID " + pid + ")") +
                                   " uses the data directory " + data_dir.string() + "; run one relay per directory");
        throw DataDirLockError("cannot lock " + path + ": " + errno_text(error));
    }
    // For the operator who finds the directory taken: which process has it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The lock holds without the note; a full disk is the store's to report.
    const bool noted =
        ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
    (void)noted;
}

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvarin::relay
