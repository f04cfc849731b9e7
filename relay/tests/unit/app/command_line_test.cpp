// The relay's flags and its Origin allow-list.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/redis/endpoint.hpp"
#include "origin_patterns.hpp"

namespace kelvarin::relay {
namespace {

// Puts the program name in front, as the parser expects it in args[0]. The vector is taken by
// value, so the insertion stays local. env_dir stands for a data directory named by the
// environment.
std::variant<RelayConfig, EarlyExit> parse(std::vector<const char*> args, const std::string& env_dir = {}) {
    args.insert(args.begin(), "kelvarin-relay");
    // No null pointer follows the last argument, so parse_command_line() has to go by the count
    // alone.
    return parse_command_line(static_cast<int>(args.size()), args.data(), env_dir);
}

TEST(CommandLine, DefaultsToALoopbackSqliteRelay) {
    const auto parsed = parse({});
    ASSERT_TRUE(std::holds_alternative<RelayConfig>(parsed));
    const auto& c = std::get<RelayConfig>(parsed);
    EXPECT_EQ(c.listen.host, "127.0.0.1");
    EXPECT_EQ(c.listen.port, 39517);
    EXPECT_EQ(c.store, "sqlite");
    EXPECT_EQ(c.allowed_origins, default_origin_patterns());
    EXPECT_TRUE(c.tls_cert.empty());
    // With no --data-dir given, the directory passed in as the third argument becomes the data
    // directory.
    EXPECT_EQ(std::get<RelayConfig>(parse({}, "/var/lib/relay")).data_dir, "/var/lib/relay");
}

TEST(CommandLine, ReadsEveryFlag) {
    const auto parsed = parse({"--listen",
                               "[::1]:0",
                               "--store",
                               "memory",
                               "--data-dir",
                               "/tmp/x",
                               "--allowed-origin",
                               "https://chat.example.org",
                               "--allowed-origin",
                               "kelvarin://app",
                               "--tls-cert",
                               "c.pem",
                               "--tls-key",
                               "k.pem",
                               "--ping-interval",
                               "1000",
                               "--ping-timeout",
                               "500",
                               "--connect-timeout",
                               "2000",
                               "--max-payload",
                               "2048",
                               "--max-queued-bytes",
                               "4096",
                               "--event-rate",
                               "5",
                               "--event-burst",
                               "7",
                               "--password-failures",
                               "0",
                               "--password-window",
                               "30",
                               "--idle-purge",
                               "0",
                               "--threads",
                               "2",
                               "--busy-poll-us",
                               "50"});
    ASSERT_TRUE(std::holds_alternative<RelayConfig>(parsed)) << std::get<EarlyExit>(parsed).text;
    const auto& c = std::get<RelayConfig>(parsed);
    // The brackets only separate an IPv6 address from its port and are not part of the host.
    EXPECT_EQ(c.listen.host, "::1");
    EXPECT_EQ(c.listen.port, 0);
    EXPECT_EQ(c.store, "memory");
    EXPECT_EQ(c.data_dir, "/tmp/x");
    // A repeated flag adds to the list in the order given, and the first use drops the default
    // patterns: they are not in the result.
    EXPECT_EQ(c.allowed_origins, (std::vector<std::string>{"https://chat.example.org", "kelvarin://app"}));
    EXPECT_EQ(c.tls_cert, "c.pem");
    EXPECT_EQ(c.ping_interval.count(), 1000);
    EXPECT_EQ(c.ping_timeout.count(), 500);
    EXPECT_EQ(c.connect_timeout.count(), 2000);
    EXPECT_EQ(c.max_payload, 2048u);
    EXPECT_EQ(c.max_queued_bytes, 4096u);
    EXPECT_EQ(c.event_rate, 5);
    EXPECT_EQ(c.event_burst, 7);
    // Zero is a valid setting here and for the idle purge, while the test below has negative
    // values refused for both.
    EXPECT_EQ(c.password_failures, 0u);
    EXPECT_EQ(c.password_window.count(), 30);
    EXPECT_EQ(c.idle_purge.count(), 0);
    EXPECT_EQ(c.threads, 2u);
    EXPECT_EQ(c.busy_poll.count(), 50);
}

TEST(CommandLine, RefusesBadValuesWithStatus2) {
    // Each row should be wrong in one way only, since the loop cannot tell one reason from
    // another. Port 70000 is above 65535, and /33 is more than the 32 bits of an IPv4 address.
    // "::1:80" without brackets could be a whole address or an address with a port, and --tls-cert
    // alone lacks its key.
    const std::vector<std::vector<const char*>> cases = {
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:70000"},
        {"--listen", "::1:80"},
        {"--listen", ":80"},
        {"--listen", "localhost:39517"},  // the listener binds addresses, not names
        {"--metrics-listen", "metrics.example.org:9100"},
        {"--store", "postgres"},
        {"--tls-cert", "c.pem"},
        {"--allowed-origin", "not an origin"},
        {"--allowed-origin", "https://x.example/path"},
        {"--max-payload", "-1"},
        {"--max-payload", "10"},
        {"--max-queued-bytes", "2000"},
        {"--ping-interval", "0"},
        {"--password-failures", "-3"},
        {"--idle-purge", "-1"},
        {"--no-such-flag"},
        {"--threads", "many"},
        {"--busy-poll-us", "-1"},
        {"--trusted-proxy", "10.0.0.0/33"},
        {"--trusted-proxy", "proxy.example.org"},
        {"--proxy-protocol"},  // believed from nobody without --trusted-proxy
        {"--metrics-listen", "9100"},
        {"--max-connections", "-1"},
        {"--room-creations", "-1"},
        {"--drain-seconds", "-1"},
        {"--log-level", "verbose"},
        {"--log-format", "xml"},
        // Read as doubles, these would lift the limit rather than set one.
        {"--event-rate", "nan"},
        {"--event-rate", "inf"},
        {"--event-burst", "nan"},
        {"--event-burst", "0.5"},
        // Centuries would overflow the clock and forget every failure at once.
        {"--password-window", "10000000000"},
    };
    for (const auto& args : cases) {
        const auto parsed = parse(args);
        // ASSERT leaves the test at the first row that is accepted, so later rows are not tried.
        // The value is printed only if there is one, because some rows are a lone flag.
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_EQ(std::get<EarlyExit>(parsed).status, 2);
        // The refusal has to point the user to --help as well as fail.
        EXPECT_NE(std::get<EarlyExit>(parsed).text.find("--help"), std::string::npos);
    }
    // Asking for help also ends in EarlyExit, but with status 0, so a script can tell it from a
    // mistake.
    const auto help = parse({"--help"});
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(help));
    EXPECT_EQ(std::get<EarlyExit>(help).status, 0);
    EXPECT_NE(std::get<EarlyExit>(help).text.find("--allowed-origin"), std::string::npos);
}

TEST(CommandLine, ReadsTheOperatorFlags) {
    const auto parsed =
        parse({"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "::1", "--proxy-protocol", "--metrics-listen",
               "[::1]:9100", "--max-connections", "50000", "--room-creations", "0", "--max-rooms", "10",
               "--drain-seconds", "0", "--log-level", "debug", "--log-format", "json"});
    ASSERT_TRUE(std::holds_alternative<RelayConfig>(parsed)) << std::get<EarlyExit>(parsed).text;
    const auto& c = std::get<RelayConfig>(parsed);
    EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
    EXPECT_TRUE(c.proxy_protocol);
    // metrics_listen is optional, and reading through it while it is empty would be undefined, so
    // the test has to stop here if it is not set.
    ASSERT_TRUE(c.metrics_listen);
    EXPECT_EQ(c.metrics_listen->host, "::1");
    EXPECT_EQ(c.metrics_listen->port, 9100);
    EXPECT_EQ(c.max_connections, 50000u);
    EXPECT_EQ(c.room_creations, 0u);
    EXPECT_EQ(c.max_rooms, 10u);
    // Zero seconds is accepted, while the list of bad values above has -1 refused.
    EXPECT_EQ(c.drain, std::chrono::seconds(0));
    EXPECT_EQ(c.log_level, LogLevel::debug);
    EXPECT_EQ(c.log_format, LogFormat::json);

    const auto version = parse({"--version"});
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(version));
    EXPECT_EQ(std::get<EarlyExit>(version).status, 0);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with the name.
    EXPECT_EQ(std::get<EarlyExit>(version).text.rfind("kelvarin-relay ", 0), 0u);
}

