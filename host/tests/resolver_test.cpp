/*
 * Follows an asset from its Brotli-compressed form to the answer for a request path. The fixture
 * compresses small texts into a table, and ContentResolver decodes the requested path, looks for a
 * matching key and returns that key with the content type and the decompressed body, falling back
 * to /index.html. Further tests take the decompressor, the type detection and the percent decoding
 * by themselves, and the last one runs the resolver over the assets built into the program.
 */
#include "content/resolver.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "content/brotli_decode.hpp"
#include "text/utf8.hpp"

using namespace kelvarin::content;

namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // size goes in as the capacity of out and comes back as the number of bytes written, which the
    // resize below relies on. EXPECT is used because ASSERT cannot appear in a function that
    // returns a value.
    EXPECT_EQ(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

const std::string kPage = "<!DOCTYPE html>\n<html><head><title>Kelvarin</title></head><body></body></html>";
const std::string kScript = "console.log('main');";
// The explicit length keeps the zero bytes; without it the string would end at the first of them
// and be empty.
const std::string kIcon = std::string("\x00\x00\x01\x00\x01\x00", 6) + "icon-bytes";

// A small content table with every kind of fallback target and a corrupt asset.
class Resolver : public ::testing::Test {
protected:
    Resolver() {
        add("/index.html", compress(kPage));
        add("/main.js", compress(kScript));
        add("/stylesheet.css", compress("body{}"));
        add("/assets/favicon.ico", compress(kIcon));
        add("/about.html", compress("<p>about</p>"));
        add("/docs/index.html", compress("<div>docs</div>"));
        // These bytes do not decompress, which lets the path table check that a damaged entry is
        // treated like a missing one.
        add("/broken.js", {0x1b, 0xff, 0x00, 0x42});
        // Runs after the last add(), because growing keys_ and stored_ can move their elements and
        // would invalidate anything that refers to them.
        for (std::size_t i = 0; i < keys_.size(); ++i) assets_.push_back({keys_[i], stored_[i]});
    }
    void add(std::string key, std::vector<std::uint8_t> bytes) {
        keys_.push_back(std::move(key));
        stored_.push_back(std::move(bytes));
    }
    std::vector<std::string> keys_;
    std::vector<std::vector<std::uint8_t>> stored_;
    std::vector<EmbeddedAsset> assets_;
};

struct PathCase {
    const char* path;
    const char* key;
    const char* type;
};

TEST_F(Resolver, AnswersEveryPathFromTheTableOrThePage) {
    const PathCase cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/room/42/", "/index.html", "text/html"},
        {"/room/abc", "/index.html", "text/html"},
        {"/nothing-here.js", "/index.html", "text/html"},
        {"/main.js", "/main.js", "text/javascript"},
        {"/main", "/index.html", "text/html"},
        {"/%6Dain.js", "/main.js", "text/javascript"},
        {"/stylesheet.css", "/stylesheet.css", "text/css"},
        {"/assets/favicon.ico", "/assets/favicon.ico", "image/vnd.microsoft.icon"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/broken.js", "/index.html", "text/html"},  // undecodable counts as absent
        {"/%FF%FE.js", "/index.html", "text/html"},  // invalid UTF-8 after decoding
        {"main.js", "/main.js", "text/javascript"},  // no leading slash
    };
    ContentResolver resolver(assets_);
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        const auto resolved = resolver.resolve(c.path);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->key, c.key);
        EXPECT_EQ(resolved->content_type, c.type);
    }
    EXPECT_EQ(as_text(resolver.resolve("/%6Dain.js")->body), kScript);
    EXPECT_EQ(as_text(resolver.resolve("/room/42/")->body), kPage);
}

TEST_F(Resolver, WithoutThePageUnknownPathsAreNotFound) {
    // Taking /index.html out removes the final fallback, so a miss becomes an empty result while
    // exact matches still work.
    std::vector<EmbeddedAsset> without_page;
    std::copy_if(assets_.begin(), assets_.end(), std::back_inserter(without_page),
                 [](const EmbeddedAsset& a) { return a.key != "/index.html"; });
    ContentResolver resolver(without_page);
    EXPECT_FALSE(resolver.resolve("/"));
    EXPECT_FALSE(resolver.resolve("/nothing-here.js"));
    EXPECT_TRUE(resolver.resolve("/main.js"));
}

