// The lease receiver against real servers on real Unix sockets, and the
// driver probe.
//
// Two rows of the receiver's table cannot come from a Linux socket as the
// receiver opens it: credentials arrive only on a socket with SO_PASSCRED,
// and SCM_RIGHTS never carries a negative number. The test binary
// interposes connect() and recvmsg() to produce those, and drmIoctl() to
// play a driver on a descriptor this machine has none for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <drm.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/gpu_renderer/drm_lease.hpp"
#include "core/unique_fd.hpp"
#include "descriptors.hpp"
#include "fd_passing.hpp"
#include "temp_dir.hpp"

namespace {

// Test switches for the interposed calls below.
bool pass_credentials = false; // connect(): SO_PASSCRED on the socket first
// Zero leaves the received descriptor alone. A negative value stands in for one, which the kernel
// itself never delivers.
int replace_fd_with = 0;       // recvmsg(): the first descriptor becomes this (when < 0)
// Plays a driver for one descriptor and one request only. The default fd of -1 matches no open
// descriptor, so everything then goes to the kernel.
struct FakeDriver {
    int fd = -1; // the descriptor drmIoctl plays a driver on
    std::string name;
    int read_error = 0;           // errno of the second call
    std::size_t reported_len = 0; // what the second call reports, when set
} fake_driver;

// RTLD_NEXT finds the definition that comes after this binary in the search order, which is the C
// library's. Calling the function by its plain name would land in the interposer again and
// recurse.
template <typename F> F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
    static auto next = real<int (*)(int, const sockaddr*, socklen_t)>("connect");
    // The option goes on before the connection exists, so it is in force no matter how soon the
    // server sends its message.
    if (pass_credentials) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    return next(fd, addr, len);
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    static auto next = real<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    ssize_t n = next(fd, msg, flags);
    // The size check also guarantees that CMSG_FIRSTHDR is not null. End of stream, an error or a
    // message without control data passes through untouched.
    if (n > 0 && replace_fd_with < 0 && msg->msg_controllen >= sizeof(cmsghdr)) {
        cmsghdr* c = CMSG_FIRSTHDR(msg);
        int got;
        // The kernel has already installed this descriptor in the process. It has to be closed
        // before its number is overwritten, or nobody would know it any more and it would leak.
        std::memcpy(&got, CMSG_DATA(c), sizeof got);
        ::close(got);
        std::memcpy(CMSG_DATA(c), &replace_fd_with, sizeof replace_fd_with);
    }
    return n;
}

// libdrm's drmIoctl, which this definition replaces for the whole binary:
// the kernel's ioctl, repeated when interrupted.
extern "C" int drmIoctl(int fd, unsigned long request, void* arg) {
    // Only the version request on the faked descriptor is answered here. A memfd in any other test
    // gets the kernel's own answer.
    if (fd != fake_driver.fd || request != DRM_IOCTL_VERSION) {
        int ret;
        do {
            ret = ::ioctl(fd, request, arg);
        } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
        return ret;
    }
    auto* v = static_cast<drm_version*>(arg);
    // The version request is made twice: first without buffers to learn the lengths, then with a
    // name buffer to fetch the text. A non-null name therefore marks the second call, the only one
    // that read_error can fail.
    if (v->name) {
        if (fake_driver.read_error) {
            errno = fake_driver.read_error;
            return -1;
        }
        // The copy is bounded by the caller's buffer, whatever length is reported afterwards.
        std::memcpy(v->name, fake_driver.name.data(),
                    std::min(v->name_len, fake_driver.name.size()));
        // Returning here keeps the false length from being overwritten below. With "amdgpu" and
        // 64, six bytes are copied but name_len says 64, so the caller has to clamp to its own
        // buffer.
        if (fake_driver.reported_len) {
            v->name_len = fake_driver.reported_len;
            return 0;
        }
    }
    v->name_len = fake_driver.name.size();
    // Date and description get a length but no text is ever written for them.
    v->date_len = 8;
    v->desc_len = 12;
    return 0;
}

