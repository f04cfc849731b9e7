#include "store/store_service.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "store/store_file.hpp"

namespace kelvarin::store {

using nlohmann::json;

namespace {

// The records of a file as the page sees them. Those the codec cannot open
// now go into `sealed` as the file has them; those it never will open here,
// into `unopenable` too.
json page_records(const json& stored, RecordCodec* codec, std::map<std::string, json>& sealed,
                  std::set<std::string>* unopenable = nullptr) {
    if (!codec) return stored;
    json records = json::object();
    for (const auto& item : stored.items()) {
        RecordCodec::PageForm form = codec->to_page(item.key(), item.value());
        if (form.sealed) sealed[item.key()] = item.value();
        if (form.sealed && form.unopenable && unopenable) unopenable->insert(item.key());
        records[item.key()] = std::move(form.record);
    }
    return records;
}

// The first member name under the set-aside prefix that is free in
// `content` or already holds these very bytes.
std::string set_aside_name(const json& content, const std::string& key, const json& stored) {
    const std::string base = Store::kSetAsidePrefix + key;
    for (int n = 1;; ++n) {
        std::string name = n == 1 ? base : base + "/" + std::to_string(n);
        const auto it = content.find(name);
        if (it == content.end() || *it == stored) return name;
    }
}

// Puts the `changed` keys of `content` on top of `base`: set where `content`
// has them, removed where it does not.
void apply_changes(json& base, const json& content, const std::set<std::string>& changed) {
    for (const std::string& key : changed) {
        const auto it = content.find(key);
        if (it != content.end()) {
            base[key] = *it;
        } else {
            base.erase(key);
        }
    }
}

// Sealed records that open now that protection is back, taken out of
// `sealed`: the record then is the one that was on disk, not what the page
// set while it could not see it (that came from a run with stand-in keys).
std::map<std::string, json> open_sealed(RecordCodec* codec, std::map<std::string, json>& sealed) {
    std::map<std::string, json> opened;
    for (auto it = sealed.begin(); it != sealed.end();) {
        RecordCodec::PageForm form = codec->to_page(it->first, it->second);
        if (form.sealed) {
            ++it;
            continue;
        }
        opened[it->first] = std::move(form.record);
        it = sealed.erase(it);
    }
    return opened;
}

struct DiskForm {
    json records = json::object();
    std::set<std::string> unwritten;  // page values the codec cannot write now
};

// What goes into the file for the page's `merged` records. `sealed_on_disk`:
// records of the file as it is now that cannot be opened; `sealed`: those this
// process read sealed; `set_aside`: unopenable ones this process moved aside
// (their place is the page's now, unless the file holds something else there
// by now); `on_disk`: the file's records now, if it has any.
DiskForm disk_form(RecordCodec* codec, const json& merged, const std::map<std::string, json>& sealed_on_disk,
                   const std::map<std::string, json>& sealed, const std::map<std::string, json>& set_aside,
                   const json* on_disk) {
    const auto moved_aside = [&](const std::string& key, const json& stored) {
        const auto it = set_aside.find(key);
        return it != set_aside.end() && it->second == stored;
    };
    const auto on_disk_now = [&](const std::string& key) -> const json* {
        if (!on_disk) return nullptr;
        const auto it = on_disk->find(key);
        return it == on_disk->end() ? nullptr : &*it;
    };
    DiskForm form;
    for (const auto& item : merged.items()) {
        const std::string& key = item.key();
        // Sealed and not to be opened here: the file keeps it as it is
        // (another process may have sealed it since), or as this one read it.
        if (const auto kept = sealed_on_disk.find(key);
            kept != sealed_on_disk.end() && !moved_aside(key, kept->second)) {
            form.records[key] = kept->second;
            continue;
        }
        if (const auto kept = sealed.find(key); kept != sealed.end() && !on_disk_now(key)) {
            form.records[key] = kept->second;
            continue;
        }
        std::optional<json> written = codec ? codec->to_disk(key, item.value()) : std::optional<json>(item.value());
        if (written) {
            form.records[key] = std::move(*written);
            continue;
        }
        form.unwritten.insert(key);
        if (const json* now = on_disk_now(key)) form.records[key] = *now;
    }
    // A sealed record the page removed stays too: nothing may take it before
    // it has been opened.
    for (const auto& [key, stored] : sealed_on_disk) {
        if (!form.records.contains(key) && !moved_aside(key, stored)) form.records[key] = stored;
    }
    for (const auto& [key, stored] : sealed) {
        if (!form.records.contains(key)) form.records[key] = stored;
    }
    return form;
}

// A failed write leaves no copy of the content behind.
class TempFilesOnFailure {
public:
    explicit TempFilesOnFailure(const std::filesystem::path& file) : file_(file) {}
    ~TempFilesOnFailure() {
        if (!written_) remove_leftover_temp_files(file_);
    }
    TempFilesOnFailure(const TempFilesOnFailure&) = delete;
    TempFilesOnFailure& operator=(const TempFilesOnFailure&) = delete;
    void written() { written_ = true; }

private:
    const std::filesystem::path& file_;
    bool written_ = false;
};

}  // namespace

Store::Store(StoreService& service, std::filesystem::path file) : service_(service), file_(std::move(file)) {}

std::optional<json> Store::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = content_.find(key);
    if (it == content_.end()) return std::nullopt;
    return *it;
}

