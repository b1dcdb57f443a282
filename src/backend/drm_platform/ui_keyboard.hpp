#pragma once
// Game mode's uinput keyboard "vanter-kb", on which the render loop types
// the on-screen keyboard's key names, one at a time, 20 ms per step, on the
// main thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "backend/evdev_input.hpp"

namespace vanter::backend::drm_platform {

class UiKeyboard {
public:
    // Builds "vanter-kb" as desktop mode does and writes its "[input]" line,
    // or writes the "[drm-platform] warning: no uinput keyboard" line and
    // yields nothing. The factory is for tests.
    static std::optional<UiKeyboard> build();
    static std::optional<UiKeyboard> build(const UinputDeviceFactory& factory);

    // Types one key name, blocking for its 20 ms steps; an unknown name or a
    // failed write is reported with its "[input]" line. A failed write
    // releases what the key had pressed before it is reported.
    void inject(std::string_view name);

private:
    explicit UiKeyboard(std::unique_ptr<UinputDevice> device);
    // One key at a time on the device. Only the render loop types, but the
    // device's writes stay whole keys whoever else may come to use it.
    std::unique_ptr<std::mutex> lock_;
    std::unique_ptr<UinputDevice> device_; // guarded by *lock_
};

} // namespace vanter::backend::drm_platform
