/*
 * Checks that clock_text turns seconds since the epoch into hours and minutes of the process's
 * time zone, dropping seconds and wrapping past midnight.
 */
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "ui/store_feed.hpp"

using vanter::ui::clock_text;

TEST(ClockText, IsHourAndMinuteOfLocalTime) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(clock_text(9 * 3600 + 5 * 60 + 59), "09:05");
    EXPECT_EQ(clock_text(0), "00:00");
    EXPECT_EQ(clock_text(23 * 3600 + 59 * 60), "23:59");
    ::setenv("TZ", "XYZ-2", 1); // two hours east of UTC
    ::tzset();
    EXPECT_EQ(clock_text(22 * 3600), "00:00");
    EXPECT_EQ(clock_text(7 * 3600 + 5 * 60), "09:05");
}
