#pragma once
// wl_output version 4: one screen with its geometry, modes, name and
// description. Surfaces shown on it get wl_surface.enter for each wl_output
// object their client has bound.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor/server/object.hpp"
#include "compositor/server/surface.hpp"

namespace vanter::compositor::server {

struct OutputMode {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t refresh_mhz = 0;
    friend bool operator==(const OutputMode&, const OutputMode&) = default;
};

struct PhysicalProperties {
    Point size_mm;
    std::int32_t subpixel = 0; // wl_output.subpixel
    std::string make;
    std::string model;
};

class Output {
public:
    Output(std::string name, std::string description, PhysicalProperties physical);

    static constexpr std::uint32_t version = 4;

    void add_mode(const OutputMode& mode);
    void set_preferred(const OutputMode& mode) { preferred_ = mode; }
    void set_current(const OutputMode& mode) { current_ = mode; }
    // Offers the global; clients see the output from then on.
    bool create_global(wl_display* display);

    // Sends the surface wl_surface.enter for each wl_output its client has
    // bound.
    void enter(Surface& surface);

    const std::string& name() const { return name_; }

private:
    void bind(wl_client* client, std::uint32_t version, std::uint32_t id);

    std::string name_;
    std::string description_;
    PhysicalProperties physical_;
    std::vector<OutputMode> modes_;
    std::optional<OutputMode> preferred_;
    std::optional<OutputMode> current_;
    ObjectList<Object> resources_;
    std::unique_ptr<Global> global_;
};

} // namespace vanter::compositor::server
