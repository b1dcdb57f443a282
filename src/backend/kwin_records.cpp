#include "backend/kwin_records.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace vanter::backend {

namespace {

enum class Kind { String, Int32, UInt32 };

struct FieldSpec {
    const char* name;
    Kind kind;
    // Strings only: cut to this many characters, or refused beyond this
    // many bytes (0: no bound).
    std::size_t cut_at_chars = 0;
    std::size_t max_bytes = 0;
};

struct RecordSchema {
    const char* what; // "window record"
    std::span<const FieldSpec> fields;
};

constexpr std::array<FieldSpec, 3> kWindowFields{{
    {"id", Kind::String, 0, kMaxWindowIdBytes},
    {"caption", Kind::String, kMaxTitleChars, 0},
    {"output", Kind::String},
}};
constexpr std::array<FieldSpec, 5> kOutputFields{{
    {"name", Kind::String},
    {"x", Kind::Int32},
    {"y", Kind::Int32},
    {"width", Kind::UInt32},
    {"height", Kind::UInt32},
}};
constexpr RecordSchema kWindowSchema{"window record", kWindowFields};
constexpr RecordSchema kOutputSchema{"output record", kOutputFields};

// One field of a record: not read yet, a text, or a number (both 32-bit
// kinds fit into 64 bits).
using Value = std::variant<std::monostate, std::string, std::int64_t>;
using Record = std::vector<Value>;

// A character iterator that publishes how far the parser has read, so that
// errors found in the handler can name their position.
class TrackedIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedIterator(const char* at, const char** reached)
        : at_(at)
        , reached_(reached) {}
    reference operator*() const { return *at_; }
    TrackedIterator& operator++() {
        ++at_;
        *reached_ = at_;
        return *this;
    }
    TrackedIterator operator++(int) {
        TrackedIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** reached_;
};

std::string expected_text(Kind kind) {
    switch (kind) {
    case Kind::String:
        return "a string";
    case Kind::Int32:
        return "a signed 32-bit integer";
    case Kind::UInt32:
        return "an unsigned 32-bit integer";
    }
    return {};
}

// The bytes of the first `chars` code points of valid UTF-8 text (all of it
// when it has no more). The JSON reader lets only valid UTF-8 through.
std::size_t chars_prefix(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte but a continuation byte starts a code point.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == chars) {
            return i;
        }
    }
    return text.size();
}

// Reads an array of records of one schema, strictly. Each event handler
// returns false to stop the parser at the first error.
class RecordReader {
public:
    using json = nlohmann::json;

    RecordReader(const RecordSchema& schema, std::string_view text, const char** reached)
        : schema_(schema)
        , text_(text)
        , reached_(reached) {}

    std::vector<Record> records;
    std::optional<std::string> error;

    bool null() { return scalar(Found{"null"}, std::monostate{}); }
    bool boolean(bool v) { return scalar(Found{fmt::format("boolean `{}`", v)}, std::monostate{}); }
    bool number_integer(json::number_integer_t v) {
        return scalar(Found{fmt::format("integer `{}`", v)}, Number{v, false});
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return scalar(Found{fmt::format("integer `{}`", v)}, Number{0, true, v});
    }
    bool number_float(json::number_float_t, const json::string_t& text) {
        return scalar(Found{fmt::format("floating point `{}`", text)}, std::monostate{});
    }
    // A string is described only when an error names it: a title may be
    // megabytes long.
    bool string(json::string_t& v) { return scalar(Found{}, std::move(v)); }
    bool binary(json::binary_t&) { return scalar(Found{"binary data"}, std::monostate{}); }

    bool start_object(std::size_t) {
        switch (state_) {
        case State::Top:
            return fail(
                fmt::format("invalid type: an object, expected an array of {}s", schema_.what));
        case State::List:
            begin_record();
            state_ = State::Object;
            return true;
        case State::Skip:
            ++skip_depth_;
            return true;
        default:
            return container_as_value("an object");
        }
    }

    bool key(json::string_t& name) {
        if (name.find('\0') != std::string::npos) {
            return fail(
                fmt::format("invalid key: {}, expected a key without NUL", core::quoted(name)));
        }
        if (state_ == State::Skip) {
            return true;
        }
        // Only a record object has keys here: a nested one is skipped. A
        // set keeps the check linear in the reply, however many unknown
        // keys a record holds.
        if (!seen_keys_.insert(name).second) {
            return fail(fmt::format("duplicate field `{}`", name));
        }
        const auto fields = schema_.fields;
        const auto it = std::find_if(fields.begin(), fields.end(),
                                     [&](const FieldSpec& f) { return name == f.name; });
        if (it == fields.end()) {
            state_ = State::Skip;
            skip_depth_ = 0;
        } else {
            field_ = std::size_t(it - fields.begin());
            state_ = State::ObjectValue;
        }
        return true;
    }

