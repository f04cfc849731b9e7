#include "app/context.hpp"

#include "bridge/page_scripts.hpp"

namespace kelvarin::app {

AppContext build_app_context() {
    AppContext context;
    context.assets = content::embedded_assets();
    context.icon = application_icon();
    // The bridge only on the app's own page; the relay to the native side and
    // the link interception in an isolated world the page cannot reach.
    context.scripts.push_back(
        PageScript{std::string(bridge::page_bridge_script()), true, "", {std::string(kContentOrigin) + "/*"}});
    context.scripts.push_back(PageScript{std::string(bridge::isolated_relay_script()), false, kBridgeWorld, {}});
    return context;
}

}  // namespace kelvarin::app
