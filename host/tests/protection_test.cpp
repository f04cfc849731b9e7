#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "protection/aes_gcm_protector.hpp"
#include "protection/key_record_protection.hpp"
#include "store/store_service.hpp"
#include "test_support.hpp"

using nlohmann::json;
using namespace kelvarin::protection;
using kelvarin::store::StoreOptions;
using kelvarin::store::StoreService;
using kelvarin::testing::read_file;
using kelvarin::testing::TempDir;
using kelvarin::testing::write_file;

namespace {

using namespace std::chrono_literals;

// A secret store for tests: answers from a script (the last answer repeats),
// counts the look-ups, and can hold one until released, as an unanswered
// unlock prompt does.
class ScriptedKeySource final : public WrappingKeySource {
public:
    explicit ScriptedKeySource(std::vector<WrappingKeyResult> answers) : answers_(std::move(answers)) {}

    WrappingKeyResult fetch() override {
        std::unique_lock lock(mutex_);
        ++asked_;
        released_.wait(lock, [this] { return !holding_ || cancelled_; });
        if (cancelled_) return {};
        WrappingKeyResult answer = answers_.at(std::min(next_, answers_.size() - 1));
        ++next_;
        return answer;
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        released_.notify_all();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        released_.notify_all();
    }
    void answer_from_now(WrappingKeyResult answer) {
        std::lock_guard lock(mutex_);
        answers_.assign(1, answer);
        next_ = 0;
    }
    int asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<WrappingKeyResult> answers_;
    std::size_t next_ = 0;
    int asked_ = 0;
    bool holding_ = false;
    bool cancelled_ = false;
};

WrappingKeyResult found(std::uint8_t fill) {
    WrappingKey key{};
    key.fill(fill);
    return {KeyAnswer::found, key};
}
const WrappingKeyResult kLocked{KeyAnswer::unavailable, std::nullopt};
const WrappingKeyResult kNoService{KeyAnswer::no_service, std::nullopt};

std::shared_ptr<ScriptedKeySource> source_of(std::vector<WrappingKeyResult> answers) {
    return std::make_shared<ScriptedKeySource>(std::move(answers));
}

// A protector whose first answer is in.
std::shared_ptr<AesGcmProtector> ready_protector(std::shared_ptr<WrappingKeySource> source,
                                                 std::chrono::milliseconds retry_after = 0ms) {
    auto protector = std::make_shared<AesGcmProtector>("secret-service-aes-256-gcm-v1", std::move(source), retry_after);
    EXPECT_TRUE(protector->wait_ready(5s));
    return protector;
}

TEST(AesGcmProtector, SealsAndOpensOnlyWithTheSameKeyAndContext) {
    auto protector = ready_protector(source_of({found(7)}));
    const auto sealed = protector->seal("secret bytes", "rsa_keypair/privateKey");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find("secret"), std::string::npos);
    EXPECT_EQ(protector->open(*sealed, "rsa_keypair/privateKey"), "secret bytes");
    EXPECT_NE(protector->seal("secret bytes", "rsa_keypair/privateKey"), sealed);  // fresh IV each time

    EXPECT_FALSE(protector->open(*sealed, "session_key_x/key"));  // moved to another record
    auto other_user = ready_protector(source_of({found(8)}));
    EXPECT_FALSE(other_user->open(*sealed, "rsa_keypair/privateKey"));
    for (std::size_t i = 0; i < sealed->size(); i += 5) {
        std::string tampered = *sealed;
        tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
        EXPECT_FALSE(protector->open(tampered, "rsa_keypair/privateKey")) << "byte " << i;
    }
    EXPECT_FALSE(protector->open(sealed->substr(0, 20), "rsa_keypair/privateKey"));
}

