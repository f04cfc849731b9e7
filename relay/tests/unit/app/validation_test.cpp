// Event validation: what a client may send, and the refusal it gets otherwise.
#include "validation.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "test_keys.hpp"

namespace kelvarin::relay {
namespace {

using codec::base64_encode;
using testing::rsa_public_key;

// Pins the accepted length at 1 to 32 characters and the alphabet to letters, digits, '-' and '_'.
// The "abc\n" case catches a pattern match that tolerates a final newline. The NUL case passes its
// length of 3 explicitly; built from the bare literal, the string would stop at "a", which is a
// valid ID.
TEST(RoomId, FollowsTheClientRule) {
    const std::pair<std::string, bool> cases[] = {
        {"abc", true},
        {"A1B2C3", true},
        {"-", true},
        {"_", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"", false},
        {"a b", false},
        {"abc\n", false},
        {"caf\xc3\xa9", false},  // non-ASCII letter
        {"a.b", false},
        {"a/b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_room_id(id), valid) << id;
}

// A code point above U+FFFF counts as two units, and -1 marks malformed input so that it can't be
// confused with the 0 of an empty string. The bad sequences would decode to something if read
// loosely: C0 AF gives U+002F, ED A0 80 gives U+D800, and F4 90 80 80 gives U+110000, one past the
// last code point.
TEST(Utf16Length, CountsCodeUnitsAndRejectsBrokenUtf8) {
    const std::pair<std::string, long> cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xc3\xa9", 1},           // U+00E9
        {"\xe2\x82\xac", 1},       // U+20AC
        {"\xf0\x9f\x98\x80", 2},   // U+1F600, a surrogate pair in UTF-16
        {"\xc3", -1},              // truncated
        {"\xc0\xaf", -1},          // overlong
        {"\xed\xa0\x80", -1},      // a surrogate encoded directly
        {"\xf4\x90\x80\x80", -1},  // beyond U+10FFFF
        {"\xff", -1},
    };
    for (const auto& [text, units] : cases) EXPECT_EQ(utf16_length(text), units);
}

TEST(PublicKey, AcceptsRsaSpkiOnly) {
    const std::string& der = testing::rsa_public_key_der();
    // 392 characters are 294 DER bytes in 98 groups of four, without padding. The cases below
    // build on that size.
    EXPECT_EQ(rsa_public_key().size(), 392u);
    EXPECT_TRUE(is_valid_rsa_public_key(rsa_public_key()));

    // This is a well-formed SubjectPublicKeyInfo in proper Base64, so only the key type can get it
    // refused.
    EXPECT_FALSE(is_valid_rsa_public_key(base64_encode(testing::ec_public_key_der()))) << "EC key";
    // 293 bytes still encode to 392 characters, now ending in one '=', so the text length alone
    // doesn't give the cut away.
    EXPECT_FALSE(is_valid_rsa_public_key(base64_encode(der.substr(0, der.size() - 1)))) << "truncated";
    // Three extra bytes keep the Base64 unpadded and leave a complete key at the front, so a
    // parser that stops at the end of the key without checking for leftovers would accept this.
    EXPECT_FALSE(is_valid_rsa_public_key(base64_encode(der + std::string(3, '\0')))) << "trailing bytes";
    EXPECT_FALSE(is_valid_rsa_public_key(base64_encode(std::string(294, 'A')))) << "not DER";
    EXPECT_FALSE(is_valid_rsa_public_key("")) << "empty";
    std::string url_safe = rsa_public_key();
    // Only the two characters that differ between the alphabets are swapped; length and order stay
    // the same.
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_FALSE(is_valid_rsa_public_key(url_safe)) << "URL-safe alphabet";
    EXPECT_FALSE(is_valid_rsa_public_key(rsa_public_key().substr(0, 64) + "\n" + rsa_public_key().substr(64)))
        << "line break";
    // The size is derived from the limit, so this input stays one byte over it when the constant
    // changes.
    EXPECT_FALSE(is_valid_rsa_public_key(base64_encode(std::string(limits::kMaxPublicKeyBytes + 1, '\x30'))))
        << "too long";
}

// The refusal text of a check, or "" when it accepted.
template <class T>
std::string refusal(const Checked<T>& checked) {
    // get_if returns null when the variant holds the accepted value. A refusal with an empty text
    // would look like acceptance here, so the tests depend on refusals carrying a message.
    const auto* r = std::get_if<Refusal>(&checked);
    return r ? r->error : std::string();
}

using Json = nlohmann::json;

// Password length is counted in UTF-16 units, up to 128. The surrogate-pair cases separate that
// from other ways of counting: 64 emoji are 256 bytes but 128 units and pass, while one more "x"
// makes 65 code points but 129 units and is refused. A missing password is accepted, but a null
// one is not.
TEST(JoinRoomCheck, TypeChecksEveryField) {
    const std::string key = rsa_public_key();
    const std::string long_password(128, 'p');
    const std::string astral_password = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\xf0\x9f\x98\x80";  // 128 UTF-16 units
        return s;
    }();
    struct Case {
        const char* name;
        Json args;
        const char* error;  // expected part of the refusal; "" when accepted
    };
    // nlohmann::json reads a braced list of pairs that start with a string as an object, so the
    // inner braces form the payload object, and Json::array keeps the outer level an argument
    // list.
    const Case cases[] = {
        {"valid", Json::array({{{"room_id", "abc"}, {"public_key", key}, {"password", ""}}}), ""},
        {"password of 128 units", Json::array({{{"room_id", "abc"}, {"public_key", key}, {"password", long_password}}}),
         ""},
        {"128 units as surrogate pairs",
         Json::array({{{"room_id", "abc"}, {"public_key", key}, {"password", astral_password}}}), ""},
        {"password missing", Json::array({{{"room_id", "abc"}, {"public_key", key}}}), ""},
        {"password of 129 units",
         Json::array({{{"room_id", "abc"}, {"public_key", key}, {"password", long_password + "x"}}}), "password"},
        {"129 units with a pair",
         Json::array({{{"room_id", "abc"}, {"public_key", key}, {"password", astral_password + "x"}}}), "password"},
        {"password a number", Json::array({{{"room_id", "abc"}, {"public_key", key}, {"password", 1234}}}), "password"},
        {"password null", Json::array({{{"room_id", "abc"}, {"public_key", key}, {"password", nullptr}}}), "password"},
        {"room_id missing", Json::array({{{"public_key", key}, {"password", ""}}}), "room ID"},
        {"room_id a number", Json::array({{{"room_id", 42}, {"public_key", key}, {"password", ""}}}), "room ID"},
        {"room_id too long", Json::array({{{"room_id", std::string(33, 'a')}, {"public_key", key}, {"password", ""}}}),
         "room ID"},
        {"room_id with space", Json::array({{{"room_id", "a b"}, {"public_key", key}, {"password", ""}}}), "room ID"},
        {"public_key missing", Json::array({{{"room_id", "abc"}, {"password", ""}}}), "public key"},
        {"public_key an object", Json::array({{{"room_id", "abc"}, {"public_key", Json::object()}}}), "public key"},
        {"public_key not Base64", Json::array({{{"room_id", "abc"}, {"public_key", "not a key"}}}), "public key"},
        {"public_key binary",
         Json::array({{{"room_id", "abc"}, {"public_key", Json::binary({1, 2, 3})}, {"password", ""}}}), "public key"},
        {"no payload", Json::array(), "object payload"},
        {"payload a string", Json::array({"abc"}), "object payload"},
        {"two payloads", Json::array({{{"room_id", "abc"}, {"public_key", key}}, 1}), "object payload"},
        {"args not an array", Json::object(), "object payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_join_room(c.args);
        const std::string error = refusal(checked);
        if (*c.error == '\0') {
            // ASSERT rather than EXPECT, because std::get on the next line would throw if the
            // variant held a refusal. A failure here ends the test, so later cases don't run.
            ASSERT_EQ(error, "");
            EXPECT_EQ(std::get<JoinRoom>(checked).room_id, "abc");
        } else {
            // Matching a part of the text leaves the wording free while still tying the refusal to
            // the right field. A wrongly accepted case fails too, since nothing is found in an
            // empty string.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// Ciphertext must decode to 17 to 12016 bytes and the IV to exactly 12.
TEST(SendMessageCheck, BoundsCiphertextAndIv) {
    // Takes the size before encoding, as the bounds apply to decoded bytes.
    const auto b64 = [](std::size_t bytes) { return base64_encode(std::string(bytes, '\x5a')); };
    struct Case {
        const char* name;
        Json args;
        const char* error;
    };
    // Neighbouring sizes can share a text length: 16 and 17 bytes both give 24 characters, and
    // 12016 and 12017 both give 16024, differing only in padding. A check on the length of the
    // text would therefore miss both boundaries. The line break case appends to otherwise valid
    // Base64, so a lenient decoder would let it through.
    const Case cases[] = {
        {"smallest", Json::array({{{"encrypted_content", b64(17)}, {"iv", b64(12)}}}), ""},
        {"largest", Json::array({{{"encrypted_content", b64(12016)}, {"iv", b64(12)}}}), ""},
        {"tag only", Json::array({{{"encrypted_content", b64(16)}, {"iv", b64(12)}}}), "encrypted_content"},
        {"one byte too many", Json::array({{{"encrypted_content", b64(12017)}, {"iv", b64(12)}}}), "encrypted_content"},
        {"content not canonical", Json::array({{{"encrypted_content", b64(20) + "\n"}, {"iv", b64(12)}}}),
         "encrypted_content"},
        {"content a number", Json::array({{{"encrypted_content", 5}, {"iv", b64(12)}}}), "encrypted_content"},
        {"iv of 11 bytes", Json::array({{{"encrypted_content", b64(40)}, {"iv", b64(11)}}}), "iv"},
        {"iv of 13 bytes", Json::array({{{"encrypted_content", b64(40)}, {"iv", b64(13)}}}), "iv"},
        {"iv missing", Json::array({{{"encrypted_content", b64(40)}}}), "iv"},
        {"iv an array", Json::array({{{"encrypted_content", b64(40)}, {"iv", Json::array()}}}), "iv"},
        {"no payload", Json::array(), "object payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checked result is a temporary that ends with this statement; refusal() returns its
        // text by value, so the string remains usable.
        const std::string error = refusal(check_send_message(c.args));
        if (*c.error == '\0')
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(SessionKeyChecks, TypeCheckEveryField) {
    const std::string key = rsa_public_key();
    // 256 bytes is the size of a block encrypted with a 2048-bit RSA key. The same text serves as
    // the bad public key below: its Base64 is valid, but the bytes are no key.
    const std::string wrapped = base64_encode(std::string(256, '\x11'));
    struct Case {
        const char* name;
        bool share;  // share_session_key, else request_session_key
        Json args;
        const char* error;
    };
    // For encrypted_key the table fixes 256 bytes as accepted and both empty and 1025 bytes as
    // refused. A numeric target_user_id must be refused, not converted to text.
    const Case cases[] = {
        {"request", false, Json::array({{{"room_id", "abc"}, {"public_key", key}}}), ""},
        {"request bad room", false, Json::array({{{"room_id", "a b"}, {"public_key", key}}}), "room ID"},
        {"request bad key", false, Json::array({{{"room_id", "abc"}, {"public_key", wrapped}}}), "public key"},
        {"request no payload", false, Json::array(), "object payload"},
        {"share", true, Json::array({{{"room_id", "abc"}, {"target_user_id", "u1"}, {"encrypted_key", wrapped}}}), ""},
        {"share empty target", true,
         Json::array({{{"room_id", "abc"}, {"target_user_id", ""}, {"encrypted_key", wrapped}}}), "target_user_id"},
        {"share numeric target", true,
         Json::array({{{"room_id", "abc"}, {"target_user_id", 7}, {"encrypted_key", wrapped}}}), "target_user_id"},
        {"share empty key", true, Json::array({{{"room_id", "abc"}, {"target_user_id", "u1"}, {"encrypted_key", ""}}}),
         "encrypted_key"},
        {"share huge key", true,
         Json::array({{{"room_id", "abc"},
                       {"target_user_id", "u1"},
                       {"encrypted_key", base64_encode(std::string(1025, 'k'))}}}),
         "encrypted_key"},
        {"share bad room", true, Json::array({{{"room_id", ""}, {"target_user_id", "u1"}, {"encrypted_key", wrapped}}}),
         "room ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // refusal() reduces either check's result to a string, which gives both branches of the
        // conditional the same type.
        const std::string error =
            c.share ? refusal(check_share_session_key(c.args)) : refusal(check_request_session_key(c.args));
        if (*c.error == '\0')
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace kelvarin::relay
