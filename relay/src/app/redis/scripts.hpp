#pragma once
// The relay's keys in Redis and the Lua scripts that change several of them
// at once. Every change that others must see whole (an id with its message,
// a member with its announcement, a dead node with its members) is one
// script, so Redis runs it without anything in between.
//
//   kr:room:<id>            hash: pw (password hash, "" for none), seq (last message id)
//   kr:room:<id>:hist       stream: the newest messages, entry id <seq>-0
//   kr:room:<id>:members    hash: user id -> node "\n" display name "\n" public key
//   kr:rooms                sorted set: room id by last use (seconds), for the idle purge
//   kr:nodes                set: node ids that hold (or held) a lease
//   kr:node:<n>             the node's lease, a key with a time to live
//   kr:node:<n>:members     set: room "\n" user of the node's members
//   kr:pwfail:<address>     failed password attempts in the current window
// Channels: kr:room:<id> (the room's events), kr:node:<n> (one member's).
// Channel messages, fields split by "\n":
//   m then, per message in id order: <id> <count> <message JSON without its
//     opening brace and id/count>
//     (the JSON holds no line break: its fields need no escaping)
//   e <except user> <event> <payload JSON>
//   d <room> <user> <event> <payload JSON>
//
// The scripts reach keys they derive themselves, which a single Redis (or a
// primary behind Sentinel) allows; Redis Cluster does not.
#include <string>
#include <string_view>
#include <vector>

#include "app/redis/connection.hpp"

namespace kelvarin::relay::redis {

inline std::string room_key(std::string_view room) { return "kr:room:" + std::string(room); }
inline std::string history_key(std::string_view room) { return room_key(room) + ":hist"; }
inline std::string members_key(std::string_view room) { return room_key(room) + ":members"; }
inline std::string room_channel(std::string_view room) { return room_key(room); }
inline std::string node_channel(std::string_view node) { return "kr:node:" + std::string(node); }
inline std::string node_members_key(std::string_view node) { return node_channel(node) + ":members"; }
inline const std::string kRoomsKey = "kr:rooms";

struct Script {
    std::string source;
    std::string sha1;  // hex
    explicit Script(std::string text);
};

// Runs `script` with EVALSHA, falling back to EVAL when Redis does not know
// it (someone flushed the script cache). Throws Unavailable.
Reply eval(Connection& redis, const Script& script, std::vector<std::string> keys, std::vector<std::string> args);
// The same without waiting; `done` runs on the connection's loop.
void eval_async(Connection& redis, const Script& script, std::vector<std::string> keys, std::vector<std::string> args,
                Connection::Callback done = {});
// Makes `redis` load every script below whenever it connects, before any
// other command: a fall-back EVAL would overtake commands sent before it.
// Call before the connection starts.
void preload_scripts(Connection& redis);

namespace scripts {

// KEYS room, rooms; ARGV password hash, now, room id. 1 when created.
extern const Script create_room;
// ARGV per room: room id, keep, n, then sender, name, content, iv, timestamp
// of each of its n messages, oldest first. The ids and the appends are one
// step, and the room's messages are published (in one event) only once they
// are in the history. Answers {id, count} per message in the order given;
// {0, 0} for each message of a room that is gone, {-1, 0} for one that
// Redis refused (the others go on).
extern const Script append_messages;
// KEYS rooms, room, history, members; ARGV room id, cutoff. 1 when deleted.
extern const Script purge_room;
// KEYS members, node members; ARGV user, value, entry, channel, message ("" for none). HGETALL of members.
extern const Script add_member;
// KEYS members, node members; ARGV user, entry, channel, message, node.
extern const Script remove_member;
// KEYS members; ARGV user, message. 1 when the user was found.
extern const Script send_to_member;
// ARGV node, lease ms. {reaped, lapsed}: whether others had removed the node, whether its lease had run out.
extern const Script renew_lease;
// ARGV node, lease ms, then room, user, value, announcement per member.
// Makes Redis hold exactly these members for the node.
extern const Script resync_node;
// Removes every node whose lease ran out, with its members. Answers how many.
extern const Script reap_nodes;
// KEYS failure counter; ARGV window seconds. The count after this failure.
extern const Script record_failure;

}  // namespace scripts
}  // namespace kelvarin::relay::redis
