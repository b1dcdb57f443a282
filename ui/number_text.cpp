#include "number_text.hpp"

#include <charconv>
#include <cmath>

namespace vanter::ui {

std::string float_text(float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string rounded_text(float value) { return float_text(std::round(value)); }

QString NumberText::r(qreal value) const {
    return QString::fromStdString(rounded_text(float(value)));
}

QString NumberText::text(qreal value) const {
    return QString::fromStdString(float_text(float(value)));
}

} // namespace vanter::ui