void Store::set(const std::string& key, json value) {
    {
        std::lock_guard lock(mutex_);
        if (unopenable_.contains(key)) move_aside(key);
        content_[key] = std::move(value);
        touch(key);
    }
    service_.schedule();
}

bool Store::has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return content_.contains(key);
}

bool Store::erase(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        if (unopenable_.contains(key)) move_aside(key);
        if (content_.erase(key) == 0) return false;
        touch(key);
    }
    service_.schedule();
    return true;
}

void Store::clear() {
    {
        std::lock_guard lock(mutex_);
        content_ = json::object();
        changed_.clear();
        replaced_all_ = true;
        due_ = service_.options_.clock->now() + service_.options_.write_delay;
    }
    service_.schedule();
}

void Store::reset() { clear(); }

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& item : content_.items()) out.push_back(item.key());
    return out;
}

std::vector<json> Store::values() const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& item : content_.items()) out.push_back(item.value());
    return out;
}

std::vector<std::pair<std::string, json>> Store::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& item : content_.items()) out.emplace_back(item.key(), item.value());
    return out;
}

std::size_t Store::length() const {
    std::lock_guard lock(mutex_);
    return content_.size();
}

bool Store::write_pending() const {
    std::lock_guard lock(mutex_);
    return due_.has_value();
}

std::optional<std::string> Store::last_write_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

void remove_leftover_temp_files(const std::filesystem::path& file) {
    const std::u8string prefix = u8"." + file.filename().u8string() + u8".tmp-";
    std::error_code ec;
    std::filesystem::directory_iterator it(file.parent_path(), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::u8string name = it->path().filename().u8string();
        if (name.size() > prefix.size() && name.starts_with(prefix)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

void Store::touch(const std::string& key) {
    changed_.insert(key);
    due_ = service_.options_.clock->now() + service_.options_.write_delay;
}

void Store::load(const FileContent& disk) {
    sealed_.clear();
    unopenable_.clear();
    set_aside_.clear();
    content_ = disk.state == FileState::object
                   ? page_records(disk.object, service_.options_.codec.get(), sealed_, &unopenable_)
                   : json::object();
}

void Store::move_aside(const std::string& key) {
    const json stored = sealed_.at(key);
    const std::string name = set_aside_name(content_, key, stored);
    content_[name] = stored;
    touch(name);
    set_aside_[key] = stored;
    sealed_.erase(key);
    unopenable_.erase(key);
}

bool Store::waiting_for_codec() const { return !sealed_.empty() || !unwritten_.empty(); }

std::vector<std::string> Store::sealed_keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, stored] : sealed_) out.push_back(key);
    return out;
}

std::vector<std::string> Store::unwritten_keys() const {
    std::lock_guard lock(mutex_);
    return {unwritten_.begin(), unwritten_.end()};
}

void Store::reload() {
    // The codec may have to wait for protection; not with the content locked.
    if (RecordCodec* codec = service_.options_.codec.get()) codec->wait_ready(service_.options_.open_wait);
    FileContent disk = read_store_file(file_);
    std::lock_guard lock(mutex_);
    load(disk);
    changed_.clear();
    unwritten_.clear();
    replaced_all_ = false;
    due_.reset();
}

void Store::save() {
    write();
    std::string held;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& key : unwritten_) held += " " + key;
    }
    if (!held.empty()) throw StoreError(kHeldForProtection + held);
}

