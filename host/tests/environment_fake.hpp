#pragma once
// Test helpers for code that reads and sets environment variables through
// kelvarin::graphics::Environment.
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "graphics/workaround.hpp"

namespace kelvarin::testing {

// An environment held in `vars`, which the test reads back afterwards.
inline graphics::Environment map_environment(std::map<std::string, std::string>& vars) {
    return graphics::Environment{
        [&vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        },
        [&vars](const char* name, const char* value) { vars[name] = value; },
    };
}

// GoogleTest parameter names from a table case's `name`.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    }
};

}  // namespace kelvarin::testing
