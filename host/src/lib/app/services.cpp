#include "app/services.hpp"

#include <cstdio>
#include <string>

namespace kelvarin::app {

void StoreServicePlugin::initialize() {
    store::StoreOptions options;
    options.directory = directory_;
    options.codec = codec_;
    // Seen by whoever started the app from a terminal or reads its journal:
    // the page tells the user; this is for finding out why.
    options.report = [](const std::string& line) { std::fprintf(stderr, "kelvarin: %s\n", line.c_str()); };
    service_ = std::make_unique<store::StoreService>(std::move(options));
}

void StoreServicePlugin::on_exit() {
    if (!service_) return;
    for (const std::string& line : service_->on_exit()) std::fprintf(stderr, "kelvarin: at exit, %s\n", line.c_str());
}

}  // namespace kelvarin::app