TEST(AesGcmProtector, AKeyOrNoServiceIsFinalButAFailedAnswerIsAskedAgain) {
    auto source = source_of({found(1)});
    auto protector = ready_protector(source);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(protector->seal("a", "c"));
    EXPECT_EQ(source->asked(), 1);

    auto absent_source = source_of({kNoService});
    auto absent = ready_protector(absent_source);
    EXPECT_EQ(absent->state(), Protection::absent);
    EXPECT_EQ(absent->state(), Protection::absent);
    EXPECT_EQ(absent_source->asked(), 1);

    // Locked (or a dismissed prompt), then locked again, then unlocked.
    auto flaky_source = source_of({kLocked, kLocked, found(3)});
    auto flaky = ready_protector(flaky_source);
    EXPECT_EQ(flaky->state(), Protection::unavailable_now);  // asks again
    ASSERT_TRUE(flaky->wait_ready(5s));
    EXPECT_FALSE(flaky->seal("a", "c"));
    EXPECT_TRUE(flaky->wait_ready(5s));
    EXPECT_EQ(flaky->state(), Protection::available);
    EXPECT_TRUE(flaky->seal("a", "c"));
    EXPECT_EQ(flaky_source->asked(), 3);

    // Not sooner than the retry delay.
    auto patient_source = source_of({kLocked, found(4)});
    auto patient = ready_protector(patient_source, 1h);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(patient->state(), Protection::unavailable_now);
    EXPECT_EQ(patient_source->asked(), 1);
}

// A user who keeps dismissing the unlock prompt is asked again later, and
// less and less often; an answer with the key ends the asking.
TEST(WrappingKeyProvider, RetriesAfterFailuresWithAGrowingWait) {
    auto source = source_of({kLocked, kLocked, kLocked, found(5)});
    std::chrono::steady_clock::time_point now{};
    WrappingKeyProvider provider(source, 10s, [&now] { return now; });
    const auto ask = [&] {
        provider.request();
        EXPECT_TRUE(provider.wait_idle(5s));
        return source->asked();
    };
    EXPECT_EQ(ask(), 1);
    now += 9s;
    EXPECT_EQ(ask(), 1);  // not yet
    now += 1s;
    EXPECT_EQ(ask(), 2);  // 10 s after the first failure
    now += 19s;
    EXPECT_EQ(ask(), 2);
    now += 1s;
    EXPECT_EQ(ask(), 3);  // 20 s after the second
    now += 40s;
    EXPECT_EQ(ask(), 4);  // 40 s after the third: the key
    EXPECT_EQ(provider.state(), KeyState::ready);
    now += 1h;
    EXPECT_EQ(ask(), 4);

    auto stubborn = source_of({kLocked});
    WrappingKeyProvider capped(stubborn, 10s, [&now] { return now; });
    for (int i = 0; i < 12; ++i) {
        capped.request();
        ASSERT_TRUE(capped.wait_idle(5s));
        now += WrappingKeyProvider::kMaxRetryAfter;
    }
    EXPECT_EQ(stubborn->asked(), 12);  // the wait stops growing at its cap
}

