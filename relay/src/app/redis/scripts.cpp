/*
 * Holds the Lua scripts that change the relay's state in Redis and runs them by SHA-1, with the
 * full source as fallback. Redis runs a script without interleaving other commands, so each can
 * test and write several keys as one step. A room's member hash maps a user to a value that begins
 * with a node's name and a newline, and that prefix decides who may remove the entry. renew_lease
 * keeps a node's expiring key fresh, reap_nodes clears up after nodes whose key has gone, and
 * resync_node puts a node's members back.
 */
#include "app/redis/scripts.hpp"

#include <openssl/sha.h>

#include <array>

namespace kelvarin::relay::redis {
namespace {

// Gives the 40 lower-case hex digits under which Redis files a script. The digest covers the exact
// bytes, so even a changed space makes it a different script.
std::string sha1_hex(std::string_view text) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest) {
        // High half first: the byte 0x3c gives '3' (60 >> 4 = 3) and then 'c' (60 & 15 = 12).
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Lays out verb, script, number of keys, keys, arguments: two keys and three arguments make eight
// entries with "2" in third place. The strings are moved out, so the caller's keys and args are
// used up afterwards.
std::vector<std::string> eval_args(std::string_view verb, const std::string& body, std::vector<std::string>& keys,
                                   std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(3 + keys.size() + args.size());
    out.emplace_back(verb);
    out.push_back(body);
    out.push_back(std::to_string(keys.size()));
    for (auto& k : keys) out.push_back(std::move(k));
    for (auto& a : args) out.push_back(std::move(a));
    return out;
}

bool unknown_script(const std::optional<Reply>& r) { return r && r->is_error() && r->text.starts_with("NOSCRIPT"); }

// Shared by the scripts: removes `user` of `node` from `room` and tells the room.
constexpr std::string_view kForgetMember = R"(
local function forget(node, room, user)
  local mk = 'kr:room:' .. room .. ':members'
  local v = redis.call('HGET', mk, user)
  if v and string.sub(v, 1, #node + 1) == node .. '\n' then
    redis.call('HDEL', mk, user)
    redis.call('PUBLISH', 'kr:room:' .. room, 'e\n\nuser_left\n{"user_id":"' .. user .. '"}')
  end
end
local function split(entry)
  local nl = string.find(entry, '\n', 1, true)
  return string.sub(entry, 1, nl - 1), string.sub(entry, nl + 1)
end
)";

}  // namespace

// The digest is taken from the member because text has been moved from by then; this needs source
// to be declared before sha1.
Script::Script(std::string text) : source(std::move(text)), sha1(sha1_hex(source)) {}

Reply eval(Connection& redis, const Script& script, std::vector<std::string> keys, std::vector<std::string> args) {
    auto first = eval_args("EVALSHA", script.sha1, keys, args);
    // Copied before the first call consumes the original, since eval_args() has already emptied
    // keys and args.
    auto again = first;
    Reply reply = redis.call(std::move(first));
    // NOSCRIPT means that nothing ran, so sending the script again can't apply its effects twice.
    // Other errors go back to the caller. With a retry this may wait for two call() timeouts, and
    // either call can throw Unavailable.
    if (!reply.is_error() || !reply.text.starts_with("NOSCRIPT")) return reply;
    again[0] = "EVAL";
    again[1] = script.source;
    return redis.call(std::move(again));
}

void eval_async(Connection& redis, const Script& script, std::vector<std::string> keys, std::vector<std::string> args,
                Connection::Callback done) {
    auto first = eval_args("EVALSHA", script.sha1, keys, args);
    auto again = first;
    again[0] = "EVAL";
    again[1] = script.source;
    // The callback keeps a reference to the connection, which must outlive the answer. A retry is
    // queued only when NOSCRIPT comes back, so commands given in the meantime run before it.
    redis.command(std::move(first),
                  [&redis, again = std::move(again), done = std::move(done)](std::optional<Reply> r) mutable {
                      if (unknown_script(r)) {
                          redis.command(std::move(again), std::move(done));
                          return;
                      }
                      if (done) done(std::move(r));
                  });
}

namespace scripts {

// HSETNX on 'pw' is both the existence test and the claim: of two creators of one room, the second
// gets 0 and changes nothing. With seq at 0, a first append of three messages raises it to 3, and
// they get the ids 1, 2 and 3.
const Script create_room(R"(
if redis.call('HSETNX', KEYS[1], 'pw', ARGV[1]) == 0 then return 0 end
redis.call('HSET', KEYS[1], 'seq', 0)
redis.call('ZADD', KEYS[2], ARGV[2], ARGV[3])
return 1
)");

// The published event is written here from the messages' own fields, which
// need no JSON escaping (a hex user id, the relay's own display names,
// validated Base64, an integer): carrying it ready-made would send every
// message to Redis twice, and Redis reads a connection's commands only so
// many bytes at a time. One call takes the appends waiting on the node, so
// the script's own cost and the rooms' last use are paid once per call, a
// room's counter and its event once per room in it, not once per message.
const Script append_messages(R"(
local out = {}
local used = {}
local i = 1
while i <= #ARGV do
  local room, keep, n = ARGV[i], tonumber(ARGV[i + 1]), tonumber(ARGV[i + 2])
  i = i + 3
  local rk = 'kr:room:' .. room
  if redis.call('EXISTS', rk) == 0 then
    for _ = 1, n do
      out[#out + 1] = 0
      out[#out + 1] = 0
    end
    i = i + 5 * n
  else
    local hk = rk .. ':hist'
    local id = redis.call('HINCRBY', rk, 'seq', n) - n
    local len = redis.call('XLEN', hk)
    local event = {'m'}
    local stored, t = 0, nil
    for _ = 1, n do
      id = id + 1
      local s, name, c, v = ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3]
      i = i + 5
      local added = redis.pcall('XADD', hk, 'MAXLEN', '=', keep, id .. '-0',
                                's', s, 'n', name, 'c', c, 'v', v, 't', ARGV[i - 1])
      if type(added) == 'table' and added.err then
        -- This message fails alone; the others of the call go on.
        out[#out + 1] = -1
        out[#out + 1] = 0
      else
        t = ARGV[i - 1]
        stored = stored + 1
        local count = math.min(len + stored, keep)
        out[#out + 1] = id
        out[#out + 1] = count
        event[#event + 1] = id .. '\n' .. count .. '\n"display_name":"' .. name .. '","encrypted_content":"' .. c ..
                            '","iv":"' .. v .. '","sender_id":"' .. s .. '","timestamp":' .. t .. '}'
      end
    end
    if stored > 0 then
      used[#used + 1] = t
      used[#used + 1] = room
      redis.call('PUBLISH', rk, table.concat(event, '\n'))
    end
  end
end
if #used > 0 then redis.call('ZADD', 'kr:rooms', 'XX', unpack(used)) end
return out
)");

// Deletes a room only if its last use is older than the cutoff and KEYS[4] doesn't exist. With a
// cutoff of 500, a score of 500 keeps the room and 499 doesn't; a room without a score passes this
// test too. Testing and deleting in one script leaves no gap for the room to come back into use.
const Script purge_room(R"(
local used = redis.call('ZSCORE', KEYS[1], ARGV[1])
if used and tonumber(used) >= tonumber(ARGV[2]) then return 0 end
if redis.call('EXISTS', KEYS[4]) == 1 then return 0 end
redis.call('DEL', KEYS[2], KEYS[3])
redis.call('ZREM', KEYS[1], ARGV[1])
return 1
)");

// The hash is read after the write, so the returned list includes the new member. An empty ARGV[5]
// adds the member without an event.
const Script add_member(R"(
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('SADD', KEYS[2], ARGV[3])
if ARGV[5] ~= '' then redis.call('PUBLISH', ARGV[4], ARGV[5]) end
return redis.call('HGETALL', KEYS[1])
)");

// Removes the user only while the entry still belongs to node ARGV[5]; one who has since joined
// through another node stays, and no event goes out. The newline is part of the comparison so that
// node "n1" doesn't match "n12\n...": the first three characters are "n12", not "n1\n".
const Script remove_member(R"(
redis.call('SREM', KEYS[2], ARGV[2])
local v = redis.call('HGET', KEYS[1], ARGV[1])
if v and string.sub(v, 1, #ARGV[5] + 1) == ARGV[5] .. '\n' then
  redis.call('HDEL', KEYS[1], ARGV[1])
  redis.call('PUBLISH', ARGV[3], ARGV[4])
  return 1
end
return 0
)");

// Routes through the node that holds the user: from the value "n1\n..." it takes "n1", as the
// newline is at position 3. The 1 returned means that the member was found, not that a node
// received the message.
const Script send_to_member(R"(
local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v then return 0 end
local node = string.sub(v, 1, string.find(v, '\n', 1, true) - 1)
redis.call('PUBLISH', 'kr:node:' .. node, ARGV[2])
return 1
)");

// Both questions are asked before the writes, which would otherwise make each answer 0. A node
// that is new or was removed by reap_nodes gets 1 first; one whose key merely expired gets {0, 1}.
// ARGV[2] is in milliseconds.
const Script renew_lease(R"(
local reaped = redis.call('SISMEMBER', 'kr:nodes', ARGV[1]) == 0
local lapsed = redis.call('EXISTS', 'kr:node:' .. ARGV[1]) == 0
redis.call('SET', 'kr:node:' .. ARGV[1], '1', 'PX', ARGV[2])
redis.call('SADD', 'kr:nodes', ARGV[1])
return {reaped and 1 or 0, lapsed and 1 or 0}
)");

// From ARGV[3] on, members come in groups of four: room, user, stored value and event data, so two
// members start at 3 and 7. Entries of the node's set that aren't listed are forgotten first, then
// the listed ones are written. user_joined is published only where the user was absent, so
// repeating a resync announces nobody twice.
const Script resync_node(std::string(kForgetMember) + R"(
local node = ARGV[1]
redis.call('SET', 'kr:node:' .. node, '1', 'PX', ARGV[2])
redis.call('SADD', 'kr:nodes', node)
local setkey = 'kr:node:' .. node .. ':members'
local keep = {}
for i = 3, #ARGV, 4 do keep[ARGV[i] .. '\n' .. ARGV[i + 1]] = true end
for _, entry in ipairs(redis.call('SMEMBERS', setkey)) do
  if not keep[entry] then
    local room, user = split(entry)
    forget(node, room, user)
    redis.call('SREM', setkey, entry)
  end
end
for i = 3, #ARGV, 4 do
  local room, user = ARGV[i], ARGV[i + 1]
  local mk = 'kr:room:' .. room .. ':members'
  local had = redis.call('HEXISTS', mk, user) == 1
  redis.call('HSET', mk, user, ARGV[i + 2])
  redis.call('SADD', setkey, room .. '\n' .. user)
  if not had then redis.call('PUBLISH', 'kr:room:' .. room, 'e\n' .. user .. '\nuser_joined\n' .. ARGV[i + 3]) end
end
return 1
)");

// A node still listed in 'kr:nodes' without its lease key counts as gone. forget() checks the
// owner of each entry, so users who moved to another node are kept. Taking the node off the list
// is what lets renew_lease tell it later that it was reaped.
const Script reap_nodes(std::string(kForgetMember) + R"(
local gone = 0
for _, node in ipairs(redis.call('SMEMBERS', 'kr:nodes')) do
  if redis.call('EXISTS', 'kr:node:' .. node) == 0 then
    local setkey = 'kr:node:' .. node .. ':members'
    for _, entry in ipairs(redis.call('SMEMBERS', setkey)) do
      local room, user = split(entry)
      forget(node, room, user)
    end
    redis.call('DEL', setkey)
    redis.call('SREM', 'kr:nodes', node)
    gone = gone + 1
  end
end
return gone
)");

// The expiry is set by the first failure only, so the window doesn't slide: with 60 seconds,
// failures at 0, 30 and 59 s count 1, 2, 3, and one at 61 s starts again at 1.
const Script record_failure(R"(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end
return n
)");

}  // namespace scripts

// Has to come before start(), and replaces handshake commands set earlier. Loading on every
// connect covers a Redis that restarted with an empty script cache. A script left out of this list
// still works, through the EVAL fallback, but one that Redis rejects here keeps the connection
// from coming up.
void preload_scripts(Connection& redis) {
    std::vector<std::vector<std::string>> commands;
    for (const Script* s :
         {&scripts::create_room, &scripts::append_messages, &scripts::purge_room, &scripts::add_member,
          &scripts::remove_member, &scripts::send_to_member, &scripts::renew_lease, &scripts::resync_node,
          &scripts::reap_nodes, &scripts::record_failure})
        commands.push_back({"SCRIPT", "LOAD", s->source});
    redis.set_handshake(std::move(commands));
}

}  // namespace kelvarin::relay::redis
