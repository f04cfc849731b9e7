#pragma once
// GLib's GError, owned: freed exactly once, however the caller leaves.
//
//   GErrorPtr error;
//   if (!g_file_set_contents(path, data, size, GErrorOut(error))) report(error_message(error));
#include <glib.h>

#include <memory>

namespace kelvarin::platform::linux_gtk {

struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A GLib call's GError** out-parameter that hands what it gets to a
// GErrorPtr at the end of the call's full expression.
class GErrorOut {
public:
    explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
    ~GErrorOut() {
        if (raw_ != nullptr) owner_.reset(raw_);
    }
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;

    operator GError**() { return &raw_; }

private:
    GErrorPtr& owner_;
    GError* raw_ = nullptr;
};

inline const char* error_message(const GErrorPtr& error) { return error ? error->message : "unknown error"; }

}  // namespace kelvarin::platform::linux_gtk