TEST(AesGcmProtector, ALookUpThatNeverAnswersHoldsUpNobody) {
    auto source = source_of({found(1)});
    source->hold();
    const auto started = std::chrono::steady_clock::now();
    {
        AesGcmProtector protector("secret-service-aes-256-gcm-v1", source);
        EXPECT_EQ(protector.state(), Protection::unavailable_now);
        EXPECT_FALSE(protector.seal("a", "c"));
        EXPECT_FALSE(protector.wait_ready(50ms));
        EXPECT_EQ(source->asked(), 1);  // one look-up at a time
    }                                   // cancels the look-up
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The key file as the page writes it through the store.
class KeyFileProtection : public ::testing::Test {
protected:
    std::unique_ptr<StoreService> service(std::shared_ptr<SecretProtector> protector) {
        StoreOptions options;
        options.directory = dir.path();
        options.background_writer = false;
        options.codec = std::make_shared<KeyRecordProtection>(std::move(protector));
        return std::make_unique<StoreService>(options);
    }
    std::shared_ptr<SecretProtector> keyring(std::uint8_t fill = 42) {
        return ready_protector(source_of({found(fill)}));
    }
    std::filesystem::path key_file() const { return dir.path() / "kelvarin-keys.json"; }
    // The key file as a run whose keyring answers with `protector` leaves it.
    void save_sealed(std::shared_ptr<SecretProtector> protector, const json& records) {
        auto s = service(std::move(protector));
        auto store = s->open("kelvarin-keys.json");
        for (const auto& item : records.items()) store->set(item.key(), item.value());
        store->save();
    }

    const json private_jwk = {{"kty", "RSA"},   {"alg", "RSA-OAEP-256"},     {"n", "modulus"},
                              {"e", "AQAB"},    {"d", "PRIVATE-EXPONENT-d"}, {"p", "prime-p"},
                              {"q", "prime-q"}, {"key_ops", {"decrypt"}},    {"ext", true}};
    const json public_jwk = {{"kty", "RSA"}, {"n", "modulus"}, {"e", "AQAB"}};
    const std::string session_key = "c2Vzc2lvbi1rZXktYnl0ZXMtMzItbG9uZy4uLi4uLi4=";
    const json keypair = {{"publicKey", public_jwk}, {"privateKey", private_jwk}, {"timestamp", 1}};
    const json session = {{"roomId", "room-1"}, {"key", session_key}, {"timestamp", 2}};
    TempDir dir;
};

TEST_F(KeyFileProtection, SecretsAreSealedOnDiskAndPlainForThePage) {
    {
        auto s = service(keyring());
        auto store = s->open("kelvarin-keys.json");
        store->set("rsa_keypair", keypair);
        store->set("session_key_room-1", session);
        store->set("unrelated", {{"key", "stays plain"}});
        store->save();
        EXPECT_EQ(store->get("rsa_keypair"), keypair);  // the page's view is unchanged
    }
    const std::string bytes = read_file(key_file());
    EXPECT_EQ(bytes.find("PRIVATE-EXPONENT-d"), std::string::npos);
    EXPECT_EQ(bytes.find("prime-p"), std::string::npos);
    EXPECT_EQ(bytes.find(session_key), std::string::npos);
    const json disk = json::parse(bytes);
    EXPECT_TRUE(is_protected_form(disk["rsa_keypair"]["privateKey"]));
    EXPECT_TRUE(is_protected_form(disk["session_key_room-1"]["key"]));
    EXPECT_EQ(disk["rsa_keypair"]["publicKey"], public_jwk);  // public parts stay readable
    EXPECT_EQ(disk["session_key_room-1"]["roomId"], "room-1");
    EXPECT_EQ(disk["unrelated"]["key"], "stays plain");

    auto again = service(keyring());  // the next run, same user
    auto store = again->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("rsa_keypair"), keypair);
    EXPECT_EQ(store->get("session_key_room-1"), session);
}

TEST_F(KeyFileProtection, PlainRecordsAreReadAndComeBackSealed) {
    write_file(key_file(), json({{"rsa_keypair", keypair}, {"session_key_room-1", session}}).dump(2));
    auto s = service(keyring());
    auto store = s->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("rsa_keypair"), keypair);
    EXPECT_EQ(store->get("session_key_room-1"), session);
    s->on_exit();
    const std::string bytes = read_file(key_file());
    EXPECT_EQ(bytes.find("PRIVATE-EXPONENT-d"), std::string::npos);
    EXPECT_EQ(bytes.find(session_key), std::string::npos);
}

TEST_F(KeyFileProtection, WithoutASecretServiceTheRecordsStayPlainAndWork) {
    auto s = service(ready_protector(source_of({kNoService})));
    auto store = s->open("kelvarin-keys.json");
    store->set("rsa_keypair", keypair);
    store->save();
    EXPECT_EQ(json::parse(read_file(key_file()))["rsa_keypair"], keypair);
}

TEST_F(KeyFileProtection, TheMarkerIsNeverConfusedWithPlainRecords) {
    // A private key that happens to carry the marker's member names is still a
    // JSON Web Key (it has kty), and a session key is plain text whatever it says.
    const json odd_jwk = {{"kty", "RSA"}, {"protected", "x"}, {"sealed", "y"}, {"d", "odd-d"}};
    const json odd_session = {{"roomId", "r"}, {"key", R"({"protected":"x","sealed":"y"})"}};
    save_sealed(keyring(), {{"rsa_keypair", {{"privateKey", odd_jwk}}}, {"session_key_r", odd_session}});
    const json disk = json::parse(read_file(key_file()));
    EXPECT_TRUE(is_protected_form(disk["rsa_keypair"]["privateKey"]));
    EXPECT_TRUE(is_protected_form(disk["session_key_r"]["key"]));
    auto s = service(keyring());
    auto store = s->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("rsa_keypair"), json({{"privateKey", odd_jwk}}));
    EXPECT_EQ(store->get("session_key_r"), odd_session);
}

