/*
 * Builds a small fontconfig file that answers the absent family names, and points the process
 * environment at it. The text is made purely from the probed facts and the system configuration's
 * path. Environment, probe and file writer are passed in by the caller, and the variable is set
 * only as the last step, once the file is written.
 */
#include "graphics/font_matching.hpp"

namespace kelvarin::graphics {
namespace {

// Reads the input once, byte by byte, so the ampersands it adds are not escaped again and UTF-8
// sequences pass through unchanged.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> font_matching_config(const FontFacts& facts, const std::string& system_config) {
    if (!facts.absent_families_missing) return std::nullopt;
    std::string rules_before;
    std::string rules_after;
    for (const char* family : kAbsentFamilies) {
        const std::string name = xml_escaped(family);
        // The facts are the same for the whole loop, so one of the two rule strings stays empty.
        // With qual "first", a rule applies only where the absent name leads the requested
        // families.
        if (facts.system_ui_accepted) {
            // Ahead of the system's rules, so they expand it as they expand
            // system-ui itself.
            rules_before +=
                "  <match target=\"pattern\">\n"
                "    <test name=\"family\" qual=\"first\"><string>" +
                name +
                "</string></test>\n"
                "    <edit name=\"family\" mode=\"assign\" binding=\"same\"><string>" +
                std::string(kSystemUiFamily) +
                "</string></edit>\n"
                "  </match>\n";
        } else {
            // The match for an absent name is the sans-serif default already;
            // naming it after the request makes WebKit keep it.
            rules_after
                .append(
                    "  <match target=\"font\">\n"
                    "    <test target=\"pattern\" name=\"family\" qual=\"first\"><string>")
                .append(name)
                .append(
                    "</string></test>\n"
                    "    <edit name=\"family\" mode=\"prepend_first\" binding=\"strong\"><string>")
                .append(name)
                .append(
                    "</string></edit>\n"
                    "  </match>\n");
        }
    }
    // Fontconfig applies rules in file order, so the place of the include decides which rules the
    // system's own ones get to see.
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
           "<!-- Written by the Kelvarin desktop host for its own processes at each start. -->\n"
           "<fontconfig>\n" +
           rules_before + "  <include ignore_missing=\"no\">" + xml_escaped(system_config) + "</include>\n" +
           rules_after + "</fontconfig>\n";
}

FontOverride apply_font_matching_override(const Environment& env, const std::function<FontFacts()>& probe,
                                          const std::string& system_config, const std::string& path,
                                          const FileWriter& write_file) {
    // Returned as it is, with no variable and no error, when the user has chosen a configuration
    // or none is needed.
    FontOverride result;
    // The user's choice of configuration is theirs; ours would replace it.
    if (env.get(kFontconfigFileVariable) || env.get(kFontconfigPathVariable)) return result;
    const std::optional<std::string> config = font_matching_config(probe(), system_config);
    if (!config) return result;
    // A value from write_file is the error text, so success is the empty case. Setting the
    // variable earlier could name a file that was never written.
    if (std::optional<std::string> error = write_file(path, *config)) {
        result.error = std::move(error);
        return result;
    }
    env.set(kFontconfigFileVariable, path.c_str());
    result.set.emplace_back(kFontconfigFileVariable);
    return result;
}

}  // namespace kelvarin::graphics