void Store::write() {
    RecordCodec* codec = service_.options_.codec.get();
    // Outside every lock: a keyring that has not answered yet holds up this
    // write a little, and nothing else.
    if (codec) codec->wait_ready(service_.write_wait());

    std::lock_guard write_lock(write_mutex_);

    // Take this process's changes; they go back if the write fails.
    json content;
    std::set<std::string> changed;
    std::map<std::string, json> sealed;
    std::map<std::string, json> moved_aside;
    bool replaced_all = false;
    {
        std::lock_guard lock(mutex_);
        content = content_;
        changed.swap(changed_);
        sealed = sealed_;
        moved_aside = set_aside_;
        replaced_all = std::exchange(replaced_all_, false);
        due_.reset();
    }

    bool recovered = false;
    try {
        create_private_directory(file_.parent_path());
        FileLock file_lock(file_);
        // Declared after the lock, so it tidies up before the lock goes and
        // no other writer's file is taken.
        TempFilesOnFailure tidy(file_);

        const std::map<std::string, json> opened = open_sealed(codec, sealed);

        // Start from what is on disk now (another process may have written
        // since this one read it) and put this process's own changes on top.
        FileContent disk = read_store_file(file_);
        std::map<std::string, json> sealed_on_disk;
        json merged = json::object();
        if (disk.state == FileState::object && !replaced_all) {
            merged = page_records(disk.object, codec, sealed_on_disk);
            apply_changes(merged, content, changed);
        } else {
            merged = content;
        }
        for (const auto& [key, record] : opened) merged[key] = record;
        if (disk.state == FileState::unreadable) set_aside(file_);

        const json* const now_on_disk = disk.state == FileState::object ? &disk.object : nullptr;
        DiskForm form = disk_form(codec, merged, sealed_on_disk, sealed, moved_aside, now_on_disk);
        replace_file_atomically(file_, serialise_store(form.records));
        tidy.written();

        // Take in the other process's records, keeping changes made meanwhile.
        std::lock_guard lock(mutex_);
        if (!replaced_all_) {
            apply_changes(merged, content_, changed_);
            content_ = std::move(merged);
        }
        for (const auto& [key, record] : opened) sealed_.erase(key);
        // The bytes are in their new place on disk now, and the page's record
        // in theirs (unless it could not be written yet: then the old bytes
        // stay in both places until it can).
        for (const auto& [key, stored] : moved_aside) {
            const auto it = set_aside_.find(key);
            if (it != set_aside_.end() && it->second == stored && !form.unwritten.contains(key)) set_aside_.erase(it);
        }
        // What could not be written is tried again by a later write.
        changed_.insert(form.unwritten.begin(), form.unwritten.end());
        unwritten_ = std::move(form.unwritten);
        recovered = std::exchange(failed_writes_, 0) > 0;
        last_error_.reset();
    } catch (const std::exception& e) {
        bool new_reason = false;
        {
            std::lock_guard lock(mutex_);
            changed_.insert(changed.begin(), changed.end());
            replaced_all_ = replaced_all_ || replaced_all;
            new_reason = last_error_ != e.what();
            last_error_ = e.what();
            // A change made meanwhile may already have asked for an earlier write.
            const Clock::time_point retry = service_.options_.clock->now() + retry_delay(failed_writes_++);
            if (!due_ || *due_ > retry) due_ = retry;
        }
        service_.schedule();
        const std::string what = std::string(kWriteFailed) + file_.string() + ": " + e.what();
        // At exit nothing is tried again: on_exit() tells what was not saved.
        if (new_reason && service_.options_.report && !service_.exiting()) {
            service_.options_.report(what + " (trying again)");
        }
        throw StoreError(what);
    }
    if (recovered && service_.options_.report) service_.options_.report(file_.string() + ": written again");
}

std::chrono::milliseconds Store::retry_delay(int failed_before) const {
    const StoreOptions& options = service_.options_;
    std::chrono::milliseconds delay = options.retry_first;
    for (int i = 0; i < failed_before && delay < options.retry_longest; ++i) delay *= 2;
    return std::min(delay, options.retry_longest);
}

StoreService::StoreService(StoreOptions options) : options_(std::move(options)) {
    hook_->service = this;
    if (options_.codec) {
        options_.codec->on_available([hook = hook_] {
            std::lock_guard lock(hook->mutex);
            if (hook->service) hook->service->codec_available();
        });
    }
    if (options_.background_writer) writer_ = std::thread([this] { writer_loop(); });
}

