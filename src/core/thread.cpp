/*
 * Runs a body on a detached thread whose outer function catches whatever the body throws, since an
 * exception leaving a thread's function would call std::terminate.
 */
#include "core/thread.hpp"

#include <exception>
#include <thread>

#include <pthread.h>

#include "core/panic.hpp"

namespace vanter::core {

namespace detail {
extern thread_local std::optional<std::string> thread_name;
} // namespace detail

Result<> spawn_thread(std::optional<std::string> name, std::function<void()> body) {
    try {
        std::thread t([name = std::move(name), body = std::move(body)]() mutable {
            // Set before the body runs, so that a panic inside it already finds the name.
            detail::thread_name = name;
            if (name) {
                // The kernel keeps 15 bytes of a thread's name.
                ::pthread_setname_np(::pthread_self(), name->substr(0, 15).c_str());
            }
            try {
                body();
            } catch (const ThreadExit&) {
                // panic() has reported; this thread ends here.
            } catch (const std::exception& e) {
                // panic() may throw ThreadExit, and the handlers beside this one do not catch what
                // a handler throws, so it needs its own try.
                try {
                    panic(e.what());
                } catch (const ThreadExit&) {
                }
            } catch (...) {
                try {
                    panic("panic payload is not a text");
                } catch (const ThreadExit&) {
                }
            }
        });
        // Destroying a std::thread that is still joinable would terminate the process.
        t.detach();
    } catch (const std::system_error& e) {
        return fail("{}", os_error_text(e.code().value()));
    }
    return {};
}

} // namespace vanter::core
