#include "app/services.hpp"

namespace kelvarin::app {

void StoreServicePlugin::initialize() {
    store::StoreOptions options;
    options.directory = directory_;
    options.codec = codec_;
    service_ = std::make_unique<store::StoreService>(std::move(options));
}

void StoreServicePlugin::on_exit() {
    if (service_) service_->on_exit();
}

}  // namespace kelvarin::app
