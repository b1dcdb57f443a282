// The lease path without the program's own code: the guest lease server
// leases the lower screen's connector and CRTC; a plain client receives the
// descriptor, sees exactly those objects, and shows a picture with them,
// which the host finds on the lower screen and not on the upper one. A
// client that asks while the old lessee still exists gets its lease once the
// old one is gone, as a program re-executed after a GPU reset does.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "display.hpp"
#include "fd_passing.hpp"
#include "process.hpp"

namespace vanter::vm {
namespace {

// Both ends share this path: start() passes it to the server and receive_lease() connects to it.
// The server unlinks a leftover socket before it binds, so one test after another can use the same
// name.
constexpr const char* kSocket = "/tmp/vm-lease.sock";

struct Received {
    core::UniqueFd lease;
    int descriptors = 0; // how many the message carried
    // Read on the client's side of the connection, so it names the user who called listen(), not
    // the client.
    ucred peer{};
};

// Connects, sends nothing, and takes the one message: a data byte and the
// lease as SCM_RIGHTS.
core::Result<Received> receive_lease(const std::string& path) {
    Received r;
    core::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of the array, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (!sock || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return core::fail("connect to {}: {}", path, core::os_error_text(errno));
    }
    socklen_t len = sizeof r.peer;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &r.peer, &len) != 0) {
        return core::fail("SO_PEERCRED: {}", core::os_error_text(errno));
    }
    auto got = test::receive_fds(sock.get(), 4);
    const ssize_t n = got.bytes;
    if (n < 0) {
        return core::fail("recvmsg: {}", core::os_error_text(errno));
    }
    // End of stream: the server's serve() returned without sending, for instance because the
    // objects were still held when its retry time ran out.
    if (n == 0) {
        return core::fail("the server closed the connection without a lease");
    }
    if (got.fds.empty()) {
        return core::fail("the message holds no SCM_RIGHTS");
    }
    r.descriptors = static_cast<int>(got.fds.size());
    // Starts at 1 because index 0 is the lease kept below. With three descriptors, 1 and 2 are
    // closed here and only the count still tells of them.
    for (int i = 1; i < r.descriptors; ++i) {
        ::close(got.fds[i]);
    }
    // Ownership is taken before the byte count is checked, so the failure return below closes the
    // lease along with r.
    r.lease.reset(got.fds[0]);
    if (n != 1) {
        return core::fail("{} data bytes with the lease, not one", n);
    }
    return r;
}

// What the lessee sees of the card: its connectors and CRTCs.
void expect_lessee_view(int fd) {
    drmModeRes* res = drmModeGetResources(fd);
    // A fatal failure in here leaves only this helper; the calling test carries on.
    ASSERT_NE(res, nullptr) << "GETRESOURCES on the lease: " << core::os_error_text(errno);
    EXPECT_EQ(res->count_connectors, 1);
    EXPECT_EQ(res->count_crtcs, 1);
    drmModeFreeResources(res);
    auto out = find_output(fd);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->mode.hdisplay, 1080);
    EXPECT_EQ(out->mode.vdisplay, 1620);
}

std::vector<std::uint32_t> as_vector(const Quadrants& q) {
    return {q.begin(), q.end()};
}

// gtest builds a new fixture for each test, so server_ is null until start() succeeds and its
// process object goes away with the fixture.
class Lease : public testing::Test {
protected:
    // ASSERT_TRUE returns from start() alone. Tests therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, without which they would go on to dereference a null server_.
    void start(std::optional<uid_t> as_uid = {}) {
        auto server = start_lease_server(kSocket, as_uid);
        ASSERT_TRUE(server) << server.error().message();
        server_ = std::move(*server);
    }
    std::unique_ptr<GuestProcess> server_;
};

