#include "app/services.hpp"

#include <cstdio>

namespace kelvarin::app {

void StoreServicePlugin::initialize() {
    store::StoreOptions options;
    options.directory = directory_;
    options.codec = codec_;
    service_ = std::make_unique<store::StoreService>(std::move(options));
}

void StoreServicePlugin::on_exit() {
    if (!service_) return;
    for (const std::string& line : service_->on_exit()) std::fprintf(stderr, "kelvarin: at exit, %s\n", line.c_str());
}

}  // namespace kelvarin::app