TEST(CommandLine, TakesTheTlsPairFromSystemdCredentialsUnlessGiven) {
    // The pid in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kelvarin-credentials-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Passes the credentials directory as the fourth argument. If the parser refuses the flags,
    // std::get throws and the test fails, so this helper suits only cases that must be accepted.
    const auto with = [&](std::vector<const char*> args) {
        args.insert(args.begin(), "kelvarin-relay");
        return std::get<RelayConfig>(parse_command_line(static_cast<int>(args.size()), args.data(), {}, dir.string()));
    };
    // The order of the file writes matters: until tls-cert is written further down, the checks see
    // a directory that holds a key alone. The content is no real key, so the test also relies on
    // parsing not to load it.
    std::ofstream(dir / "tls-key") << "key";
    // A key alone among the credentials is not a pair: the flags must still come in twos.
    EXPECT_TRUE(std::holds_alternative<EarlyExit>(
        parse_command_line(1, std::vector<const char*>{"kelvarin-relay"}.data(), {}, dir.string())));
    // The two halves may come from different places: the certificate from the flag, the key from
    // the credentials.
    EXPECT_EQ(with({"--tls-cert", "/etc/cert.pem"}).tls_key, dir / "tls-key");
    // A flag wins over the credential file of the same kind, even though that file exists.
    EXPECT_EQ(with({"--tls-cert", "/etc/cert.pem", "--tls-key", "/etc/key.pem"}).tls_key, "/etc/key.pem");
    // From here the pair is complete, so no flags are needed at all.
    std::ofstream(dir / "tls-cert") << "cert";
    const auto both = with({});
    EXPECT_EQ(both.tls_cert, dir / "tls-cert");
    EXPECT_EQ(both.tls_key, dir / "tls-key");
    std::filesystem::remove_all(dir);
}

