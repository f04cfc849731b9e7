#pragma once
// The host's services, initialised in registration order when the app is
// built and told when the app exits.
#include <filesystem>
#include <memory>
#include <vector>

#include "store/store_service.hpp"

namespace kelvarin::app {

class Service {
public:
    virtual ~Service() = default;
    virtual void initialize() = 0;  // throws on failure
    virtual void on_exit() = 0;
};

class StoreServicePlugin final : public Service {
public:
    // `directory` is the app's data directory; `codec` may be null.
    StoreServicePlugin(std::filesystem::path directory, std::shared_ptr<store::RecordCodec> codec)
        : directory_(std::move(directory)), codec_(std::move(codec)) {}
    void initialize() override;
    void on_exit() override;
    store::StoreService& service() { return *service_; }

private:
    std::filesystem::path directory_;
    std::shared_ptr<store::RecordCodec> codec_;
    std::unique_ptr<store::StoreService> service_;
};

// The URL opener with link interception; its work is done by the bridge and
// the interception script, so it only records that it is on.
class OpenerServicePlugin final : public Service {
public:
    explicit OpenerServicePlugin(bool intercept_links) : intercept_links_(intercept_links) {}
    void initialize() override {}
    void on_exit() override {}
    bool intercept_links() const { return intercept_links_; }

private:
    bool intercept_links_;
};

class ServiceRegistry {
public:
    void add(Service& service) { services_.push_back(&service); }
    void initialize_all() {
        for (Service* s : services_) s->initialize();
    }
    void notify_exit() {
        for (Service* s : services_) s->on_exit();
    }

private:
    std::vector<Service*> services_;
};

}  // namespace kelvarin::app
