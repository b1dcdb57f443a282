#pragma once
// wl_data_device_manager version 3: selections between clients. The client
// that holds the keyboard focus is offered the current selection; reading
// an offer asks the selection's owner to write into the reader's pipe.
// Drag-and-drop is not offered: a drag's source is cancelled at once.

#include <memory>
#include <string>
#include <vector>

#include "compositor/server/object.hpp"
#include "compositor/server/seat.hpp"

namespace vanter::compositor::server {

class DataDeviceState;

class DataSource : public Object {
public:
    explicit DataSource(DataDeviceState& state)
        : state(&state) {}
    DataDeviceState* state;
    std::vector<std::string> mime_types;
    bool actions_set = false; // prepared for drag-and-drop
    bool used = false;        // given to set_selection or start_drag

protected:
    void destroyed() override;
};

class DataDevice : public Object {
public:
    explicit DataDevice(DataDeviceState& state)
        : state(&state) {}
    DataDeviceState* state;
};

class DataDeviceState {
public:
    explicit DataDeviceState(wl_display* display);
    static constexpr std::uint32_t version = 3;

    // Follows the keyboard's focus: its client is the one offered the
    // selection.
    void attach_keyboard(Keyboard& keyboard);

    void set_selection(const std::shared_ptr<DataSource>& source);
    std::shared_ptr<DataSource> selection() const { return alive(selection_); }
    void add_device(const std::shared_ptr<DataDevice>& device);
    void source_destroyed(DataSource& source);

private:
    wl_client* focused_client() const;
    void offer_to(wl_client* client);
    void send_selection(DataDevice& device);

    Keyboard* keyboard_ = nullptr;
    std::weak_ptr<DataSource> selection_;
    ObjectList<DataDevice> devices_;
    Global global_;
};

} // namespace vanter::compositor::server
