#pragma once
// The root component for a test, or the test's end: a test without its App
// has nothing left to check.

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "ui/app_handle.hpp"

namespace vanter::test {

inline ui::App make_app() {
    auto app = ui::App::create();
    if (!app) {
        ADD_FAILURE() << app.error().message();
        std::abort();
    }
    return std::move(*app);
}

} // namespace vanter::test
