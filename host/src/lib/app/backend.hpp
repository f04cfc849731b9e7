#pragma once
// What a platform (GTK + WebKitGTK, or the Windows layer) provides to run().
#include <functional>
#include <memory>
#include <string>

#include "app/context.hpp"
#include "bridge/bridge.hpp"
#include "protection/secret_protector.hpp"

namespace kelvarin::app {

class Backend : public bridge::HostSide {
public:
    // Prepares the window system and the web view. Throws std::runtime_error
    // with the host's error (for example: no display, no web view runtime).
    virtual void build(const AppContext& context, bridge::Bridge& bridge) = 0;
    // Creates the window of the configuration and loads its page; called when
    // the loop is ready. Throws std::runtime_error.
    virtual void create_window() = 0;
    // Runs the loop on the calling thread until the last window is closed
    // (or quit() is called); returns the loop's exit status.
    virtual int run_event_loop(std::function<void()> on_ready) = 0;
    virtual void quit(int status) = 0;

    // The per-user secret protection of this platform; may be null.
    virtual std::shared_ptr<protection::SecretProtector> secret_protector() = 0;
    // The per-user application-data folder (not yet joined with the app's
    // identifier). Throws std::runtime_error when there is none.
    virtual std::string user_data_folder() const = 0;
};

}  // namespace kelvarin::app