// What a save() of the page's reports: empty when all went into the file.
std::string save_error(kelvarin::store::Store& store) {
    try {
        store.save();
        return "";
    } catch (const kelvarin::store::StoreError& e) {
        return e.what();
    }
}

// The page's view of a protected member the keyring cannot open: the two
// members as the file has them, and the flag.
json flagged(const json& protected_member) {
    json out = protected_member;
    out["unopenable"] = true;
    return out;
}

TEST_F(KeyFileProtection, SealedRecordsThatCannotBeOpenedAreKeptAsTheyAreUntilThePageReplacesThem) {
    save_sealed(keyring(1), {{"rsa_keypair", keypair}, {"session_key_a", session}});
    json disk = json::parse(read_file(key_file()));
    // Sealed bytes moved to another room do not open there.
    disk["session_key_b"] = {{"roomId", "b"}, {"key", disk["session_key_a"]["key"]}};
    write_file(key_file(), disk.dump(2));

    auto s = service(keyring(2));  // another user's key
    auto store = s->open("kelvarin-keys.json");
    EXPECT_EQ((*store->get("rsa_keypair"))["privateKey"], flagged(disk["rsa_keypair"]["privateKey"]));
    store->set("session_key_c", session);
    store->save();
    const json after = json::parse(read_file(key_file()));
    EXPECT_EQ(after["rsa_keypair"], disk["rsa_keypair"]);  // untouched, not lost

    auto own = service(keyring(1));
    auto own_store = own->open("kelvarin-keys.json");
    EXPECT_EQ(own_store->get("rsa_keypair"), keypair);
    EXPECT_EQ((*own_store->get("session_key_b"))["key"], flagged(disk["session_key_b"]["key"]));
}

// A keyring that answers with a key that does not open the file's records
// (the keyring was reset, or the file came from another machine): the page
// makes new keys, and what it replaces or removes is moved aside in the
// file, byte for byte, instead of holding the record's place for good.
TEST_F(KeyFileProtection, AnUnopenableRecordIsMovedAsideWhenThePageReplacesOrRemovesIt) {
    save_sealed(keyring(1), {{"rsa_keypair", keypair}, {"session_key_a", session}, {"session_key_b", session}});
    json first = json::parse(read_file(key_file()));
    first["session_key_c"] = {{"roomId", "c"}, {"key", {{"protected", "another-mechanism"}, {"sealed", "AAAA"}}}};
    write_file(key_file(), first.dump(2));

    {
        // Locked is not unopenable: nothing is flagged while the keyring cannot answer.
        auto locked = service(ready_protector(source_of({kLocked})));
        EXPECT_EQ(locked->open("kelvarin-keys.json")->get("rsa_keypair"), first["rsa_keypair"]);
    }

    const json new_pair = {
        {"publicKey", public_jwk}, {"privateKey", {{"kty", "RSA"}, {"d", "NEW-d"}}}, {"timestamp", 9}};
    auto reset_keyring = keyring(2);
    {
        auto s = service(reset_keyring);
        auto store = s->open("kelvarin-keys.json");
        EXPECT_EQ((*store->get("session_key_c"))["key"], flagged(first["session_key_c"]["key"]));
        store->set("rsa_keypair", new_pair);
        store->erase("session_key_a");
        store->save();
        store->set("rsa_keypair", new_pair);  // a second write of the new pair moves nothing more
        store->save();
    }
    const json after = json::parse(read_file(key_file()));
    EXPECT_EQ(after["unopenable/rsa_keypair"], first["rsa_keypair"]);
    EXPECT_EQ(after["unopenable/session_key_a"], first["session_key_a"]);
    EXPECT_FALSE(after.contains("session_key_a"));
    EXPECT_FALSE(after.contains("unopenable/rsa_keypair/2"));
    EXPECT_EQ(after["session_key_b"], first["session_key_b"]);  // not replaced: stays where it was
    EXPECT_EQ(after["session_key_c"], first["session_key_c"]);
    EXPECT_TRUE(is_protected_form(after["rsa_keypair"]["privateKey"]));
    EXPECT_EQ(read_file(key_file()).find("NEW-d"), std::string::npos);

    auto next = service(reset_keyring);  // the next run: the new pair is the identity
    EXPECT_EQ(next->open("kelvarin-keys.json")->get("rsa_keypair"), new_pair);
    // Another replacement later keeps the earlier one moved aside as well.
    save_sealed(keyring(3), {{"rsa_keypair", keypair}});
    const json last = json::parse(read_file(key_file()));
    EXPECT_EQ(last["unopenable/rsa_keypair"], first["rsa_keypair"]);
    EXPECT_EQ(last["unopenable/rsa_keypair/2"], after["rsa_keypair"]);
}

