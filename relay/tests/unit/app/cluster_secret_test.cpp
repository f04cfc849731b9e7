// Where the cluster secret comes from, and that no error text carries it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "cluster/secret.hpp"

namespace kelvarin::relay::cluster {
namespace {

// All tests of one process share a single path, which holds the content last written by file() and
// is removed after each test.
class ClusterSecret : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& content) {
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is returned.
        std::ofstream(path_, std::ios::binary) << content;
        return path_;
    }
    void TearDown() override { std::filesystem::remove(path_); }
    std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                  ("cluster-secret-test-" + std::to_string(::getpid()));
};

TEST_F(ClusterSecret, FileWinsOverTheEnvironmentAndLosesOneLineBreak) {
    EXPECT_EQ(load_secret(file("0123456789abcdefXYZ\n"), "from the environment, long"), "0123456789abcdefXYZ");
    EXPECT_EQ(load_secret(file("0123456789abcdefXYZ\r\n"), nullptr), "0123456789abcdefXYZ");
    // Only the last line break goes; the spaces and the first of the two breaks belong to the
    // secret.
    EXPECT_EQ(load_secret(file("0123456789abcdef  \n\n"), nullptr), "0123456789abcdef  \n");
    EXPECT_EQ(load_secret({}, "from the environment, long"), "from the environment, long");
}

TEST_F(ClusterSecret, RefusesNoneAShortOneAndAMissingFileWithoutShowingIt) {
    // Only one case may call file(): a second call would overwrite the first one's content before
    // the loop runs.
    const struct {
        std::filesystem::path file;
        const char* environment;
    } cases[] = {
        {{}, nullptr},
        {{}, "short secret"},
        {file("short secret\n"), nullptr},
        {"/nonexistent/cluster-secret", "a fine secret, long enough"},
    };
    for (const auto& c : cases) {
        try {
            load_secret(c.file, c.environment);
            ADD_FAILURE() << "accepted " << c.file;
        } catch (const std::runtime_error& e) {
            // Both texts are searched for in each message. The file names use hyphens, so an error
            // that names the path does not match by accident.
            EXPECT_EQ(std::string(e.what()).find("short secret"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("a fine secret"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace kelvarin::relay::cluster