TEST(OriginPatterns, AcceptOriginsWithOptionalPortWildcards) {
    // Accepted is either "*" alone or a scheme, "://" and a host, with an optional port number or
    // ":*". A browser's Origin header carries no path, query or user name, so a pattern with one
    // of these could not match. 123456 is above the highest port, 65535, and a scheme may not
    // begin with a digit.
    const std::pair<const char*, bool> cases[] = {
        {"kelvarin://app", true},
        {"https://chat.example.org", true},
        {"http://localhost:*", true},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:8080", true},
        {"http://[::1]", true},
        {"*", true},
        {"chat.example.org", false},
        {"https://", false},
        {"https://x.example/path", false},
        {"https://x.example:port", false},
        {"https://x.example:123456", false},
        {"https://user@x.example", false},
        {"https://x.example?q", false},
        {"://x.example", false},
        {"1http://x.example", false},
        {"http://x .example", false},
        {"", false},
    };
    for (const auto& [pattern, valid] : cases) EXPECT_EQ(is_origin_pattern(pattern), valid) << pattern;
    // Guards the built-in list, so that a default added later has to follow the same grammar.
    for (const auto& pattern : default_origin_patterns()) EXPECT_TRUE(is_origin_pattern(pattern)) << pattern;
}

TEST(CommandLine, ReadsTheRedisFlags) {
    const auto parsed = parse({"--store", "redis", "--redis-url", "unix:///run/redis/redis.sock",
                               "--redis-password-file", "/etc/kelvarin/redis-password", "--reuse-port"});
    ASSERT_TRUE(std::holds_alternative<RelayConfig>(parsed)) << std::get<EarlyExit>(parsed).text;
    const auto& c = std::get<RelayConfig>(parsed);
    EXPECT_EQ(c.store, "redis");
    // The configuration keeps the URL as text; redis::parse_url() is what splits it into parts.
    // The third slash already belongs to the absolute path of the socket.
    EXPECT_EQ(c.redis_url, "unix:///run/redis/redis.sock");
    EXPECT_EQ(c.redis_password_file, "/etc/kelvarin/redis-password");
    EXPECT_TRUE(c.reuse_port);
}

TEST(CommandLine, RefusesUnsoundRedisSetups) {
    const struct {
        std::vector<const char*> args;
        const char* message;
    } cases[] = {
        {{"--redis-url", "redis://127.0.0.1:6379"}, "go with --store redis"},
        {{"--store", "memory", "--redis-password-file", "/p"}, "go with --store redis"},
        {{"--store", "redis", "--redis-url", "http://127.0.0.1:6379"}, "must start with redis:// or unix://"},
        // A password on the command line would show in every process list.
        {{"--store", "redis", "--redis-url", "redis://:secret@127.0.0.1:6379"}, "use --redis-password-file"},
        {{"--store", "redis", "--redis-url", "redis://127.0.0.1:0"}, "bad port"},
        {{"--store", "redis", "--redis-url", "redis://127.0.0.1:6379/x"}, "bad database"},
        {{"--store", "redis", "--redis-url", "unix://relative.sock"}, "absolute path"},
        {{"--store", "cassandra"}, "--store is sqlite, memory or redis"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed)) << c.message;
        EXPECT_EQ(std::get<EarlyExit>(parsed).status, 2) << c.message;
        // Looks for the fragment anywhere in the text, so the wording around it may change freely.
        EXPECT_NE(std::get<EarlyExit>(parsed).text.find(c.message), std::string::npos)
            << std::get<EarlyExit>(parsed).text;
    }
}

TEST(RedisUrl, NamesHostPortDatabaseOrSocket) {
    // What a URL leaves out takes a default: port 6379 and database 0, also when only a bare "/"
    // follows the port. A socket path may itself contain slashes, so there the database comes from
    // "?db=3" instead of a last path part. The socket forms leave the host empty, yet the port
    // still reads 6379, so the port does not tell the two kinds apart.
    const struct {
        const char* url;
        const char* host;
        int port;
        const char* socket;
        int database;
    } cases[] = {
        {"redis://10.0.0.5:6380/2", "10.0.0.5", 6380, "", 2},
        {"redis://cache.internal", "cache.internal", 6379, "", 0},
        {"redis://[::1]:7000", "::1", 7000, "", 0},
        {"redis://127.0.0.1:6379/", "127.0.0.1", 6379, "", 0},
        {"unix:///tmp/r/redis.sock", "", 6379, "/tmp/r/redis.sock", 0},
        {"unix:///tmp/r/redis.sock?db=3", "", 6379, "/tmp/r/redis.sock", 3},
    };
    for (const auto& c : cases) {
        const auto e = redis::parse_url(c.url);
        EXPECT_EQ(e.host, c.host) << c.url;
        EXPECT_EQ(e.port, c.port) << c.url;
        EXPECT_EQ(e.socket_path, c.socket) << c.url;
        EXPECT_EQ(e.database, c.database) << c.url;
    }
}

}  // namespace
}  // namespace kelvarin::relay
