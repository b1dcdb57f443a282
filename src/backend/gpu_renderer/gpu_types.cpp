/*
 * Pairs each failure with its kind and bare text, and adds the kind's prefix only when display()
 * is called.
 */
#include "backend/gpu_renderer/gpu_types.hpp"

#include "core/error.hpp"

namespace vanter::backend {

GpuError GpuError::io(int errnum) {
    return GpuError(Kind::Io, core::os_error_text(errnum));
}
GpuError GpuError::egl(std::string text) {
    return GpuError(Kind::Egl, std::move(text));
}
GpuError GpuError::gles(std::string text) {
    return GpuError(Kind::Gles, std::move(text));
}
GpuError GpuError::gbm(std::string text) {
    return GpuError(Kind::Gbm, std::move(text));
}

std::string GpuError::display() const {
    switch (kind_) {
    case Kind::Io:
        return "IO: " + text_;
    case Kind::Egl:
        return "EGL: " + text_;
    case Kind::Gles:
        return "GLES: " + text_;
    case Kind::Gbm:
        return "GBM: " + text_;
    }
    // Reached only if kind_ holds a value outside the enumerators; the bare text then goes out
    // without a prefix.
    return text_;
}

} // namespace vanter::backend