namespace vanter::backend {
namespace {

using ::testing::HasSubstr;

core::UniqueFd memfd() {
    return core::UniqueFd(::memfd_create("lease-test", MFD_CLOEXEC));
}

// A descriptor passed over a socket arrives under a new number but refers to the same file, so the
// inode is what tells the memfds apart.
int inode_of(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return int(st.st_ino);
}

// A lease server on a real socket that serves one connection.
class Server {
public:
    using Serve = std::function<void(int client)>;
    // Binding and listening finish before the constructor returns, so a client may connect at
    // once. The path must not exist yet, since bind fails on a leftover socket file; tests that
    // reuse the path unlink it first.
    Server(const std::string& path, Serve serve, bool accept = true) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        if (accept) {
            thread_ = std::thread([this, serve] {
                // This blocks until a client connects. A test that never connects would hang in
                // the destructor's join.
                core::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client) {
                    serve(client.get());
                }
            });
        } else {
            // Closing the listener resets the connection it never accepted.
            thread_ = std::thread([this] {
                // The pause lets the client connect into the backlog and start waiting for data.
                // Closing sooner could turn the expected reset into a refused connection.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                listener_.reset();
            });
        }
    }
    // Waiting for the thread means the server's side of the connection is closed when the scope
    // ends, so descriptor counts taken afterwards are stable. It also keeps listener_ alive while
    // the thread uses it.
    ~Server() { thread_.join(); }

private:
    core::UniqueFd listener_;
    std::thread thread_;
};

// One data byte and, when given, the descriptors as SCM_RIGHTS.
void send_fds(int socket, const std::vector<int>& fds) {
    ASSERT_EQ(test::send_fds(socket, fds), 1) << std::strerror(errno);
}

class LeaseReceiver : public ::testing::Test {
protected:
    // This runs even when an assertion ended the test early, so no switch leaks into the next
    // test.
    void TearDown() override {
        pass_credentials = false;
        replace_fd_with = 0;
        fake_driver = {};
    }

    std::string path() const { return dir.path("lease.sock"); }

    // Returns the error text, or an empty string when the call unexpectedly succeeded, so the
    // caller's comparison fails as well.
    std::string failure(const std::string& socket_path) {
        auto fd = receive_lease_fd(socket_path);
        EXPECT_FALSE(fd);
        return fd ? std::string() : fd.error().message();
    }

    test::TempDir dir{"vanter-lease"};
};

