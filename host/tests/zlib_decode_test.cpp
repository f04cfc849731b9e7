// The decoder of the Windows build's embedded assets, tested on this platform
// (it is the same zlib code there).
#include "content/zlib_decode.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

using kelvarin::content::zlib_decode;

namespace {

// zlib counts bytes in uLong, 32 bits on Windows: the cast is needed there and
// does nothing here, which a template keeps from being a warning.
template <typename Count>
Count zlib_count(std::size_t bytes) {
    EXPECT_LE(bytes, std::numeric_limits<Count>::max());
    return static_cast<Count>(bytes);
}

std::vector<std::uint8_t> deflate_text(const std::string& text) {
    const uLong length = zlib_count<uLong>(text.size());
    uLongf size = compressBound(length);
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), length, 9), Z_OK);
    out.resize(size);
    return out;
}

std::string noisy_text(std::size_t length) {
    std::mt19937 random(11);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + random() % 23);
    return text;
}

}  // namespace

TEST(ZlibDecode, RoundTripsEmptySmallAndManyBufferStreams) {
    for (const std::string& text : {std::string(), std::string("<!DOCTYPE html>"), noisy_text(70000)}) {
        const std::vector<std::uint8_t> stored = deflate_text(text);
        const auto decoded = zlib_decode(stored);
        ASSERT_TRUE(decoded) << "length " << text.size();
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
    }
}

TEST(ZlibDecode, RejectsDamagedStreams) {
    const std::vector<std::uint8_t> stored = deflate_text(noisy_text(20000));
    ASSERT_GT(stored.size(), 4096u);  // more input than one output buffer's worth

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back(
        {"truncated in the data", {stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2)}});
    cases.push_back({"truncated in the checksum", {stored.begin(), stored.end() - 2}});
    std::vector<std::uint8_t> trailing = stored;
    trailing.push_back(0);
    cases.push_back({"trailing byte", trailing});
    std::vector<std::uint8_t> bad_checksum = stored;
    ASSERT_FALSE(bad_checksum.empty());
    bad_checksum.back() ^= 0x01;
    cases.push_back({"wrong Adler-32", bad_checksum});
    cases.push_back({"raw deflate without the zlib header", {stored.begin() + 2, stored.end() - 4}});
    cases.push_back({"Brotli bytes", {0x1b, 0xff, 0x00, 0x42}});

    for (const Case& c : cases) EXPECT_FALSE(zlib_decode(c.bytes)) << c.name;
}
