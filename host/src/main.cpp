// Process entry: the graphics work-around, then the start-up routine.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/run.hpp"
#include "graphics/font_matching.hpp"
#include "graphics/software_rendering.hpp"
#include "graphics/workaround.hpp"

#if defined(_WIN32)
#include "platform/windows/windows_backend.hpp"
#else
#include "platform/linux/font_facts.hpp"
#include "platform/linux/gtk_backend.hpp"
#endif

int main(int argc, char** argv) {
    // Before any other thread exists, so nothing reads the environment while
    // it changes.
    kelvarin::graphics::apply_graphics_workaround(kelvarin::graphics::process_environment(),
                                                  kelvarin::graphics::file_system_reader());
#if !defined(_WIN32)
    // A file-size limit reached while writing the key file fails that write
    // (the store keeps the keys and tries again) instead of ending the app.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> host_only_variables =
        kelvarin::graphics::apply_software_rendering_defaults(kelvarin::graphics::process_environment());
    {
        namespace linux_gtk = kelvarin::platform::linux_gtk;
        kelvarin::graphics::FontOverride fonts = kelvarin::graphics::apply_font_matching_override(
            kelvarin::graphics::process_environment(), linux_gtk::probe_font_facts, KELVARIN_FONTCONFIG_SYSTEM_FILE,
            linux_gtk::font_config_path(), linux_gtk::write_file_atomically);
        if (fonts.error) std::fprintf(stderr, "kelvarin: %s; fonts are matched as usual\n", fonts.error->c_str());
        host_only_variables.insert(host_only_variables.end(), fonts.set.begin(), fonts.set.end());
    }
#endif

    bool automation = false;
#ifdef KELVARIN_AUTOMATION
    // Test builds only: WebKitWebDriver starts the host with --automation.
    for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";
#else
    // The release build reads no arguments at all.
    (void)argc;
    (void)argv;
#endif

#if defined(_WIN32)
    kelvarin::platform::windows::WindowsBackend backend(automation);
#else
    kelvarin::platform::linux_gtk::GtkBackend backend(automation, std::move(host_only_variables));
#endif
    return kelvarin::app::run(backend);
}