TEST_F(Lease, LesseeShowsItsPictureOnTheLowerScreenOnly) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto received = receive_lease(kSocket);
    ASSERT_TRUE(received) << received.error().message() << "\n" << server_->transcript();
    EXPECT_EQ(received->descriptors, 1);
    // Borrowed: received keeps ownership and has to outlive each use of this number.
    const int lease = received->lease.get();
    // Close-on-exec belongs to a descriptor, not to the open file behind it, so the server's
    // O_CLOEXEC does not travel with SCM_RIGHTS; the receiving side has to set it again.
    EXPECT_EQ(::fcntl(lease, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    drmVersion* version = drmGetVersion(lease);
    ASSERT_NE(version, nullptr) << "DRM_IOCTL_VERSION on the lease: " << core::os_error_text(errno);
    EXPECT_STREQ(version->name, "virtio_gpu");
    drmFreeVersion(version);
    expect_lessee_view(lease);
    // The server writes this line after its send returns, so the client may hold the lease before
    // the line exists; hence a wait rather than a single look.
    ASSERT_TRUE(server_->wait_for_line("[lease-server] lease granted: lessee", 10s));

    // The upper screen shows a picture of its own, from its own card.
    const Quadrants upper_colours = {0xffff00, 0x00ffff, 0xff00ff, 0x808080};
    auto upper_card = find_card(Screen::Upper);
    ASSERT_TRUE(upper_card) << upper_card.error().message();
    core::UniqueFd upper(::open(upper_card->c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(upper) << *upper_card << ": " << core::os_error_text(errno);
    auto upper_out = find_output(upper.get());
    ASSERT_TRUE(upper_out) << upper_out.error().message();
    const Size up = screen_size(Screen::Upper);
    auto upper_buffer = DumbBuffer::create(upper.get(), up.width, up.height);
    ASSERT_TRUE(upper_buffer) << upper_buffer.error().message();
    upper_buffer->fill(
        [&](int x, int y) { return quadrant_colour(x, y, up.width, up.height, upper_colours); });
    auto upper_shown = show_framebuffer(upper.get(), *upper_out, upper_buffer->framebuffer());
    ASSERT_TRUE(upper_shown) << upper_shown.error().message();

    auto out = find_output(lease);
    ASSERT_TRUE(out);
    const Size low = screen_size(Screen::Lower);
    auto buffer = DumbBuffer::create(lease, low.width, low.height);
    ASSERT_TRUE(buffer) << buffer.error().message();
    buffer->fill([&](int x, int y) { return quadrant_colour(x, y, low.width, low.height); });
    auto shown = show_framebuffer(lease, *out, buffer->framebuffer());
    ASSERT_TRUE(shown) << shown.error().message();

    auto lower_seen = screen_pixels(Screen::Lower, quadrant_centres(low.width, low.height));
    ASSERT_TRUE(lower_seen) << lower_seen.error().message();
    EXPECT_EQ(*lower_seen, as_vector(kQuadrants)) << "the lower screen";
    // Read with both pictures up: had the lease drawn on the upper screen as well, the lower
    // picture's colours would turn up here.
    auto upper_seen = screen_pixels(Screen::Upper, quadrant_centres(up.width, up.height));
    ASSERT_TRUE(upper_seen) << upper_seen.error().message();
    EXPECT_EQ(*upper_seen, as_vector(upper_colours)) << "the upper screen";
    // Colour mismatches above are EXPECT failures, so the images are still saved when the
    // comparison fails.
    for (auto [screen, name] :
         {std::pair{Screen::Lower, "lease-lower"}, {Screen::Upper, "lease-upper"}}) {
        auto saved = save_screen(screen, name);
        ASSERT_TRUE(saved) << saved.error().message();
        core::out("[lease] the {} screen is in {}", screen_id(screen), *saved);
    }
}

TEST_F(Lease, SecondClientGetsALeaseOnceTheFirstIsGone) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto first = receive_lease(kSocket);
    ASSERT_TRUE(first) << first.error().message() << "\n" << server_->transcript();
    // The index of this line is kept so that later searches can begin after it.
    auto granted = server_->wait_for_line("[lease-server] lease granted: lessee", 10s);
    ASSERT_TRUE(granted) << granted.error().message();

    // Asked while the first lessee still holds the objects, the server waits
    // for them instead of refusing at once.
    auto second = std::async(std::launch::async, [] { return receive_lease(kSocket); });
    auto refused = server_->wait_for_line("[lease-server] lease refused:", 20s, granted->index + 1);
    ASSERT_TRUE(refused) << refused.error().message();
    // Two server messages begin with "lease refused:". Only the one for EBUSY before the deadline
    // mentions retrying; the final refusal does not.
    EXPECT_NE(refused->text.find("retrying"), std::string::npos) << refused->text;
    // A zero wait only polls. If this fails, the destructor of second still blocks until its
    // thread ends, which the server brings about by sending a lease or closing the connection.
    ASSERT_EQ(second.wait_for(0s), std::future_status::timeout) << "a lease while the first lives";
    // The server closed its own copy after sending, so this closes the last descriptor. The kernel
    // then ends the lessee and frees the connector and CRTC, and the server, which tries every 100
    // ms, succeeds on a later attempt.
    first->lease.reset();

    // Checked before get(), which would otherwise block without a limit.
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << server_->transcript();
    auto lease = second.get();
    ASSERT_TRUE(lease) << lease.error().message() << "\n" << server_->transcript();
    expect_lessee_view(lease->lease.get());
    // Searching from past the refusal keeps the first client's grant line from matching.
    auto regranted =
        server_->wait_for_line("[lease-server] lease granted: lessee", 10s, refused->index + 1);
    EXPECT_TRUE(regranted) << regranted.error().message();

    auto out = find_output(lease->lease.get());
    ASSERT_TRUE(out);
    // Left unfilled: this test asks only whether the new lease can put a framebuffer on the
    // screen, not what it shows.
    auto buffer = DumbBuffer::create(lease->lease.get(), 1080, 1620);
    ASSERT_TRUE(buffer) << buffer.error().message();
    auto shown = show_framebuffer(lease->lease.get(), *out, buffer->framebuffer());
    EXPECT_TRUE(shown) << shown.error().message();
}

TEST_F(Lease, AnswersAsAnotherUser) {
    // The server opens the card and finds its output before it switches to this uid, then creates
    // the socket as that user.
    ASSERT_NO_FATAL_FAILURE(start(65534));
    auto received = receive_lease(kSocket);
    ASSERT_TRUE(received) << received.error().message() << "\n" << server_->transcript();
    EXPECT_EQ(received->peer.uid, 65534u);
    expect_lessee_view(received->lease.get());
}

} // namespace
} // namespace vanter::vm