TEST_F(LeaseReceiver, ReceivesTheDescriptorCloseOnExecAndClosesTheRest) {
    core::UniqueFd lease = memfd();
    core::UniqueFd extra1 = memfd();
    core::UniqueFd extra2 = memfd();
    const int lease_inode = inode_of(lease.get());
    std::vector<int> sent = {lease.get(), extra1.get(), extra2.get()};
    // Counted with the three memfds already open, so they cancel out in the comparison at the end.
    const int before = test::open_descriptors();
    core::Result<core::UniqueFd> got;
    {
        // The inner scope joins the server before the count is taken; got is declared outside it
        // so that the received descriptor survives.
        Server server(path(), [&](int c) { send_fds(c, sent); });
        got = receive_lease_fd(path());
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(inode_of(got->get()), lease_inode) << "the first descriptor is the lease";
    EXPECT_EQ(::fcntl(got->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(test::open_descriptors(), before + 1)
        << "only the lease is left: the other two and the socket are closed";
}

TEST_F(LeaseReceiver, EveryFailureHasItsText) {
    core::UniqueFd lease = memfd();
    struct Case {
        const char* name;
        Server::Serve serve;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"closed", [](int) {}, "connection closed before receiving fd"},
        {"no descriptor", [](int c) { send_fds(c, {}); }, "no control message in response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path().c_str());
        Server server(path(), c.serve);
        EXPECT_EQ(failure(path()), c.text);
    }

    ::unlink(path().c_str());
    {
        // The null serve function is never called, because this mode does not accept.
        Server never_accepts(path(), nullptr, false);
        EXPECT_EQ(failure(path()), "recvmsg: Connection reset by peer (os error 104)");
    }

    // Credentials ahead of the rights: the receiver looks at the first
    // control message only, and closes the descriptor behind it.
    ::unlink(path().c_str());
    {
        pass_credentials = true;
        const int before = test::open_descriptors();
        {
            Server server(path(), [&](int c) { send_fds(c, {lease.get()}); });
            // Level 1 is SOL_SOCKET and type 2 is SCM_CREDENTIALS, which the kernel places ahead
            // of SCM_RIGHTS.
            EXPECT_EQ(failure(path()), "unexpected cmsg type 1/2");
        }
        pass_credentials = false;
        EXPECT_EQ(test::open_descriptors(), before) << "the descriptor behind it is closed";
    }

    ::unlink(path().c_str());
    {
        replace_fd_with = -7;
        Server server(path(), [&](int c) { send_fds(c, {lease.get()}); });
        EXPECT_EQ(failure(path()), "received invalid fd: -7");
    }
}

TEST_F(LeaseReceiver, ConnectFailuresNameThePathAndCarryTheCause) {
    const std::string missing = dir.path("missing.sock");
    auto fd = receive_lease_fd(missing);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(),
              "connect to '" + missing + "': No such file or directory (os error 2)");
    // The chain holds the full message and then the system error alone, so the cause can be read
    // without parsing the path.
    ASSERT_EQ(fd.error().chain().size(), 2u);
    EXPECT_EQ(fd.error().chain()[1], "No such file or directory (os error 2)");

    // A socket file nobody listens on, and a loop of links: each says so.
    const std::string stale = dir.path("stale.sock");
    {
        // Bound but never listened on, then closed: the socket file stays behind, and connecting
        // to it is refused.
        core::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(failure(stale), "connect to '" + stale + "': Connection refused (os error 111)");
    const std::string loop = dir.path("loop.sock");
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    EXPECT_EQ(failure(loop),
              "connect to '" + loop + "': Too many levels of symbolic links (os error 40)");

    // At 125 characters this exceeds the 108 bytes of sun_path on Linux.
    const std::string too_long = "/tmp/" + std::string(120, 'x');
    auto longer = receive_lease_fd(too_long);
    ASSERT_FALSE(longer);
    EXPECT_THAT(longer.error().message(), HasSubstr("connect to '" + too_long + "': "));
    EXPECT_THAT(longer.error().message(), HasSubstr("longer than"));

    // The explicit length of 8 keeps the NUL and the b after it; without it the string would end
    // at "/tmp/a".
    const std::string with_nul("/tmp/a\0b", 8);
    auto nul = receive_lease_fd(with_nul);
    ASSERT_FALSE(nul);
    EXPECT_THAT(nul.error().message(), HasSubstr("NUL"));
}

TEST_F(LeaseReceiver, TheExchangeGivesUpOnceItsTimeIsUp) {
    using namespace std::chrono;
    const seconds limit{1};
    auto timed = [&](const std::string& socket_path) {
        const auto start = steady_clock::now();
        auto fd = receive_lease_fd(socket_path, limit);
        const auto took = steady_clock::now() - start;
        EXPECT_FALSE(fd);
        // The lower bound shows that the receiver really waited instead of failing at once. The
        // upper one is generous so that a loaded machine does not fail the test.
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + seconds(10));
        return fd ? std::string() : fd.error().message();
    };
    // A server that accepts and never sends: it holds the connection until
    // the receiver lets go.
    {
        Server silent(path(), [](int c) {
            char byte;
            // The read returns 0 once the receiver closes its end, which lets the server thread
            // finish and be joined.
            while (::read(c, &byte, 1) > 0) {
            }
        });
        EXPECT_EQ(timed(path()), "no lease within 1 s");
    }
    // A server that never accepts, with its backlog full: the connect
    // itself waits.
    ::unlink(path().c_str());
    core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<core::UniqueFd> queued;
    for (;;) {
        // Non-blocking, so that a full backlog shows up as EAGAIN. A blocking connect would hang
        // this loop.
        core::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        // Held until the end of the test, so these connections stay pending while the receiver is
        // timed.
        queued.push_back(std::move(c));
    }
    EXPECT_EQ(timed(path()), "no lease within 1 s");
}

TEST_F(LeaseReceiver, AServerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as nobody";
    }
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ::chmod(dir.root().c_str(), 0777);
    // Nothing is ever written to this pipe. The child closes its write end after listen(), and the
    // parent's read sees end of file.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    core::UniqueFd lease = memfd();
    pid_t child = ::fork();
    if (child == 0) {
        // The socket's credentials are the listener's at listen() time.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
        // The group has to change before the user, because the process may no longer change groups
        // once it has given up root. Both come before listen(), so the socket carries the uid of
        // nobody.
        if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0 ||
            ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(s, 1) != 0) {
            ::_exit(2);
        }
        ::close(ready[0]);
        ::close(ready[1]);
        int c = ::accept(s, nullptr, nullptr);
        const int fd = lease.get();
        test::send_fds(c, {&fd, 1});
        ::_exit(0);
    }
    ::close(ready[1]);
    char dummy;
    // Zero is end of file, which comes only when every write end is closed; that is why the parent
    // closed its own copy first.
    ASSERT_EQ(::read(ready[0], &dummy, 1), 0) << "the server is listening";
    ::close(ready[0]);
    EXPECT_EQ(failure(path()), "lease socket peer uid " + std::to_string(nobody->pw_uid) +
                                   " is neither ours nor root");
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 2 means the child failed in its setup, before it could serve.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
}

