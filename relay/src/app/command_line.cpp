/*
 * Turns the command line, plus a data directory and a credentials directory handed in by the
 * caller, into a checked RelayConfig or an EarlyExit with a status and a text. Option values land
 * first either in TypedOptions, as signed numbers and raw strings, or directly in the RelayConfig.
 * The read_* functions then check them group by group, convert the raw ones and copy them into the
 * config. Each returns a problem text or nothing, and the first problem ends the run through
 * usage_error.
 */
#include "command_line.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <boost/asio/ip/address.hpp>
#include <boost/program_options.hpp>

#include "app/redis/endpoint.hpp"
#include "origin_patterns.hpp"

namespace kelvarin::relay {
namespace po = boost::program_options;

// Splits HOST:PORT and checks both halves, throwing std::invalid_argument with a text that does
// not name the option. Both callers catch it and put the option and the typed value in front.
ListenAddress parse_listen_address(const std::string& text) {
    std::string host;
    std::string port;
    // For "[::1]:80" the "]:" is found at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6. The brackets are dropped because make_address below
    // is given the bare address.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) throw std::invalid_argument("expected [ADDRESS]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves any earlier one in the host. "::1:80" would give host
        // "::1", but it could just as well be a whole IPv6 address, so a colon left in the host is
        // refused.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument("expected HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) throw std::invalid_argument("put an IPv6 address in brackets");
    }
    unsigned value = 0;
    // from_chars stops at the first character that is not a digit, so the end pointer has to be
    // compared too: "80x" parses as 80 but ends one character early. A sign is not accepted for an
    // unsigned value, and a number too large for it sets `ec`.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535)
        throw std::invalid_argument("expected HOST:PORT with a port from 0 to 65535");
    // The listener binds an address as given; a name would only fail there,
    // as a start error saying "Invalid argument".
    boost::system::error_code not_an_address;
    (void)boost::asio::ip::make_address(host, not_an_address);
    if (not_an_address)
        throw std::invalid_argument("HOST must be an IP address such as 127.0.0.1, 0.0.0.0 or [::1], not a name");
    // The bound of 65535 checked above makes this narrowing lossless.
    return ListenAddress{host, static_cast<std::uint16_t>(value)};
}

std::string version_text() { return std::string("kelvarin-relay ") + KELVARIN_VERSION; }

namespace {

// A network in CIDR notation or a single address, IPv4 or IPv6.
bool is_network(const std::string& text) {
    // Without a slash `slash` is npos, and substr(0, npos) yields the whole text, so one call
    // parses the address in both forms.
    const auto slash = text.find('/');
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text.substr(0, slash), ec);
    if (ec) return false;
    if (slash == std::string::npos) return true;
    const std::string digits = text.substr(slash + 1);
    unsigned prefix = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    return !digits.empty() && err == std::errc{} && end == digits.data() + digits.size() &&
           prefix <= (address.is_v4() ? 32u : 128u);
}

// Goes by the file type alone and does not open the file. With the error_code overload, a missing
// path or a failed lookup gives false instead of an exception.
bool readable_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

namespace {

// The options as typed, before they are checked into a RelayConfig. Counts
// are read signed: the library would wrap "-1" into a huge unsigned value.
struct TypedOptions {
    // Copies the limits that RelayConfig has defaults for, so an option left out passes through
    // the checks and comes back as the same default. An empty `environment_data_dir` counts as
    // unset.
    explicit TypedOptions(const RelayConfig& defaults, const std::string& environment_data_dir)
        : data_dir(environment_data_dir.empty() ? std::string("kelvarin-relay-data") : environment_data_dir),
          max_payload(static_cast<long long>(defaults.max_payload)),
          max_queued_bytes(static_cast<long long>(defaults.max_queued_bytes)),
          password_failures(static_cast<long long>(defaults.password_failures)),
          room_creations(static_cast<long long>(defaults.room_creations)),
          max_rooms(static_cast<long long>(defaults.max_rooms)),
          drain_seconds(defaults.drain.count()) {}

