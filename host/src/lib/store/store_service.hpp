#pragma once
// The key-value store service: one JSON file per store name in the app's data
// directory, shared by every handle in the process, written 100 ms after the
// last change (and at exit) from a background thread.
//
// Two processes may use the same file (the app has no single-instance guard).
// Each write therefore takes an advisory lock, re-reads the file and applies
// only this process's own changes since its previous write on top, so neither
// process loses the other's records.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/clock.hpp"

namespace kelvarin::store {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Maps records between the form kept on disk and the form the page sees, one
// top-level record at a time (protection at rest plugs in here).
class RecordCodec {
public:
    struct PageForm {
        nlohmann::json record;
        // The record holds something that cannot be opened now: the store
        // keeps it on disk as it is until it can.
        bool sealed = false;
        // Sealed, and it never will open here (the protection answered and
        // its key does not open it): once the page replaces or removes the
        // record, the store moves the file's bytes aside instead of keeping
        // them in its place.
        bool unopenable = false;
    };
    virtual ~RecordCodec() = default;
    virtual PageForm to_page(const std::string& key, const nlohmann::json& stored) = 0;
    // nullopt: the record cannot be written now (the store keeps what the
    // file has for it and tries again on a later write).
    virtual std::optional<nlohmann::json> to_disk(const std::string& key, const nlohmann::json& record) = 0;
    // Gives the codec up to `limit` to finish getting ready; never called
    // with a store lock held.
    virtual bool wait_ready(std::chrono::milliseconds /*limit*/) { return true; }
    // Called, on some thread, when records the codec could not handle may
    // now be handled.
    // By value: an implementation keeps the callback.
    virtual void on_available(std::function<void()> /*callback*/) {}  // NOLINT(performance-unnecessary-value-param)
};

struct StoreOptions {
    std::filesystem::path directory;
    std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    std::chrono::milliseconds write_delay{100};
    // Off in tests that drive writes by hand with write_due().
    bool background_writer = true;
    std::shared_ptr<RecordCodec> codec;  // may be null
    // How long opening a file with protected records, and each write, wait
    // for the codec to get ready (a keyring's first answer) before going on
    // without it.
    std::chrono::milliseconds open_wait{3000};
    std::chrono::milliseconds write_wait{1000};
    std::chrono::milliseconds exit_wait{500};
    // A failed write is tried again by itself after retry_first, doubling up
    // to retry_longest: a full disk or a directory made unwritable may heal
    // while the app runs, and nothing else may change to start a write.
    std::chrono::milliseconds retry_first{1000};
    std::chrono::milliseconds retry_longest{30000};
    // Told, on the writing thread, when writes of a file start failing or
    // fail for a new reason, and when one succeeds again; may be empty.
    std::function<void(const std::string&)> report;
};

class StoreService;
struct FileContent;

class Store {
public:
    std::optional<nlohmann::json> get(const std::string& key) const;
    void set(const std::string& key, nlohmann::json value);
    bool has(const std::string& key) const;
    bool erase(const std::string& key);  // whether it was present
    void clear();
    void reset();  // no defaults are registered, so the same as clear()
    std::vector<std::string> keys() const;
    std::vector<nlohmann::json> values() const;
    std::vector<std::pair<std::string, nlohmann::json>> entries() const;
    std::size_t length() const;
    void reload();  // re-reads the file, dropping changes not yet written
    // Writes now; throws StoreError when the write fails (the message starts
    // with kWriteFailed; the write is tried again by itself), or when a value of
    // the page's could not go into the file because the protection cannot
    // seal it yet (the message starts with kHeldForProtection and names the
    // keys). Such values are still kept and written once it can.
    void save();
    static constexpr const char* kHeldForProtection = "not written yet, waiting for the keyring:";
    static constexpr const char* kWriteFailed = "cannot write ";

