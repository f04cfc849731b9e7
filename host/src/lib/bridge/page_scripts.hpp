#pragma once
#include <string_view>

namespace kelvarin::bridge {

// Runs in the page's own world, top frame of the app's origin only: defines
// window.__KELVARIN_HOST__ and turns its calls into DOM events for the relay.
std::string_view page_bridge_script();

// Runs in an isolated world in every frame: in the app's own top frame it
// relays bridge events to the native handler (which only this world can
// reach); in every frame it intercepts clicks on external links.
std::string_view isolated_relay_script();

}  // namespace kelvarin::bridge
