/*
 * Turns the list of outputs into the name of the screen a window moves to, a larger y lying
 * further down. A given output name stands for the lower screen: a move down goes to it, a move up
 * to the top-most output with another name.
 */
#include "backend/kwin_window.hpp"

#include <algorithm>

namespace vanter::backend {

core::Result<std::string> choose_target(std::vector<KWinOutput> outputs, bool to_bottom,
                                        const std::optional<std::string>& output) {
    if (outputs.size() < 2) {
        return core::fail("need at least 2 outputs for shuttle, found {}", outputs.size());
    }
    // Outputs of equal y keep the reply's order: with A then B both at y 0, up gives A and down
    // gives B.
    std::stable_sort(outputs.begin(), outputs.end(),
                     [](const KWinOutput& a, const KWinOutput& b) { return a.y < b.y; });
    if (to_bottom) {
        if (!output) {
            return outputs.back().name;
        }
        const auto it = std::find_if(outputs.begin(), outputs.end(),
                                     [&](const KWinOutput& o) { return o.name == *output; });
        if (it == outputs.end()) {
            return core::fail("--output {} not found among outputs", *output);
        }
        return it->name;
    }
    if (!output) {
        return outputs.front().name;
    }
    const auto it = std::find_if(outputs.begin(), outputs.end(),
                                 [&](const KWinOutput& o) { return o.name != *output; });
    if (it == outputs.end()) {
        return core::fail("no output other than --output {}", *output);
    }
    return it->name;
}

} // namespace vanter::backend
