#include "number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vanter::ui {

namespace {

// The shortest digits come from to_chars in scientific form; its fixed form
// would print large values digit by digit (1e20f as 100000002004087734272),
// so the plain form is laid out here from digits and exponent.
template <typename T> std::string plain_shortest(T value) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view s(buf, std::size_t(res.ptr - buf));
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    std::string_view exp = s.substr(e + 1);
    if (exp.front() == '+') {
        exp.remove_prefix(1);
    }
    std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
    // Digits before the decimal point.
    const int point = exponent + 1;
    const int count = int(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(std::size_t(point - count), '0');
    } else {
        out += digits.substr(0, std::size_t(point));
        out += '.';
        out += digits.substr(std::size_t(point));
    }
    return out;
}

constexpr double kSinglePrecisionLimit = 16777216.0; // 2^24

} // namespace

std::string number_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (value < kSinglePrecisionLimit) {
        return plain_shortest(float(value));
    }
    return plain_shortest(value);
}

std::string float_text(float value) {
    return number_text(double(value));
}

std::string rounded_text(float value) {
    return float_text(std::round(value));
}

std::string rounded1_text(float value) {
    return number_text(std::round(double(value) * 10) / 10);
}

namespace {

// Comparisons with NaN are false, so NaN is normal everywhere.
Status level(float value, float raised, float alarm) {
    if (value >= alarm) {
        return Status::Alarm;
    }
    if (value >= raised) {
        return Status::Raised;
    }
    return Status::Normal;
}

} // namespace

Status usage_status(float percent) {
    return level(percent, 60, 85);
}

Status temp_status(float celsius) {
    return level(celsius, 65, 85);
}

Status memory_status(float used, float total) {
    if (!(total > 0)) {
        return Status::Normal;
    }
    return usage_status(float(double(used) / double(total) * 100));
}

QColor status_color(Status status) {
    switch (status) {
    case Status::Alarm:
        return QColor(0xe9, 0x45, 0x60);
    case Status::Raised:
        return QColor(0xf0, 0xa5, 0x00);
    case Status::Normal:
        break;
    }
    return QColor(0x2e, 0xcc, 0x71);
}

// fmin and fmax return the other operand when one is NaN.
float clamp_number(float value, float lo, float hi) {
    return std::fmax(std::fmin(value, hi), lo);
}

QColor faded_color(const QColor& color) {
    // alpha × 0.6 = alpha × 3 / 5, in whole numbers: a remainder of 3 or 4
    // fifths rounds up (a whole alpha never gives exactly a half).
    const int alpha = color.alpha();
    const int scaled = alpha * 3;
    int faded = scaled / 5;
    if (scaled % 5 * 2 > 5) {
        ++faded;
    }
    QColor out = color;
    out.setAlpha(faded);
    return out;
}

QString NumberText::r(qreal value) const {
    return QString::fromStdString(rounded_text(float(value)));
}

QString NumberText::r1(qreal value) const {
    return QString::fromStdString(rounded1_text(float(value)));
}

QColor NumberText::usageAccent(qreal percent) const {
    return status_color(usage_status(float(percent)));
}

QColor NumberText::tempAccent(qreal celsius) const {
    return status_color(temp_status(float(celsius)));
}

QColor NumberText::memoryAccent(qreal used, qreal total) const {
    return status_color(memory_status(float(used), float(total)));
}

qreal NumberText::clamp(qreal value, qreal lo, qreal hi) const {
    return clamp_number(float(value), float(lo), float(hi));
}

QColor NumberText::faded(const QColor& color) const {
    return faded_color(color);
}

} // namespace vanter::ui