    // The options are declared without default values, so what stands here is what applies when an
    // option is left out. The help text repeats these values by hand in square brackets; change
    // both together.
    std::string listen = "127.0.0.1:39517";
    std::string data_dir;
    long ping_interval = 25000, ping_timeout = 20000, connect_timeout = 45000, password_window = 60;
    // 7 days, the 604800 seconds shown in the help.
    long long idle_purge = 7LL * 86400;
    long long max_payload;
    long long max_queued_bytes;
    long long password_failures;
    long long threads = 0;
    long long busy_poll_us = 0;
    long long max_connections = 0;
    long long room_creations;
    long long max_rooms;
    long long drain_seconds;
    std::string log_level = "info";
    std::string log_format = "text";
};

// 31,622,400 seconds, or about 3.2e16 nanoseconds, far below the roughly 9.2e18 a signed 64-bit
// count can hold.
constexpr long kMaxPasswordWindowSeconds = 366L * 86400;

// A usage error's text, or nothing when the options it checked are sound.
using UsageProblem = std::optional<std::string>;

// The options and their help; plain values land in `raw`, those taken as
// they are in `config`.
po::options_description describe_options(TypedOptions& raw, RelayConfig& config) {
    // The description keeps pointers to fields of `raw` and `config`, so both must stay alive and
    // in place until po::notify has written through them. Options declared without a pointer, such
    // as --tls-cert or --trusted-proxy, exist only in the variables map, and the read_* functions
    // fetch them from there.
    po::options_description options("kelvarin-relay: the Kelvarin chat relay server\n\nOptions");
    // clang-format off
    options.add_options()
        ("help,h", "show this help and exit")
        ("version", "show the version and exit")
        ("listen", po::value(&raw.listen)->value_name("HOST:PORT"),
         "IP address and port to accept clients on (port 0 picks a free one) [127.0.0.1:39517]")
        ("tls-cert", po::value<std::string>()->value_name("FILE"), "PEM certificate chain; serve https/wss")
        ("tls-key", po::value<std::string>()->value_name("FILE"),
         "PEM private key for --tls-cert [the systemd credentials tls-cert and tls-key]; "
         "SIGHUP reads both files again")
        ("allowed-origin", po::value<std::vector<std::string>>()->value_name("ORIGIN")->composing(),
         "browser Origin allowed to connect, e.g. https://chat.example.org or http://localhost:* "
         "or * for any (repeatable) [kelvarin://app, http://kelvarin.localhost, http://localhost:*, http://127.0.0.1:*]")
        ("data-dir", po::value(&raw.data_dir)->value_name("DIR"),
         "directory of the SQLite database [$STATE_DIRECTORY, else ./kelvarin-relay-data]")
        ("store", po::value(&config.store)->value_name("sqlite|memory|redis"),
         "where rooms and history live; memory forgets them at exit, redis is shared by every node [sqlite]")
        ("ping-interval", po::value(&raw.ping_interval)->value_name("MS"), "heartbeat interval [25000]")
        ("ping-timeout", po::value(&raw.ping_timeout)->value_name("MS"), "close after this long without a pong [20000]")
        ("connect-timeout", po::value(&raw.connect_timeout)->value_name("MS"),
         "close a session that does not join the namespace in time [45000]")
        ("max-payload", po::value(&raw.max_payload)->value_name("BYTES"),
         "largest HTTP body or WebSocket message accepted [1000000]")
        ("max-queued-bytes", po::value(&raw.max_queued_bytes)->value_name("BYTES"),
         "outgoing bytes a client may have waiting before it is dropped [16777216]")
        ("event-rate", po::value(&config.event_rate)->value_name("N"),
         "events per second a connection may send, 0 for no limit [20]")
        ("event-burst", po::value(&config.event_burst)->value_name("N"), "events a connection may send at once [60]")
        ("password-failures", po::value(&raw.password_failures)->value_name("N"),
         "wrong room passwords per client address and window before joins are refused, 0 for no limit [5]")
        ("password-window", po::value(&raw.password_window)->value_name("SECONDS"), "window for --password-failures [60]")
        ("idle-purge", po::value(&raw.idle_purge)->value_name("SECONDS"),
         "delete a room and its history after this long without members, 0 to keep rooms [604800]")
        ("threads", po::value(&raw.threads)->value_name("N"), "worker threads [one per usable CPU]")
        ("busy-poll-us", po::value(&raw.busy_poll_us)->value_name("US"),
         "microseconds a thread keeps polling after its last event before it sleeps: "
         "lower latency under light load, paid for in CPU time [0]")
        ("io-backend", po::value(&config.io_backend)->value_name("auto|io_uring|epoll"),
         "how frames reach plain TCP sockets: io_uring sends a loop pass's writes in one system call, epoll "
         "writes each socket with sendmsg; auto takes io_uring where the kernel allows it [auto]")
        ("room-loops", po::value(&config.room_loops)->value_name("gather|spread"),
         "gather: a WebSocket client joining a room moves to the thread serving the room's other members, "
         "so a message to the room wakes no other thread; spread: clients stay on the thread they came on "
         "[gather]")
        ("max-connections", po::value(&raw.max_connections)->value_name("N"),
         "clients connected at once; more are refused with 503, 0 for no limit [0]")
        ("trusted-proxy", po::value<std::vector<std::string>>()->value_name("CIDR")->composing(),
         "reverse proxy (address or network) whose X-Forwarded-For, or PROXY header with --proxy-protocol, "
         "names the client (repeatable) [none]")
        ("proxy-protocol", po::bool_switch(&config.proxy_protocol),
         "connections from a --trusted-proxy start with a PROXY protocol v1 or v2 header")
        ("metrics-listen", po::value<std::string>()->value_name("HOST:PORT"),
         "serve /metrics and /healthz on this address only, not on --listen [on --listen]")
        ("room-creations", po::value(&raw.room_creations)->value_name("N"),
         "rooms one client address may create per hour, 0 for no limit [1000]")
        ("max-rooms", po::value(&raw.max_rooms)->value_name("N"),
         "rooms the store may hold; joins that would create more are refused, 0 for no limit [1000000]")
        ("drain-seconds", po::value(&raw.drain_seconds)->value_name("SECONDS"),
         "on SIGTERM, how long clients get to leave after being told to, before they are closed [5]")
        ("log-level", po::value(&raw.log_level)->value_name("LEVEL"),
         "debug (connections opened and closed), info, warning or error [info]")
        ("log-format", po::value(&raw.log_format)->value_name("text|json"), "one line per event as text or JSON [text]")
        ("reuse-port", po::bool_switch(&config.reuse_port),
         "share the --listen address with other relay processes (SO_REUSEPORT), e.g. the nodes of a cluster")
        // Cluster mode on Redis.
        ("redis-url", po::value(&config.redis_url)->value_name("URL"),
         "with --store redis: redis://HOST:PORT[/DB] or unix:///PATH [redis://127.0.0.1:6379]")
        ("redis-password-file", po::value<std::string>()->value_name("FILE"),
         "with --store redis: file holding the password for Redis AUTH");
    // clang-format on
    return options;
}

// --listen, TLS (from the options or the service's credentials) and --allowed-origin.
UsageProblem read_front_door(const po::variables_map& vm, const TypedOptions& raw, const std::string& credentials_dir,
                             RelayConfig& config) {
    // The exception is turned into a problem text here, so a bad address is reported like every
    // other usage error, with the option's name and the value as typed.
    try {
        config.listen = parse_listen_address(raw.listen);
    } catch (const std::invalid_argument& e) {
        return "--listen " + raw.listen + ": " + e.what();
    }
    if (vm.count("tls-cert")) config.tls_cert = vm["tls-cert"].as<std::string>();
    if (vm.count("tls-key")) config.tls_key = vm["tls-key"].as<std::string>();
    // Credentials fill only what the options left empty, and each file is decided separately:
    // --tls-cert on the command line can pair with a tls-key from the credentials directory. A
    // file that is not there is skipped without an error.
    if (!credentials_dir.empty()) {
        const std::filesystem::path dir(credentials_dir);
        if (config.tls_cert.empty() && readable_file(dir / "tls-cert")) config.tls_cert = dir / "tls-cert";
        if (config.tls_key.empty() && readable_file(dir / "tls-key")) config.tls_key = dir / "tls-key";
    }
    // Has to come after both sources are merged, or a pair made of one option and one credential
    // would be refused. Both paths empty passes, as does both set; exactly one is the error.
    if (config.tls_cert.empty() != config.tls_key.empty()) return "--tls-cert and --tls-key go together";

    // Origins given on the command line replace the default patterns instead of adding to them, so
    // whoever still wants a default one must list it too.
    config.allowed_origins =
        vm.count("allowed-origin") ? vm["allowed-origin"].as<std::vector<std::string>>() : default_origin_patterns();
    // The defaults go through the same check as typed patterns.
    for (const auto& pattern : config.allowed_origins)
        if (!is_origin_pattern(pattern))
            return "--allowed-origin " + pattern +
                   ": expected an origin such as https://chat.example.org, http://localhost:* or *";
    return {};
}

// `config.store` was already written by po::notify, so it is only checked here, while the data
// directory still has to be copied from `raw`.
UsageProblem read_store(const TypedOptions& raw, RelayConfig& config) {
    if (config.store != "sqlite" && config.store != "memory" && config.store != "redis")
        return "--store is sqlite, memory or redis";
    // TypedOptions replaces an empty environment value with a fallback, so an empty directory at
    // this point was typed. It is refused for every store, including memory and redis.
    if (raw.data_dir.empty()) return "--data-dir is empty";
    config.data_dir = raw.data_dir;
    return {};
}

// Heartbeat and connect timeouts, sizes, rates and counts.
UsageProblem read_limits(const TypedOptions& raw, RelayConfig& config) {
    // Checks each value while it is still signed and converts it only afterwards. On a problem the
    // function returns with `config` partly filled, which does no harm because parse_command_line
    // then returns the error and drops the config.
    if (raw.ping_interval <= 0 || raw.ping_timeout <= 0 || raw.connect_timeout <= 0)
        return "--ping-interval, --ping-timeout and --connect-timeout must be positive";
    config.ping_interval = std::chrono::milliseconds(raw.ping_interval);
    config.ping_timeout = std::chrono::milliseconds(raw.ping_timeout);
    config.connect_timeout = std::chrono::milliseconds(raw.connect_timeout);
    // This lower bound also covers the next check: a queue limit of at least --max-payload is at
    // least 1024, so neither cast to std::size_t below can meet a negative number.
    if (raw.max_payload < 1024) return "--max-payload must be at least 1024";
    // Compares two typed values, so raising --max-payload above the default queue limit means
    // raising --max-queued-bytes as well.
    if (raw.max_queued_bytes < raw.max_payload) return "--max-queued-bytes must be at least --max-payload";
    config.max_payload = static_cast<std::size_t>(raw.max_payload);
    config.max_queued_bytes = static_cast<std::size_t>(raw.max_queued_bytes);
    // 0 is let through on purpose, as the help gives it the meaning of no limit.
    if (raw.password_failures < 0) return "--password-failures must not be negative";
    config.password_failures = static_cast<std::size_t>(raw.password_failures);
    // The range is checked before narrowing to unsigned. 0, the value when the option is left out,
    // is passed on unchanged; the help describes that case as one thread per usable CPU.
    if (raw.threads < 0 || raw.threads > 1024) return "--threads must be from 0 to 1024";
    config.threads = static_cast<unsigned>(raw.threads);
    // The upper bound is one second.
    if (raw.busy_poll_us < 0 || raw.busy_poll_us > 1000000) return "--busy-poll-us must be from 0 to 1000000";
    config.busy_poll = std::chrono::microseconds(raw.busy_poll_us);
    // This and --room-loops are bound directly to `config`, so any string may have arrived there
    // and only these comparisons limit it to the known names.
    if (config.io_backend != "auto" && config.io_backend != "io_uring" && config.io_backend != "epoll")
        return "--io-backend is auto, io_uring or epoll";
    if (config.room_loops != "gather" && config.room_loops != "spread") return "--room-loops is gather or spread";
    // "nan" and "inf" read as doubles, and every comparison with NaN is false:
    // checked as bounds alone, either would lift the limit without a word.
    if (!std::isfinite(config.event_rate) || !std::isfinite(config.event_burst) || config.event_rate < 0 ||
        config.event_burst < 1)
        return "--event-rate must be a number >= 0 and --event-burst a number >= 1";
    // Failure times are compared in nanoseconds: a window of centuries would
    // overflow into one that forgets every failure at once.
    if (raw.password_window <= 0 || raw.password_window > kMaxPasswordWindowSeconds)
        return "--password-window must be from 1 to " + std::to_string(kMaxPasswordWindowSeconds) + " (366 days)";
    config.password_window = std::chrono::seconds(raw.password_window);
    // 0 is valid and, according to the help, keeps rooms for good.
    if (raw.idle_purge < 0) return "--idle-purge must not be negative";
    config.idle_purge = std::chrono::seconds(raw.idle_purge);
    // Must precede the casts below: -1 turned into std::size_t would become the largest possible
    // count, in effect no limit at all. 0 is accepted for all three.
    if (raw.max_connections < 0 || raw.room_creations < 0 || raw.max_rooms < 0)
        return "--max-connections, --room-creations and --max-rooms must not be negative";
    config.max_connections = static_cast<std::size_t>(raw.max_connections);
    config.room_creations = static_cast<std::size_t>(raw.room_creations);
    config.max_rooms = static_cast<std::size_t>(raw.max_rooms);
    // At most one hour; 0 is allowed and gives clients no time to leave.
    if (raw.drain_seconds < 0 || raw.drain_seconds > 3600) return "--drain-seconds must be from 0 to 3600";
    config.drain = std::chrono::seconds(raw.drain_seconds);
    return {};
}

// --trusted-proxy, --proxy-protocol and --metrics-listen.
UsageProblem read_proxies_and_metrics(const po::variables_map& vm, RelayConfig& config) {
    // The option may be repeated, and the values arrive as one list. The first entry that is no
    // address or network is the one named in the message.
    if (vm.count("trusted-proxy")) {
        config.trusted_proxies = vm["trusted-proxy"].as<std::vector<std::string>>();
        for (const auto& network : config.trusted_proxies)
            if (!is_network(network))
                return "--trusted-proxy " + network + ": expected an address or a network such as 10.0.0.0/8";
    }
    // Must stay after the list is filled above, since an empty list is how a missing
    // --trusted-proxy is recognised.
    if (config.proxy_protocol && config.trusted_proxies.empty())
        return "--proxy-protocol needs --trusted-proxy: only those peers send the header";
    // Follows the same rules as --listen, so a host name or an IPv6 address without brackets is
    // refused here too. Without the option, `config.metrics_listen` keeps the value RelayConfig
    // gave it.
    if (vm.count("metrics-listen")) {
        const auto text = vm["metrics-listen"].as<std::string>();
        try {
            config.metrics_listen = parse_listen_address(text);
        } catch (const std::invalid_argument& e) {
            return "--metrics-listen " + text + ": " + e.what();
        }
    }
    return {};
}

UsageProblem read_logging(const TypedOptions& raw, RelayConfig& config) {
    // An unknown name comes back as an empty result, which is tested before it is dereferenced.
    const auto level = parse_log_level(raw.log_level);
    if (!level) return "--log-level is debug, info, warning or error";
    config.log_level = *level;
    if (raw.log_format != "text" && raw.log_format != "json") return "--log-format is text or json";
    // The check above has left only two possible strings, so whatever is not "json" is "text".
    config.log_format = raw.log_format == "json" ? LogFormat::json : LogFormat::text;
    return {};
}

// Cluster mode on Redis.
UsageProblem read_cluster(const po::variables_map& vm, RelayConfig& config) {
    if (vm.count("redis-password-file")) config.redis_password_file = vm["redis-password-file"].as<std::string>();
    // Asks the map whether the options were typed instead of looking at their values, because
    // `config.redis_url` can hold a default that nobody typed. Naming them with another store is
    // refused, so they are not silently ignored.
    if (config.store != "redis" && (vm.count("redis-url") || vm.count("redis-password-file")))
        return "--redis-url and --redis-password-file go with --store redis";
    // Parsed only to find errors early; the result is thrown away and the config keeps the text.
    // This runs for every store, so the default URL in RelayConfig has to parse as well, or even a
    // sqlite start would fail.
    try {
        (void)redis::parse_url(config.redis_url);
    } catch (const std::invalid_argument& e) {
        return "--redis-url: " + std::string(e.what());
    }
    return {};
}

// Status 2 sets a usage error apart from --help and --version, which exit with 0.
EarlyExit usage_error(const std::string& text) { return EarlyExit{2, "kelvarin-relay: " + text + "\nTry --help.\n"}; }

}  // namespace