    bool end_object() {
        if (state_ == State::Skip) {
            return end_skipped_container();
        }
        // state_ is Object: a record ends.
        for (std::size_t i = 0; i < schema_.fields.size(); ++i) {
            if (std::holds_alternative<std::monostate>(record_[i])) {
                return fail(fmt::format("missing field `{}`", schema_.fields[i].name));
            }
        }
        records.push_back(std::move(record_));
        state_ = State::List;
        return true;
    }

    bool start_array(std::size_t) {
        switch (state_) {
        case State::Top:
            state_ = State::List;
            return true;
        case State::List:
            begin_record();
            state_ = State::Tuple;
            return true;
        case State::Skip:
            ++skip_depth_;
            return true;
        default:
            return container_as_value("an array");
        }
    }

    bool end_array() {
        switch (state_) {
        case State::List:
            state_ = State::Done;
            return true;
        case State::Tuple:
            if (field_ < schema_.fields.size()) {
                return fail(fmt::format("invalid length {}, expected {} values in a {}", field_,
                                        schema_.fields.size(), schema_.what));
            }
            records.push_back(std::move(record_));
            state_ = State::List;
            return true;
        default: // Skip
            return end_skipped_container();
        }
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        std::string_view what = ex.what();
        if (what.starts_with('[')) {
            if (auto end = what.find("] "); end != std::string_view::npos) {
                what.remove_prefix(end + 2);
            }
        }
        error = std::string(what);
        return false;
    }

private:
    enum class State { Top, List, Object, ObjectValue, Tuple, Skip, Done };

    struct Found {
        std::string text; // how the value is named in an error; empty for a string
    };
    struct Number {
        std::int64_t negative;
        bool is_unsigned;
        std::uint64_t positive = 0;
    };
    using Scalar = std::variant<std::monostate, std::string, Number>;

    // How an error names the value: a string by its first characters.
    static std::string describe(const Found& found, const Scalar& value) {
        const auto* s = std::get_if<std::string>(&value);
        if (!found.text.empty() || !s) {
            return found.text;
        }
        const std::size_t shown = chars_prefix(*s, kMaxTitleChars);
        return fmt::format("string {}{}", core::quoted(std::string_view(*s).substr(0, shown)),
                           shown < s->size() ? "…" : "");
    }

    void begin_record() {
        record_.assign(schema_.fields.size(), std::monostate{});
        // clear() would cost the buckets a large record left behind, again
        // for every record after it; a fresh set costs nothing.
        if (!seen_keys_.empty()) {
            std::unordered_set<std::string>().swap(seen_keys_);
        }
        field_ = 0;
    }

    bool scalar(Found found, Scalar value) {
        switch (state_) {
        case State::Top:
            return fail(fmt::format("invalid type: {}, expected an array of {}s",
                                    describe(found, value), schema_.what));
        case State::List:
            return fail(fmt::format("invalid type: {}, expected a {}", describe(found, value),
                                    schema_.what));
        case State::Skip:
            // Ignored, but no text of the reply may hold a NUL.
            if (const auto* s = std::get_if<std::string>(&value);
                s && s->find('\0') != std::string::npos) {
                return fail(fmt::format("invalid value: {}, expected a string without NUL",
                                        describe(found, value)));
            }
            if (skip_depth_ == 0) {
                state_ = State::Object;
            }
            return true;
        case State::ObjectValue:
            state_ = State::Object;
            return store(field_, found, std::move(value));
        case State::Tuple:
            if (field_ >= schema_.fields.size()) {
                return fail(fmt::format("invalid length: more than {} values in a {}",
                                        schema_.fields.size(), schema_.what));
            }
            return store(field_++, found, std::move(value));
        default:
            return fail("unexpected value after the array");
        }
    }

    // A container where a field's value belongs.
    bool container_as_value(const char* found) {
        if (state_ == State::Tuple && field_ >= schema_.fields.size()) {
            return fail(fmt::format("invalid length: more than {} values in a {}",
                                    schema_.fields.size(), schema_.what));
        }
        const FieldSpec& f = schema_.fields[field_];
        return fail(fmt::format("invalid type: {}, expected {} for field `{}`", found,
                                expected_text(f.kind), f.name));
    }

    bool end_skipped_container() {
        if (--skip_depth_ == 0) {
            state_ = State::Object;
        }
        return true;
    }

