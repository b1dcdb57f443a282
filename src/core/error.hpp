#pragma once
// Expected failures travel as values: an Error holds a chain of readable
// messages, outermost first. Log lines show only the outermost one, so a
// component that wants a cause visible folds it into its own message.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vanter::core {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <typename... Args> static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error in a new outer message; the old one becomes its cause.
    [[nodiscard]] Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

private:
    std::vector<std::string> chain_;
};

template <typename T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The system's error text for an errno value: "<description> (os error N)".
std::string os_error_text(int errnum);

} // namespace vanter::core
