#pragma once
// The records of the KWin script's replies: one window, one output, and the
// strict readers of the "listWindows" and "listOutputs" JSON replies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vanter::backend {

// One element of the "listWindows" reply.
struct KWinWindow {
    std::string id;
    std::string caption;
    std::string output;
};

// One element of the "listOutputs" reply. Only name and y are used; x,
// width and height must be there all the same.
struct KWinOutput {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A window's title is cut to this many characters (code points) as the reply
// is read: the interface shows one line of it, and a title of megabytes
// would cost the interface that much on every refresh.
inline constexpr std::size_t kMaxTitleChars = 1024;
// An id longer than this makes the reply invalid: a script's ids are short,
// and a longer one names no window.
inline constexpr std::size_t kMaxWindowIdBytes = 256;

// The replies are strict: a JSON array of records, each an object with
// every known key exactly once (unknown keys ignored) or an array of the
// values in order; nothing but white space after the array; no NUL in any
// key or string; no window id longer than kMaxWindowIdBytes. Errors name
// the problem and the position, e.g. "missing field `id` at line 1 column
// 12". Time and memory are linear in the reply.
core::Result<std::vector<KWinWindow>> parse_windows(std::string_view json);
core::Result<std::vector<KWinOutput>> parse_outputs(std::string_view json);

} // namespace vanter::backend
