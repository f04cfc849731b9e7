// Drives the relay with random sequences of joins, key requests, key shares,
// messages, raw events and disconnects from four fake connections, and checks
// every delivery against a model of who is in which room:
//   - a join is admitted exactly when the room is new, has no password or the
//     right one, and only then is the joiner a member;
//   - a shared key reaches its target only when sender and target share the
//     room the sender named;
//   - a message reaches exactly the members of the sender's room;
//   - nobody else hears anything of it.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "codec/base64.hpp"
#include "fake_sio.hpp"
#include "memory_store.hpp"
#include "relay.hpp"
#include "sio/adapter.hpp"

using namespace kelvarin;
using Json = nlohmann::json;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const std::string& public_key() {
    static const std::string key = [] {
        EVP_PKEY* pkey = EVP_RSA_gen(2048);
        unsigned char* der = nullptr;
        const int len = i2d_PUBKEY(pkey, &der);
        std::string text =
            codec::base64_encode(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
        OPENSSL_free(der);
        EVP_PKEY_free(pkey);
        return text;
    }();
    return key;
}

constexpr std::array<const char*, 3> kRooms = {"r0", "r1", "r2"};
constexpr std::array<const char*, 3> kPasswords = {"", "p1", "p2"};
constexpr int kPeers = 4;

struct Model {
    std::map<std::string, std::optional<std::string>> rooms;  // room -> password at creation, if known
    std::array<std::optional<std::string>, kPeers> room_of{};
    std::array<std::shared_ptr<testing::FakeConnection>, kPeers> peers{};
    std::array<std::string, kPeers> user_id{};
};

std::size_t count(testing::FakeConnection& c, const std::string& name) { return c.named(name).size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    relay::MemoryStore store;
    relay::RelayOptions options;
    options.scrypt = relay::ScryptParams{1, 1, 1};
    options.event_rate = 0;
    options.password_failures = 0;
    sio::LocalAdapter rooms;
    relay::Relay chat(store, rooms, options);
    Model m;
    int next_sid = 0;

    std::size_t i = 0;
    const auto byte = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        const std::uint8_t op = byte();
        const auto p = static_cast<std::size_t>(op % kPeers);
        const int kind = (op / kPeers) % 7;
        auto& peer = m.peers[p];
        if (!peer) {
            peer = std::make_shared<testing::FakeConnection>("s" + std::to_string(next_sid++), "192.0.2.1");
            chat.on_connect(peer);
            const auto hello = peer->take();
            require(hello.size() == 1 && hello[0].name == "user_connected");
            m.user_id[p] = hello[0].payload["user_id"];
            m.room_of[p].reset();
            continue;
        }
        for (auto& other : m.peers)
            if (other) other->take();

        switch (kind) {
            case 0: {  // join
                const std::string room = kRooms[byte() % kRooms.size()];
                const std::string password = kPasswords[byte() % kPasswords.size()];
                chat.on_event(peer, "join_room",
                              Json::array({{{"room_id", room}, {"public_key", public_key()}, {"password", password}}}));
                const auto answers = peer->named("room_joined");
                require(answers.size() == 1);
                const bool same_room = m.room_of[p] == room;
                const auto it = m.rooms.find(room);
                const bool admitted = !answers[0].payload.contains("error");
                if (it != m.rooms.end() && !it->second) {
                    // Made by a raw event with a password the model did not see.
                    if (admitted) m.room_of[p] = room;
                    break;
                }
                const bool admit = same_room || it == m.rooms.end() || it->second->empty() || *it->second == password;
                require(admit == admitted);
                if (!admit) break;
                require(answers[0].payload["is_first_user"] == (it == m.rooms.end()));
                if (it == m.rooms.end()) m.rooms[room] = password;
                for (std::size_t q = 0; q < kPeers; ++q) {
                    if (q == p || !m.peers[q]) continue;
                    const bool was_with = m.room_of[p] && m.room_of[q] == m.room_of[p] && !same_room;
                    const bool now_with = m.room_of[q] == room && !same_room;
                    require(count(*m.peers[q], "user_left") == (was_with ? 1u : 0u));
                    require(count(*m.peers[q], "user_joined") == (now_with ? 1u : 0u));
                }
                m.room_of[p] = room;
                break;
            }
            case 1: {  // share a key with another peer, naming some room
                const auto target = static_cast<std::size_t>(byte() % kPeers);
                const std::string room = kRooms[byte() % kRooms.size()];
                if (!m.peers[target]) break;
                chat.on_event(
                    peer, "share_session_key",
                    Json::array(
                        {{{"room_id", room}, {"target_user_id", m.user_id[target]}, {"encrypted_key", "AAAA"}}}));
                const bool deliver = target != p && m.room_of[p] == room && m.room_of[target] == room;
                for (std::size_t q = 0; q < kPeers; ++q)
                    if (m.peers[q])
                        require(count(*m.peers[q], "session_key_received") == (q == target && deliver ? 1u : 0u));
                break;
            }
            case 2: {  // send a message
                chat.on_event(
                    peer, "send_message",
                    Json::array({{{"encrypted_content", "QUJDREVGR0hJSktMTU5PUFFS"}, {"iv", "AAAAAAAAAAAAAAAA"}}}));
                for (std::size_t q = 0; q < kPeers; ++q)
                    if (m.peers[q]) {
                        const bool member = m.room_of[p] && m.room_of[q] == m.room_of[p];
                        require(count(*m.peers[q], "new_message") == (member ? 1u : 0u));
                    }
                if (!m.room_of[p]) require(count(*peer, "error") == 1);
                break;
            }
            case 3: {  // ask for a key, naming some room
                const std::string room = kRooms[byte() % kRooms.size()];
                chat.on_event(peer, "request_session_key",
                              Json::array({{{"room_id", room}, {"public_key", public_key()}}}));
                for (std::size_t q = 0; q < kPeers; ++q)
                    if (m.peers[q]) {
                        const bool relayed = q != p && m.room_of[p] == room && m.room_of[q] == room;
                        require(count(*m.peers[q], "request_session_key") == (relayed ? 1u : 0u));
                    }
                break;
            }
            case 4: {  // a raw event: name and JSON text from the input, up to a newline
                std::string name, text;
                for (std::uint8_t c = byte(); i < size && c != '\n'; c = byte()) name += static_cast<char>(c);
                for (std::uint8_t c = byte(); i < size && c != '\n'; c = byte()) text += static_cast<char>(c);
                Json args = Json::parse(text, nullptr, false);
                if (args.is_discarded()) args = Json::array({text});
                chat.on_event(peer, name, std::move(args));
                // Whatever it was, it reaches nobody but the sender unless it
                // was a well-formed event of the contract.
                for (std::size_t q = 0; q < kPeers; ++q)
                    if (q != p && m.peers[q])
                        for (const auto& r : m.peers[q]->take())
                            require(r.name == "new_message" || r.name == "user_joined" || r.name == "user_left" ||
                                    r.name == "request_session_key" || r.name == "session_key_received");
                // A raw join may have moved the peer; read its answer.
                for (const auto& r : peer->named("room_joined"))
                    if (!r.payload.contains("error")) {
                        const std::string room = r.payload["room_id"];
                        if (!m.rooms.contains(room)) m.rooms[room] = std::nullopt;
                        m.room_of[p] = room;
                    }
                break;
            }
            default: {  // disconnect
                chat.on_disconnect(peer, "transport close");
                for (std::size_t q = 0; q < kPeers; ++q)
                    if (q != p && m.peers[q]) {
                        const bool was_with = m.room_of[p] && m.room_of[q] == m.room_of[p];
                        require(count(*m.peers[q], "user_left") == (was_with ? 1u : 0u));
                    }
                peer.reset();
                m.room_of[p].reset();
                break;
            }
        }
    }
    for (auto& peer : m.peers)
        if (peer) chat.on_disconnect(peer, "transport close");
    require(chat.live_room_count() == 0 && chat.connection_count() == 0);
    return 0;
}
