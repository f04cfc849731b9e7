#include "app/run.hpp"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/services.hpp"
#include "app/worker_thread.hpp"
#include "bridge/bridge.hpp"
#include "bridge/worker_pool.hpp"
#include "protection/key_record_protection.hpp"

namespace kelvarin::app {
namespace {

int fatal(const std::string& message) {
    std::cerr << message << std::endl;
    return kExitFatal;
}

}  // namespace

int run(Backend& backend) {
    // Steps 1-3: the host and its services, store first, then the opener.
    const Identity identity;
    std::filesystem::path data_directory;
    try {
        // The folder is UTF-8; a plain std::string would be read in the
        // Windows ANSI code page and garble a user name outside it.
        const std::string folder = backend.user_data_folder();
        data_directory = std::filesystem::path(std::u8string(folder.begin(), folder.end())) / identity.identifier;
    } catch (const std::exception& e) {
        return fatal(std::string("error while running application: ") + e.what());
    }
    auto codec = std::make_shared<protection::KeyRecordProtection>(backend.secret_protector());
    StoreServicePlugin store(data_directory, codec);
    OpenerServicePlugin opener(true);
    ServiceRegistry services;
    services.add(store);
    services.add(opener);

    // Step 4: the context, built on its own worker with an 8 MiB stack.
    std::optional<AppContext> context;
    try {
        run_on_worker(std::size_t{8} * 1024 * 1024, "build-context", [&] { context = build_app_context(); });
    } catch (const ThreadCreateError& e) {
        return fatal(std::string("unable to create thread with 8MiB stack: ") + e.what());
    } catch (const std::exception& e) {
        return fatal(std::string("failed to build the generated application context: ") + e.what());
    }

    // Step 5: services in order, then the window system and the web view.
    bridge::WorkerPool workers;
    try {
        services.initialize_all();
    } catch (const std::exception& e) {
        return fatal(std::string("error while running application: ") + e.what());
    }
    const Identity& facts = context->identity;
    bridge::Bridge bridge({facts.product_name, facts.version, facts.identifier}, context->permissions, store.service(),
                          backend, workers);
    try {
        backend.build(*context, bridge);
    } catch (const std::exception& e) {
        return fatal(std::string("error while running application: ") + e.what());
    }

    // Steps 6-7: the loop; the window when it is ready.
    bool setup_failed = false;
    const int status = backend.run_event_loop([&] {
        try {
            backend.create_window();
        } catch (const std::exception& e) {
            fatal(std::string("Failed to setup app: ") + e.what());
            setup_failed = true;
            backend.quit(kExitFatal);
            return;
        }
        // Only now: the engine's and the window's classes are initialised, so
        // the key's own thread registers its types alone.
        store.service().start_key_lookup();
    });
    if (setup_failed) return kExitFatal;

    // Calls already queued finish before the last write.
    workers.stop();
    services.notify_exit();
    return status;
}

}  // namespace kelvarin::app