TEST(BrotliDecode, RoundTripsAcrossManyBuffersAndRejectsDamage) {
    // The fixed seed gives the same text on every run. Seven equally likely letters carry about
    // 2.8 bits each, so 60000 of them compress to roughly 21000 bytes at best, well above the 4096
    // asserted below.
    std::mt19937 random(7);
    std::string text;
    for (int i = 0; i < 60000; ++i) text += static_cast<char>('a' + random() % 7);  // spans many 4096-byte buffers
    const std::vector<std::uint8_t> stored = compress(text);
    ASSERT_GT(stored.size(), 4096u);
    const auto decoded = brotli_decode(stored);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(as_text(*decoded), text);

    // A stream cut short must give no result rather than the part decoded so far.
    std::vector<std::uint8_t> truncated(stored.begin(), stored.end() - 10);
    EXPECT_FALSE(brotli_decode(truncated));
    // Input left over after the end of the stream is an error too, even a single byte.
    std::vector<std::uint8_t> trailing = stored;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decode(trailing));
    EXPECT_FALSE(brotli_decode(std::vector<std::uint8_t>{}));
}

TEST(ContentType, SniffsPagesAndIconsAndFallsBackToTheExtension) {
    const auto sniff = [](std::string_view s) {
        return sniff_content_type(std::vector<std::uint8_t>(s.begin(), s.end()));
    };
    // Leading blanks are skipped and the case of the tag is ignored.
    EXPECT_EQ(sniff("  <!doctype html><p>"), "text/html");
    EXPECT_EQ(sniff("\xEF\xBB\xBF<html>"), "text/html");
    EXPECT_EQ(sniff("<p>x"), "text/html");
    EXPECT_EQ(sniff(std::string("\x00\x00\x01\x00", 4)), "image/vnd.microsoft.icon");
    EXPECT_EQ(sniff("<pre>x"), std::nullopt);  // "<p" must end the tag name
    EXPECT_EQ(sniff("body { color: red }"), std::nullopt);
    // Only the start of the content counts; a script that merely mentions a tag must not be taken
    // for a page.
    EXPECT_EQ(sniff("const a = '<html>';"), std::nullopt);

    EXPECT_EQ(content_type_for_path("/a/b.mjs"), "text/javascript");
    EXPECT_EQ(content_type_for_path("/x.CSS"), "text/css");
    // A path without an extension counts as a page, which suits addresses such as "/room/42".
    EXPECT_EQ(content_type_for_path("/a.b/room"), "text/html");  // the dot is in a folder name
}

TEST(PercentDecode, DecodesEscapesAndReplacesInvalidUtf8) {
    using kelvarin::text::percent_decode_lossy;
    EXPECT_EQ(percent_decode_lossy("/%6Dain.js"), "/main.js");
    EXPECT_EQ(percent_decode_lossy("/caf%C3%A9"), "/caf\xC3\xA9");
    EXPECT_EQ(percent_decode_lossy("/%FF"), "/\xEF\xBF\xBD");
    // E2 82 is a valid start of a three-byte character, so the two bytes are replaced together and
    // the x survives. In the next case A0 may not follow ED, so each of the three bytes is
    // replaced separately.
    EXPECT_EQ(percent_decode_lossy("/%E2%82x"), "/\xEF\xBF\xBDx");  // truncated sequence: one U+FFFD
    EXPECT_EQ(percent_decode_lossy("/%ED%A0%80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(percent_decode_lossy("/%zz%4"), "/%zz%4");                                     // not an escape
    // An escaped slash becomes a real one, so after decoding it separates folders like any other.
    EXPECT_EQ(percent_decode_lossy("/a%2Fb"), "/a/b");
}

TEST(EmbeddedContent, TheBuiltAssetsResolveWithTheirTypes) {
    ContentResolver resolver(embedded_assets());
    const auto page = resolver.resolve("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(as_text(page->body).find("<html"), std::string::npos);
    EXPECT_EQ(resolver.resolve("/main.js")->content_type, "text/javascript");
    EXPECT_EQ(resolver.resolve("/frontend.js")->content_type, "text/javascript");
    EXPECT_EQ(resolver.resolve("/stylesheet.css")->content_type, "text/css");
    EXPECT_EQ(resolver.resolve("/assets/favicon.ico")->content_type, "image/vnd.microsoft.icon");
    // Holds as long as the built assets include no page of their own for "/main", such as
    // /main.html.
    EXPECT_EQ(resolver.resolve("/main")->key, "/index.html");
}

}  // namespace
