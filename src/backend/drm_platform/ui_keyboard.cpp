/*
 * Types key names on a uinput keyboard from synchronous code: a name is mapped to a key, which is
 * then pressed and released with sleeps on the calling thread. Failures end in a log line rather
 * than an error value, so a caller gets no keyboard or simply carries on.
 */
#include "backend/drm_platform/ui_keyboard.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace vanter::backend::drm_platform {

// The mutex lives on the heap because a std::mutex cannot be moved, while build returns the
// keyboard by value.
UiKeyboard::UiKeyboard(std::unique_ptr<UinputDevice> device)
    : lock_(std::make_unique<std::mutex>())
    , device_(std::move(device)) {}

std::optional<UiKeyboard> UiKeyboard::build(const UinputDeviceFactory& factory) {
    auto device = factory(vanter_keyboard_setup());
    if (!device) {
        core::log("[drm-platform] warning: no uinput keyboard: {}", device.error().message());
        return std::nullopt;
    }
    core::log("[input] created uinput virtual keyboard (sync)");
    return UiKeyboard(std::move(*device));
}

std::optional<UiKeyboard> UiKeyboard::build() {
    return build(uinput_device_factory());
}

void UiKeyboard::inject(std::string_view name) {
    const auto mapping = map_key_name(name);
    if (!mapping) {
        core::log("[input] unknown key: {}", core::quoted(name));
        return;
    }
    std::lock_guard lock(*lock_);
    if (auto typed = emit_keystroke_blocking(*device_, mapping->code, mapping->shift); !typed) {
        core::log("[input] error pressing {}: {}", core::quoted(name), typed.error().message());
    }
}

} // namespace vanter::backend::drm_platform
