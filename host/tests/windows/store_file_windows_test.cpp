// The store's file operations with the Win32 calls behind them: whole-file
// replacement, setting aside unreadable files, the cross-process lock, and
// paths outside the ANSI code page.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "store/store_file.hpp"
#include "temp_dir.hpp"

using namespace kelvarin::store;
namespace fs = std::filesystem;

namespace {

// Binary mode stops Windows from turning CR LF into LF, so contents are compared byte for byte. A
// file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The stream closes on return, so a later read sees all the bytes. Existing content is truncated
// first.
void write_all(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

// directory_iterator gives entries in no fixed order, so callers compare with at most one name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

class StoreFileWindows : public ::testing::Test {
protected:
    kelvarin::testing::WindowsTempDir dir_;
    // Built from dir_, so dir_ has to stay declared above it: members are initialised in
    // declaration order.
    fs::path file_ = dir_.path() / "kelvarin-keys.json";
};

TEST_F(StoreFileWindows, ReplacesWholeFilesAndLeavesNoTemporaryBehind) {
    replace_file_atomically(file_, R"({"a": 1})");
    EXPECT_EQ(read_all(file_), R"({"a": 1})");
    const std::string bigger(100000, 'x');
    replace_file_atomically(file_, bigger);
    EXPECT_EQ(read_all(file_), bigger);
    // Going from 100000 bytes down to 2 would show any tail left over from the longer content.
    replace_file_atomically(file_, "{}");
    EXPECT_EQ(read_all(file_), "{}");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"kelvarin-keys.json"});
}

TEST_F(StoreFileWindows, ReplacingInAMissingDirectoryThrowsAndCreatesNothing) {
    const fs::path missing = dir_.path() / "missing" / "store.json";
    EXPECT_THROW(replace_file_atomically(missing, "{}"), std::system_error);
    // The missing parent must not have been created on the way to the failure either.
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(StoreFileWindows, ReadsEveryFileState) {
    struct Case {
        const char* content;  // nullptr: no file
        FileState state;
    };
    // Valid JSON is not enough: "[1, 2]" parses, but it is an array, so it counts as unreadable
    // just like the cut-off text.
    const Case cases[] = {{nullptr, FileState::missing},
                          {"", FileState::empty},
                          {R"({"k": [1, 2]})", FileState::object},
                          {"[1, 2]", FileState::unreadable},
                          {"{\"k\": ", FileState::unreadable}};
    for (const Case& c : cases) {
        std::error_code ec;
        // Clears what the previous case wrote. The error_code overload reports a failed removal in
        // ec instead of throwing.
        fs::remove(file_, ec);
        if (c.content != nullptr) write_all(file_, c.content);
        const FileContent read = read_store_file(file_);
        EXPECT_EQ(read.state, c.state) << (c.content != nullptr ? c.content : "(no file)");
        if (c.state == FileState::object) {
            EXPECT_EQ(read.object, nlohmann::json::parse(c.content));
        }
    }
}

TEST_F(StoreFileWindows, SetsAsideWithoutEverReplacingAnEarlierCopy) {
    write_all(file_, "first");
    const fs::path first = set_aside(file_);
    // The first copy was moved away, so this creates the file afresh under its usual name.
    write_all(file_, "second");
    const fs::path second = set_aside(file_);  // usually the same second: a numbered name
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(read_all(first), "first");
    EXPECT_EQ(read_all(second), "second");
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(first.filename().string().rfind("kelvarin-keys.json.unreadable-", 0), 0u) << first;
}

TEST_F(StoreFileWindows, TheLockIsExclusiveUntilReleased) {
    std::promise<void> acquired;
    std::future<void> acquired_future = acquired.get_future();
    // Declared outside the block on purpose. A future from std::async waits for its task when
    // destroyed; inside the block it would go before the first lock and wait for a thread that
    // needs that lock.
    std::future<void> second;
    {
        FileLock first(file_);
        second = std::async(std::launch::async, [&] {
            FileLock other(file_);  // a handle of its own, as another process would have
            acquired.set_value();
        });
        // A timeout is the wanted result: the other thread must still be waiting. A slow thread
        // start gives the same result, so a busy machine cannot fail this line.
        EXPECT_EQ(acquired_future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    }
    // The 30 seconds are only an upper limit; the wait ends as soon as the lock has been taken.
    EXPECT_EQ(acquired_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Rethrows here whatever the other thread threw.
    second.get();
}

TEST_F(StoreFileWindows, WorksUnderAFolderNamedOutsideTheAnsiCodePage) {
    // The wide literal enters the path as UTF-16, without a conversion through the ANSI code page.
    const fs::path folder = dir_.path() / fs::path(L"Zo\u00eb \u30c6\u30b9\u30c8");
    // Neither level exists yet, so this call has to create the parent folder as well.
    create_private_directory(folder / "com.pellomarsin.kelvarin-desktop");
    const fs::path file = folder / "com.pellomarsin.kelvarin-desktop" / "kelvarin-keys.json";
    replace_file_atomically(file, R"({"rsa_keypair": null})");
    const FileContent read = read_store_file(file);
    ASSERT_EQ(read.state, FileState::object);
    EXPECT_TRUE(read.object.contains("rsa_keypair"));
    // Nothing to compare: the test passes if the lock on this path is taken without an exception.
    FileLock lock(file);
}