TEST(DrmProbe, ADescriptorThatIsNoDrmDeviceFailsTheProbe) {
    // The faked descriptor is unset here, so the request reaches the kernel, which answers ENOTTY
    // for a memfd.
    core::UniqueFd fd(::memfd_create("not-drm", MFD_CLOEXEC));
    auto name = verify_drm_fd(fd.get());
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(),
              "DRM_IOCTL_VERSION (probe): Inappropriate ioctl for device (os error 25)");
}

TEST(DrmProbe, TheDriverNameAsTheKernelReportsIt) {
    // The memfd only supplies a valid descriptor number; the interposed call answers for it.
    core::UniqueFd fd(::memfd_create("driver", MFD_CLOEXEC));
    struct Case {
        std::string name;
        int read_error;
        std::size_t reported_len;
        std::string want; // the name, or the error text
        bool ok;
    };
    // Bytes that are not UTF-8 become U+FFFD. A stray ff gives one, the cut-off sequence e2 82
    // gives one, and the encoded surrogate ed a0 80 gives one for each of its three bytes.
    const std::vector<Case> cases = {
        {"virtio_gpu", 0, 0, "virtio_gpu", true},
        {"bad\xff"
         "name\xe2\x82",
         0, 0, "bad\xef\xbf\xbdname\xef\xbf\xbd", true},
        {"\xed\xa0\x80x", 0, 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx", true},
        // A longer length than the buffer holds takes only the buffer.
        {"amdgpu", 0, 64, "amdgpu", true},
        {"", 0, 0, "DRM driver name is empty", false},
        {"i915", EFAULT, 0, "DRM_IOCTL_VERSION (read): Bad address (os error 14)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        fake_driver = {fd.get(), c.name, c.read_error, c.reported_len};
        auto name = verify_drm_fd(fd.get());
        ASSERT_EQ(bool(name), c.ok);
        EXPECT_EQ(name ? *name : name.error().message(), c.want);
    }
    // These tests do not use the fixture, so its TearDown does not clear the fake. Left set, it
    // would answer for a later descriptor that gets the same number.
    fake_driver = {};
}

} // namespace
} // namespace vanter::backend
