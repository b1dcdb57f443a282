#pragma once
// What the renderer and the layers under it (the display seams, EGL and
// OpenGL ES) speak in common: their errors, the rectangle of the landscape
// picture, the handle of a texture and a render node.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "compositor/handoff.hpp"

namespace vanter::backend {

// The error of every renderer operation that words its own failure.
class GpuError {
public:
    enum class Kind { Io, Egl, Gles, Gbm };

    static GpuError io(int errnum);         // "IO: <the OS error's text>"
    static GpuError egl(std::string text);  // "EGL: <text>"
    static GpuError gles(std::string text); // "GLES: <text>"
    static GpuError gbm(std::string text);  // "GBM: <text>"

    Kind kind() const { return kind_; }
    // The member's own text, without its prefix.
    const std::string& text() const { return text_; }
    // What people see: the prefix and the text.
    std::string display() const;

private:
    GpuError(Kind kind, std::string text)
        : kind_(kind)
        , text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <typename T = void> using GpuResult = std::expected<T, GpuError>;

// The OpenGL ES layer's own error, which import_ui_texture, import_layer
// and cleanup return unchanged; their callers word it.
struct RendererError {
    std::string text;
};
template <typename T = void> using RendererResult = std::expected<T, RendererError>;

// A rectangle of the landscape interface, in pixels.
using PixelRect = compositor::BufferRect;

// A texture of the renderer that made it. Shared: its GPU object is freed by
// a cleanup() after the last handle is gone. A texture is only ever drawn by
// the renderer that made it.
class Texture; // gles.hpp
using TextureHandle = std::shared_ptr<Texture>;

// A render node: its path and device number.
struct RenderNode {
    std::string path;
    dev_t device = 0;
};

} // namespace vanter::backend
