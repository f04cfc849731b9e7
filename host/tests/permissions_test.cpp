/*
 * Checks the permission code at two levels: the bare glob matcher, and a PermissionSet built for
 * one page address and asked about single commands. check() returns an empty optional for a grant
 * and the refusal text otherwise, so the expected strings pin the exact wording. The caller's
 * origin and window are judged before the URL argument of opener.open_url.
 */
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>

using namespace kelvarin::permissions;

namespace {

// The pattern has to cover the whole text. For "a*c" against "abcbc", a star that stops at the
// first c leaves "bc" over, so it must be able to run on to the last one.
TEST(GlobMatch, StarMatchesAnyRunAndEverythingElseIsLiteral) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"https://*", "https://example.org/a?b", true},
        {"https://*", "https://", true},
        {"https://*", "http://example.org", false},
        {"https://*", " https://example.org", false},
        {"mailto:*", "mailto:a@b.c", true},
        {"*.org", "example.org", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"a*c", "abcbc", true},
        {"a?c", "abc", false},  // only "*" is special
        {"", "", true},
        {"*", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
    }
}

class Permissions : public ::testing::Test {
protected:
    PermissionSet set = PermissionSet::application_default("kelvarin://app");
    Caller own{"kelvarin://app", "main"};
};

TEST_F(Permissions, OwnPageMayCallGrantedOperationsOnly) {
    for (const char* granted : {"store.load", "store.get_store", "store.save", "window.title", "window.inner_size",
                                "window.toggle_maximize", "app.version", "opener.reveal_item_in_dir"}) {
        EXPECT_EQ(set.check(own, granted), std::nullopt) << granted;
    }
    // Reading does not imply writing: window.title is granted above while window.set_title is
    // refused. An unknown command gets the same message as a known one that is not granted.
    for (const char* refused : {"window.set_title", "window.close", "window.set_size", "window.hide",
                                "opener.open_path", "webview.create", "no.such_command"}) {
        EXPECT_EQ(set.check(own, refused), "Command " + std::string(refused) + " not allowed by ACL");
    }
}

TEST_F(Permissions, OtherOriginsAndWindowsAreRefusedEverything) {
    for (const Caller& caller : {Caller{"https://evil.example", "main"}, Caller{"kelvarin://app.evil", "main"},
                                 Caller{"null", "main"}, Caller{"", "main"}, Caller{"kelvarin://app", "other"}}) {
        EXPECT_EQ(set.check(caller, "store.get"), "Command store.get not allowed by ACL") << caller.origin;
    }
}

TEST_F(Permissions, OpenUrlFollowsTheFourPatterns) {
    for (const char* url :
         {"https://example.org/", "http://127.0.0.1:8080/x", "mailto:someone@example.org", "tel:+4930123456"}) {
        EXPECT_EQ(set.check(own, "opener.open_url", url), std::nullopt) << url;
    }
    // The page's own scheme is not openable either, and the leading space is not trimmed before
    // matching.
    for (const char* url :
         {"ftp://example.org/file", "file:///etc/passwd", "javascript:alert(1)", "kelvarin://app/", " https://x", ""}) {
        EXPECT_EQ(set.check(own, "opener.open_url", url), "Not allowed to open url " + std::string(url));
    }
    // The origin check comes first: a foreign page gets the ACL error.
    EXPECT_EQ(set.check(Caller{"https://evil.example", "main"}, "opener.open_url", "https://x"),
              "Command opener.open_url not allowed by ACL");
}

}  // namespace