    bool store(std::size_t index, const Found& found, Scalar value) {
        const FieldSpec& f = schema_.fields[index];
        auto wrong_type = [&] {
            return fail(fmt::format("invalid type: {}, expected {} for field `{}`",
                                    describe(found, value), expected_text(f.kind), f.name));
        };
        if (f.kind == Kind::String) {
            auto* s = std::get_if<std::string>(&value);
            if (!s) {
                return wrong_type();
            }
            // D-Bus strings cannot hold a NUL: an id cut short there would
            // name another window.
            if (s->find('\0') != std::string::npos) {
                return fail(fmt::format("invalid value: {}, expected a string without NUL for "
                                        "field `{}`",
                                        describe(found, value), f.name));
            }
            if (f.max_bytes != 0 && s->size() > f.max_bytes) {
                return fail(fmt::format("invalid value: a string of {} bytes, expected at most "
                                        "{} bytes for field `{}`",
                                        s->size(), f.max_bytes, f.name));
            }
            if (f.cut_at_chars != 0) {
                if (const std::size_t keep = chars_prefix(*s, f.cut_at_chars); keep < s->size()) {
                    s->resize(keep);
                    s->shrink_to_fit(); // what was cut must not stay held
                }
            }
            record_[index] = std::move(*s);
            return true;
        }
        const auto* n = std::get_if<Number>(&value);
        if (!n) {
            return wrong_type();
        }
        std::int64_t lo = 0;
        std::int64_t hi = std::numeric_limits<std::uint32_t>::max();
        if (f.kind == Kind::Int32) {
            lo = std::numeric_limits<std::int32_t>::min();
            hi = std::numeric_limits<std::int32_t>::max();
        }
        const bool in_range = n->is_unsigned ? n->positive <= std::uint64_t(hi)
                                             : n->negative >= lo && n->negative <= hi;
        if (!in_range) {
            return fail(fmt::format("invalid value: {}, expected {} for field `{}`",
                                    describe(found, value), expected_text(f.kind), f.name));
        }
        record_[index] = n->is_unsigned ? std::int64_t(n->positive) : n->negative;
        return true;
    }

    bool fail(std::string message) {
        // The parser has read up to the end of the token at fault (a number
        // one character further).
        const std::size_t offset = std::size_t(*reached_ - text_.data());
        const std::string_view before = text_.substr(0, offset);
        const std::size_t line = 1 + std::size_t(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n');
        const std::size_t column =
            line_start == std::string_view::npos ? offset : offset - line_start - 1;
        error = fmt::format("{} at line {} column {}", message, line, column);
        return false;
    }

    const RecordSchema& schema_;
    std::string_view text_;
    const char** reached_;
    State state_ = State::Top;
    Record record_;
    std::unordered_set<std::string> seen_keys_;
    std::size_t field_ = 0;      // the field being read: by key, or the next in an array
    std::size_t skip_depth_ = 0; // open containers inside an ignored value
};

core::Result<std::vector<Record>> read_records(const RecordSchema& schema, std::string_view text) {
    const char* reached = text.data();
    RecordReader reader(schema, text, &reached);
    const TrackedIterator first(text.data(), &reached);
    const TrackedIterator last(text.data() + text.size(), &reached);
    const bool ok =
        nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true);
    if (!ok) {
        return core::fail(reader.error.value_or("the JSON reply could not be read"));
    }
    return std::move(reader.records);
}

const std::string& text_of(const Value& v) {
    return std::get<std::string>(v);
}
std::int64_t number_of(const Value& v) {
    return std::get<std::int64_t>(v);
}

} // namespace

core::Result<std::vector<KWinWindow>> parse_windows(std::string_view json) {
    auto records = read_records(kWindowSchema, json);
    if (!records) {
        return std::unexpected(std::move(records.error()));
    }
    std::vector<KWinWindow> windows;
    windows.reserve(records->size());
    for (const Record& r : *records) {
        windows.push_back({text_of(r[0]), text_of(r[1]), text_of(r[2])});
    }
    return windows;
}

core::Result<std::vector<KWinOutput>> parse_outputs(std::string_view json) {
    auto records = read_records(kOutputSchema, json);
    if (!records) {
        return std::unexpected(std::move(records.error()));
    }
    std::vector<KWinOutput> outputs;
    outputs.reserve(records->size());
    for (const Record& r : *records) {
        outputs.push_back({text_of(r[0]), std::int32_t(number_of(r[1])),
                           std::int32_t(number_of(r[2])), std::uint32_t(number_of(r[3])),
                           std::uint32_t(number_of(r[4]))});
    }
    return outputs;
}

} // namespace vanter::backend
