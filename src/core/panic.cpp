/*
 * Writes a fatal error to standard error, then ends the process or just the thread. panic and
 * panic_at share end_after_report, which exits on the main thread and throws ThreadExit elsewhere,
 * while on_terminate ends the process from whichever thread it runs on. The choice rests on
 * main_thread_id, so install_panic_hook has to run first.
 */
#include "core/panic.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "core/log.hpp"

namespace vanter::core {

namespace detail {
thread_local std::optional<std::string> thread_name;
} // namespace detail

namespace {

// Not atomic and read without a lock, so set it before other threads start. Until then it matches
// no running thread.
std::thread::id main_thread_id;
std::atomic<void (*)()> process_end_hook{nullptr};

void run_process_end_hook() {
    // The exchange empties the slot, so a hook runs at most once per setting, even if two threads
    // get here together.
    if (auto hook = process_end_hook.exchange(nullptr)) {
        hook();
    }
}

[[noreturn]] void end_after_report() {
    if (is_main_thread()) {
        run_process_end_hook();
        // _exit does not flush stdio buffers.
        std::fflush(stdout);
        ::_exit(101);
    }
    throw ThreadExit{};
}

void write_panic_line(std::string_view location, std::string_view message) {
    write_line(
        2, fmt::format("[PANIC] thread '{}' at {}: {}", current_thread_name(), location, message));
}

[[noreturn]] void on_terminate() {
    // An exception escaped somewhere that cannot end a thread on its own
    // (a noexcept frame). Report it as a fatal error of this thread; since
    // nothing can be unwound from here, the process ends.
    std::string message = "exception escaped a noexcept frame";
    // Null when terminate was called with no exception in flight; the default message then stays.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            // A ThreadExit that meets a noexcept frame also lands here, after panic has already
            // written its own line.
            message = "panic payload is not a text";
        }
    }
    write_panic_line("<unknown>", message);
    run_process_end_hook();
    std::fflush(stdout);
    ::_exit(101);
}

} // namespace

void set_process_end_hook(void (*hook)()) {
    process_end_hook = hook;
}

bool is_main_thread() {
    return std::this_thread::get_id() == main_thread_id;
}

std::string current_thread_name() {
    if (is_main_thread()) {
        return "main";
    }
    return detail::thread_name.value_or("<unnamed>");
}

void install_panic_hook() {
    main_thread_id = std::this_thread::get_id();
    std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location where) {
    write_panic_line(fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()),
                     message);
    end_after_report();
}

void panic_at(std::string_view location, std::string_view message) {
    write_panic_line(location, message);
    end_after_report();
}

} // namespace vanter::core