// The keyring is there but locked (or its prompt dismissed, or unanswered):
// nothing sealed is lost and nothing secret is written in the clear, however
// often the page writes; once it opens, the first identity is back.
TEST_F(KeyFileProtection, WhileTheKeyringIsLockedSealedRecordsStayAsTheyAreAndNothingIsWrittenPlain) {
    save_sealed(keyring(1), {{"rsa_keypair", keypair}, {"session_key_room-1", session}});
    const json sealed_disk = json::parse(read_file(key_file()));

    auto source = source_of({kLocked});
    auto s = service(ready_protector(source));
    auto store = s->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("rsa_keypair"), sealed_disk["rsa_keypair"]);  // the page sees that it is there
    EXPECT_EQ(store->sealed_keys(), (std::vector<std::string>{"rsa_keypair", "session_key_room-1"}));

    // The page's stand-in keys, written as a page without this guard would.
    const json stand_in = {
        {"publicKey", public_jwk}, {"privateKey", {{"kty", "RSA"}, {"d", "STAND-IN-d"}}}, {"timestamp", 3}};
    const json new_room = {{"roomId", "room-2"}, {"key", "TkVXLVJPT00tS0VZ"}, {"timestamp", 4}};
    for (int i = 0; i < 3; ++i) {
        store->set("rsa_keypair", stand_in);
        store->set("session_key_room-2", new_room);
        store->erase("session_key_room-1");
        // The page hears that its new room key is not in the file yet.
        EXPECT_EQ(save_error(*store), "not written yet, waiting for the keyring: session_key_room-2");
    }
    store->clear();
    EXPECT_EQ(save_error(*store), "");
    s->on_exit();
    const std::string bytes = read_file(key_file());
    const json disk = json::parse(bytes);
    EXPECT_EQ(disk["rsa_keypair"], sealed_disk["rsa_keypair"]);
    EXPECT_EQ(disk["session_key_room-1"], sealed_disk["session_key_room-1"]);
    EXPECT_FALSE(disk.contains("session_key_room-2"));  // not written plain, and not sealed yet
    EXPECT_EQ(bytes.find("STAND-IN-d"), std::string::npos);
    EXPECT_EQ(bytes.find("TkVXLVJPT00tS0VZ"), std::string::npos);
    EXPECT_GE(source->asked(), 1);

    // The keyring unlocks during a run: the next write opens the records,
    // and what the page could not write is sealed now.
    auto later_source = source_of({kLocked});
    auto later = service(ready_protector(later_source));
    auto later_store = later->open("kelvarin-keys.json");
    later_store->set("session_key_room-2", new_room);
    EXPECT_NE(save_error(*later_store), "");
    EXPECT_EQ(later_store->unwritten_keys(), std::vector<std::string>{"session_key_room-2"});
    later_source->answer_from_now(found(1));
    ASSERT_TRUE(later_store->get("rsa_keypair"));
    EXPECT_EQ(save_error(*later_store), "");  // in the file now
    EXPECT_TRUE(later_store->sealed_keys().empty());
    EXPECT_TRUE(later_store->unwritten_keys().empty());
    EXPECT_EQ(later_store->get("rsa_keypair"), keypair);
    const json reopened = json::parse(read_file(key_file()));
    EXPECT_TRUE(is_protected_form(reopened["session_key_room-2"]["key"]));
    EXPECT_TRUE(is_protected_form(reopened["rsa_keypair"]["privateKey"]));

    auto next_run = service(keyring(1));
    auto next_store = next_run->open("kelvarin-keys.json");
    EXPECT_EQ(next_store->get("rsa_keypair"), keypair);
    EXPECT_EQ(next_store->get("session_key_room-1"), session);
    EXPECT_EQ(next_store->get("session_key_room-2"), new_room);
}