void StoreService::start_key_lookup() {
    if (options_.codec) options_.codec->wait_ready(std::chrono::milliseconds(0));
}

StoreService::~StoreService() {
    {
        std::lock_guard lock(hook_->mutex);
        hook_->service = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

bool StoreService::exiting() const {
    std::lock_guard lock(mutex_);
    return exiting_;
}

std::chrono::milliseconds StoreService::write_wait() const {
    std::lock_guard lock(mutex_);
    return exiting_ ? options_.exit_wait : options_.write_wait;
}

void StoreService::codec_available() {
    const Clock::time_point now = options_.clock->now();
    bool any = false;
    for (const auto& store : open_stores()) {
        std::lock_guard lock(store->mutex_);
        if (!store->waiting_for_codec()) continue;
        store->due_ = now;
        any = true;
    }
    if (any) schedule();
}

std::shared_ptr<Store> StoreService::open(const std::string& name) {
    if (!is_valid_store_name(name)) throw StoreError("invalid store name: " + name);
    if (auto open = find(name)) return open;

    // Reading, and waiting for the codec, happen before any lock is taken:
    // the first open of a protected file may have to wait for the keyring.
    const std::filesystem::path file = options_.directory / name;
    std::error_code ec;
    if (std::filesystem::is_directory(options_.directory, ec)) {
        try {
            FileLock file_lock(file);
            remove_leftover_temp_files(file);
        } catch (const std::exception&) {
            // Not being able to tidy up does not keep the store from opening.
        }
    }
    FileContent disk = read_store_file(file);
    if (options_.codec && disk.state == FileState::object) options_.codec->wait_ready(options_.open_wait);

    std::lock_guard lock(mutex_);
    if (const auto it = stores_.find(name); it != stores_.end()) return it->second;
    auto store = std::make_shared<Store>(*this, file);
    {
        std::lock_guard store_lock(store->mutex_);
        store->load(disk);
    }
    stores_.emplace(name, store);
    return store;
}

std::shared_ptr<Store> StoreService::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = stores_.find(name);
    return it == stores_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Store>> StoreService::open_stores() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Store>> out;
    for (const auto& [name, store] : stores_) out.push_back(store);
    return out;
}

std::optional<Clock::time_point> StoreService::earliest_due() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& store : open_stores()) {
        std::lock_guard lock(store->mutex_);
        if (store->due_ && (!earliest || *store->due_ < *earliest)) earliest = store->due_;
    }
    return earliest;
}

void StoreService::write_due() {
    const Clock::time_point now = options_.clock->now();
    for (const auto& store : open_stores()) {
        bool due = false;
        {
            std::lock_guard lock(store->mutex_);
            due = store->due_ && *store->due_ <= now;
        }
        if (!due) continue;
        try {
            store->write();
        } catch (const StoreError&) {
            // Kept in last_write_error() and reported; the changes stay and
            // the write is tried again after a back-off.
        }
    }
}

void StoreService::schedule() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    wake_.notify_all();
}

void StoreService::writer_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::uint64_t seen = generation_;
        lock.unlock();
        const std::optional<Clock::time_point> due = earliest_due();
        lock.lock();
        // Any change since `seen` may have moved the due time: look again.
        const auto changed = [&] { return stopping_ || generation_ != seen; };
        if (!due) {
            wake_.wait(lock, changed);
            continue;
        }
        const auto wait = *due - options_.clock->now();
        if (wait > Clock::time_point::duration::zero()) {
            wake_.wait_for(lock, wait, changed);
            continue;
        }
        lock.unlock();
        write_due();
        lock.lock();
    }
}

std::vector<std::string> StoreService::on_exit() {
    {
        std::lock_guard lock(hook_->mutex);
        hook_->service = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        exiting_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    std::vector<std::string> not_saved;
    for (const auto& store : open_stores()) {
        try {
            store->save();
        } catch (const StoreError& e) {
            // The previous file stays whole; what is lost is told.
            const std::string what = e.what();
            const std::string_view held = Store::kHeldForProtection;
            not_saved.push_back(
                store->file().filename().string() + ": " +
                (what.starts_with(held) ? "not saved, the keyring never unlocked:" + what.substr(held.size()) : what));
        }
    }
    return not_saved;
}

}  // namespace kelvarin::store