// Returns the config only when every check has passed, and otherwise the status and text to leave
// with. Usage problems come back as an EarlyExit instead of an exception.
std::variant<RelayConfig, EarlyExit> parse_command_line(int argc, const char* const argv[],
                                                        const std::string& environment_data_dir,
                                                        const std::string& credentials_dir) {
    // The order of these three matters: `raw` takes its defaults from `config`, and `options`
    // points into both.
    RelayConfig config;
    TypedOptions raw(config, environment_data_dir);
    const auto options = describe_options(raw, config);

    po::variables_map vm;
    try {
        // po::store parses and keeps the values in the map, and throws for an unknown option or a
        // malformed value. The bound fields of `raw` and `config` change only at po::notify, so no
        // read_* function may run before it.
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        return usage_error(e.what());
    }
    // Comes before the checks, so --help works even next to a value they would refuse, such as
    // --threads -1. An option that cannot be parsed has already ended in a usage error above. When
    // both are given, --help wins over --version.
    if (vm.count("help")) {
        std::ostringstream out;
        out << options << '\n';
        return EarlyExit{0, out.str()};
    }
    if (vm.count("version")) return EarlyExit{0, version_text() + "\n"};

    // In this order: the first problem found is the one reported.
    if (auto problem = read_front_door(vm, raw, credentials_dir, config)) return usage_error(*problem);
    if (auto problem = read_store(raw, config)) return usage_error(*problem);
    // Store names are settled before the limits, and the limits before proxies, so with several
    // mistakes the user sees them one per run in this sequence.
    if (auto problem = read_limits(raw, config)) return usage_error(*problem);
    if (auto problem = read_proxies_and_metrics(vm, config)) return usage_error(*problem);
    if (auto problem = read_logging(raw, config)) return usage_error(*problem);
    if (auto problem = read_cluster(vm, config)) return usage_error(*problem);
    // Reached only when all six checks returned nothing, so a half-filled config does not leave
    // this function.
    return config;
}

}  // namespace kelvarin::relay
