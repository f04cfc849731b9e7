#include "store/store_service.hpp"

#include <system_error>

#include "store/store_file.hpp"

namespace kelvarin::store {

using nlohmann::json;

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

void Store::touch(const std::string& key) {
    changed_.insert(key);
    due_ = service_.options_.clock->now() + service_.options_.write_delay;
}

void Store::load_from_disk() {
    FileContent disk = read_store_file(file_);
    content_ = json::object();
    if (disk.state != FileState::object) return;
    RecordCodec* codec = service_.options_.codec.get();
    for (auto& item : disk.object.items()) {
        content_[item.key()] = codec ? codec->to_page(item.key(), item.value()) : item.value();
    }
}

void Store::reload() {
    std::lock_guard lock(mutex_);
    load_from_disk();
    changed_.clear();
    replaced_all_ = false;
    due_.reset();
}

void Store::save() { write(); }

void Store::write() {
    std::lock_guard write_lock(write_mutex_);

    // Take this process's changes; they go back if the write fails.
    json content;
    std::set<std::string> changed;
    bool replaced_all = false;
    {
        std::lock_guard lock(mutex_);
        content = content_;
        changed.swap(changed_);
        replaced_all = std::exchange(replaced_all_, false);
        due_.reset();
    }
    RecordCodec* codec = service_.options_.codec.get();

    try {
        create_private_directory(file_.parent_path());
        FileLock file_lock(file_);

        // Start from what is on disk now (another process may have written
        // since this one read it) and put this process's own changes on top.
        FileContent disk = read_store_file(file_);
        json merged = json::object();
        if (disk.state == FileState::object && !replaced_all) {
            for (auto& item : disk.object.items()) {
                merged[item.key()] = codec ? codec->to_page(item.key(), item.value()) : item.value();
            }
            for (const std::string& key : changed) {
                const auto it = content.find(key);
                if (it != content.end()) {
                    merged[key] = *it;
                } else {
                    merged.erase(key);
                }
            }
        } else {
            merged = content;
        }
        if (disk.state == FileState::unreadable) set_aside(file_);

        json on_disk = json::object();
        for (auto& item : merged.items()) {
            on_disk[item.key()] = codec ? codec->to_disk(item.key(), item.value()) : item.value();
        }
        replace_file_atomically(file_, serialise_store(on_disk));

        // Take in the other process's records, keeping changes made meanwhile.
        std::lock_guard lock(mutex_);
        if (!replaced_all_) {
            for (const std::string& key : changed_) {
                const auto it = content_.find(key);
                if (it != content_.end()) {
                    merged[key] = *it;
                } else {
                    merged.erase(key);
                }
            }
            content_ = std::move(merged);
        }
        last_error_.reset();
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        changed_.insert(changed.begin(), changed.end());
        replaced_all_ = replaced_all_ || replaced_all;
        last_error_ = e.what();
        throw StoreError(std::string("writing ") + file_.string() + " failed: " + e.what());
    }
}

StoreService::StoreService(StoreOptions options) : options_(std::move(options)) {
    if (options_.background_writer) writer_ = std::thread([this] { writer_loop(); });
}

StoreService::~StoreService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

std::shared_ptr<Store> StoreService::open(const std::string& name) {
    if (!is_valid_store_name(name)) throw StoreError("invalid store name: " + name);
    std::lock_guard lock(mutex_);
    if (const auto it = stores_.find(name); it != stores_.end()) return it->second;
    auto store = std::make_shared<Store>(*this, options_.directory / name);
    {
        std::lock_guard store_lock(store->mutex_);
        store->load_from_disk();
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
            // Kept in last_write_error(); the changes stay and the next change
            // schedules another write.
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

void StoreService::on_exit() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    for (const auto& store : open_stores()) {
        try {
            store->write();
        } catch (const StoreError&) {
            // Nothing more can be done at exit; the previous file stays whole.
        }
    }
}

}  // namespace kelvarin::store