    const std::filesystem::path& file() const { return file_; }
    bool write_pending() const;
    // The most recent failure of a write, cleared by a good write.
    std::optional<std::string> last_write_error() const;
    // Records held back from the file: sealed ones that cannot be opened now,
    // and the page's values that cannot be written now.
    std::vector<std::string> sealed_keys() const;
    std::vector<std::string> unwritten_keys() const;

    // Where a record that cannot be opened here goes when the page replaces
    // or removes it: a top-level member the page never reads as a record, so
    // the bytes stay in the file (for a keyring that may come back) without
    // holding the record's place.
    static constexpr const char* kSetAsidePrefix = "unopenable/";

    Store(StoreService& service, std::filesystem::path file);

private:
    friend class StoreService;
    void touch(const std::string& key);       // caller holds mutex_
    void write();                             // throws StoreError
    void load(const FileContent& disk);       // caller holds mutex_
    void move_aside(const std::string& key);  // caller holds mutex_
    bool waiting_for_codec() const;           // sealed or unwritten records are held back
    std::chrono::milliseconds retry_delay(int failed_before) const;

    StoreService& service_;
    const std::filesystem::path file_;

    mutable std::mutex mutex_;
    nlohmann::json content_ = nlohmann::json::object();
    std::set<std::string> changed_;  // keys set or removed since the last write
    bool replaced_all_ = false;      // clear/reset since the last write
    std::optional<Clock::time_point> due_;
    std::optional<std::string> last_error_;
    int failed_writes_ = 0;  // in a row, for the retry's back-off
    // Records whose disk form could not be opened, as the file had them: they
    // go back to the file unchanged, whatever the page sets, until they open
    // (an unopenable one: until the page replaces it, when it moves aside).
    std::map<std::string, nlohmann::json> sealed_;
    std::set<std::string> unopenable_;  // of sealed_: those that never open here
    // Unopenable records moved aside, as the file had them, until a write
    // has put the page's record in their place.
    std::map<std::string, nlohmann::json> set_aside_;
    // Keys whose latest value could not be written yet.
    std::set<std::string> unwritten_;

    std::mutex write_mutex_;  // one write of this file at a time in this process
};

class StoreService {
public:
    explicit StoreService(StoreOptions options);
    ~StoreService();
    StoreService(const StoreService&) = delete;
    StoreService& operator=(const StoreService&) = delete;

    // Opens (the first time: reads) the store of `name`; later calls return the
    // same store. Throws StoreError for a refused name.
    std::shared_ptr<Store> open(const std::string& name);
    // The store of `name` if it is open, without opening it.
    std::shared_ptr<Store> find(const std::string& name) const;

    // Starts asking for the codec's key (a keyring's first answer) without
    // waiting, so that it is in by the time the page opens its store. Not
    // done on construction: the ask runs GIO on a thread of its own, and
    // while the window system and the web engine are still initialising
    // their classes on the main thread, the two can deadlock in GLib's type
    // registration.
    void start_key_lookup();

    // Writes every store whose delay has run out by the clock's now().
    void write_due();
    // The application exits: stop the background writer and write every open
    // store. Later changes are no longer written. Returns what did not reach
    // the files (a failed write, values still waiting for the keyring), one
    // line each, for the user to be told: nothing more can be done then.
    std::vector<std::string> on_exit();

    const std::filesystem::path& directory() const { return options_.directory; }

private:
    friend class Store;
    void schedule();         // a store's due time changed
    void codec_available();  // write what was held back
    std::chrono::milliseconds write_wait() const;
    bool exiting() const;
    void writer_loop();
    std::optional<Clock::time_point> earliest_due() const;
    std::vector<std::shared_ptr<Store>> open_stores() const;

    StoreOptions options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool exiting_ = false;
    std::uint64_t generation_ = 0;  // bumped on every change, under mutex_
    std::thread writer_;
    // The codec's callback may come after this service is gone.
    struct Hook {
        std::mutex mutex;
        StoreService* service = nullptr;
    };
    std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
};

}  // namespace kelvarin::store
