#pragma once
// The kelvarin-relay command line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "log.hpp"

namespace kelvarin::relay {

struct ListenAddress {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 0;
};

struct RelayConfig {
    ListenAddress listen{"127.0.0.1", 39517};
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    std::vector<std::string> allowed_origins;
    std::filesystem::path data_dir;
    std::string store = "sqlite";  // or "memory", "redis"
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::chrono::milliseconds connect_timeout{45000};
    std::size_t max_payload = 1000000;
    std::size_t max_queued_bytes = std::size_t{16} * 1024 * 1024;
    double event_rate = 20;
    double event_burst = 60;
    std::size_t password_failures = 5;
    std::chrono::seconds password_window{60};
    std::chrono::seconds idle_purge{7 * 86400};
    unsigned threads = 0;  // 0: one per core
    std::chrono::microseconds busy_poll{0};
    std::string io_backend = "auto";    // or "io_uring", "epoll"
    std::string room_loops = "gather";  // or "spread"
    bool reuse_port = false;
    std::size_t max_connections = 0;  // 0: no limit
    // Reverse proxies believed about the client's address.
    std::vector<std::string> trusted_proxies;
    bool proxy_protocol = false;
    // /metrics and /healthz on an address of their own (and off --listen).
    std::optional<ListenAddress> metrics_listen;
    std::size_t room_creations = 1000;  // per client address and hour; 0: no limit
    std::size_t max_rooms = 1000000;    // rooms in the store; 0: no limit
    std::chrono::seconds drain{5};
    LogLevel log_level = LogLevel::info;
    LogFormat log_format = LogFormat::text;
    // Cluster mode on Redis (store "redis").
    std::string redis_url = "redis://127.0.0.1:6379";
    std::filesystem::path redis_password_file;
};

// What to do instead of running: print `text` and exit with `status`.
struct EarlyExit {
    int status;
    std::string text;
};

// `environment_data_dir` is the fallback for --data-dir (systemd's
// STATE_DIRECTORY); empty when unset.
// `credentials_dir` is systemd's CREDENTIALS_DIRECTORY (empty when unset):
// the TLS pair there, as credentials "tls-cert" and "tls-key", stands in for
// --tls-cert and --tls-key when those are not given.
std::variant<RelayConfig, EarlyExit> parse_command_line(int argc, const char* const argv[],
                                                        const std::string& environment_data_dir = {},
                                                        const std::string& credentials_dir = {});

// "kelvarin-relay 0.1.0".
std::string version_text();

// "HOST:PORT" or "[V6]:PORT"; throws std::invalid_argument.
ListenAddress parse_listen_address(const std::string& text);
}  // namespace kelvarin::relay