// The first open of a protected file waits a little for the keyring's first
// answer, so an unlocked keyring that is merely slow is not taken for locked;
// one that does not answer in time leaves the records sealed for this run.
// A first run whose keyring never unlocks: the new identity is not written
// at all, and the exit says what was lost.
TEST_F(KeyFileProtection, AnExitWithValuesStillWaitingForTheKeyringSaysSo) {
    auto s = service(ready_protector(source_of({kLocked})));
    s->open("kelvarin-keys.json")->set("rsa_keypair", keypair);
    EXPECT_EQ(s->on_exit(),
              std::vector<std::string>{"kelvarin-keys.json: not saved, the keyring never unlocked: rsa_keypair"});
    EXPECT_EQ(read_file(key_file()).find("PRIVATE-EXPONENT-d"), std::string::npos);

    auto unlocked = service(keyring());
    unlocked->open("kelvarin-keys.json")->set("rsa_keypair", keypair);
    EXPECT_TRUE(unlocked->on_exit().empty());
}

TEST_F(KeyFileProtection, OpeningWaitsBrieflyForTheKeyringsFirstAnswer) {
    save_sealed(keyring(1), {{"rsa_keypair", keypair}});
    auto slow = source_of({found(1)});
    slow->hold();
    std::thread answer([slow] {
        std::this_thread::sleep_for(100ms);
        slow->release();
    });
    auto s = service(std::make_shared<AesGcmProtector>("secret-service-aes-256-gcm-v1", slow));
    EXPECT_EQ(s->open("kelvarin-keys.json")->get("rsa_keypair"), keypair);
    answer.join();

    auto silent = source_of({found(1)});
    silent->hold();
    StoreOptions options;
    options.directory = dir.path();
    options.background_writer = false;
    options.open_wait = 100ms;
    options.codec = std::make_shared<KeyRecordProtection>(
        std::make_shared<AesGcmProtector>("secret-service-aes-256-gcm-v1", silent));
    StoreService waiting(options);
    const auto started = std::chrono::steady_clock::now();
    auto store = waiting.open("kelvarin-keys.json");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(is_protected_form((*store->get("rsa_keypair"))["privateKey"]));
    silent->release();
}

// Another run of the app (the same user, the keyring unlocked there) seals a
// record after this one, which cannot open it, read the file.
TEST_F(KeyFileProtection, ARecordSealedByAnotherProcessMeanwhileIsNotReplaced) {
    auto locked = service(ready_protector(source_of({kNoService})));
    auto mine = locked->open("kelvarin-keys.json");
    save_sealed(keyring(1), {{"rsa_keypair", keypair}, {"session_key_room-1", session}});
    const json sealed_disk = json::parse(read_file(key_file()));
    mine->set("rsa_keypair", {{"publicKey", public_jwk}, {"privateKey", {{"kty", "RSA"}, {"d", "STAND-IN-d"}}}});
    mine->save();
    // The write took the other process's records in; removing one changes nothing on disk.
    EXPECT_TRUE(mine->erase("session_key_room-1"));
    mine->save();
    const json disk = json::parse(read_file(key_file()));
    EXPECT_EQ(disk["rsa_keypair"], sealed_disk["rsa_keypair"]);
    EXPECT_EQ(disk["session_key_room-1"], sealed_disk["session_key_room-1"]);
}

}  // namespace
