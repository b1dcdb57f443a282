/*
 * Turns TOML text into a list of app entries and picks the file that text comes from. load_apps
 * walks the candidate paths in order, reads each one, parses it and returns the first list that
 * parses; a candidate that cannot be read or parsed is passed over. Parsing runs on the text held
 * by a TomlText, while strings and error excerpts are given back as the original has them. Inside
 * the parser a failure travels as a ReadError, which is rendered to a message once, where it
 * leaves parse_apps_toml.
 */
#include "config.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "toml_text.hpp"

namespace vanter {

namespace {

// A reader error: its reason and, when known, where in the text it lies.
struct ReadError {
    std::string reason;
    // Empty when no node can be blamed, as for a missing `app` key; render_error then gives the
    // reason alone.
    std::optional<toml::source_region> where;
};

// Reads entries out of the parsed document, with its strings as the
// original text has them.
class EntryReader {
public:
    explicit EntryReader(const TomlText& text)
        : text_(text) {}

    // Accepts a table with named fields or an array with the same fields by position. The first
    // bad field ends the reading, so one error is reported per entry. Keys of a table other than
    // the four names are ignored.
    std::variant<AppEntry, ReadError> entry(const toml::node& node) const {
        AppEntry entry;
        if (const toml::table* t = node.as_table()) {
            // The pointers run parallel to kFieldNames, so both lists must keep the same order.
            // The loop stops at 3 because `url`, the fourth, may be absent from a table.
            std::string* fields[] = {&entry.name, &entry.icon, &entry.exec};
            for (int i = 0; i < 3; ++i) {
                const toml::node* v = t->get(kFieldNames[i]);
                if (!v) {
                    return ReadError{fmt::format("missing field `{}`", kFieldNames[i]),
                                     node.source()};
                }
                if (auto e = text_field(*v, kFieldNames[i], *fields[i])) {
                    return *e;
                }
            }
            // Without the key, entry.url stays unset. A `url` that is present but not a string
            // still fails the entry.
            if (const toml::node* v = t->get("url")) {
                std::string url;
                if (auto e = text_field(*v, "url", url)) {
                    return *e;
                }
                entry.url = std::move(url);
            }
            return entry;
        }
        if (const toml::array* a = node.as_array()) {
            // Exactly the four fields: a longer array is as wrong as a
            // shorter one.
            if (a->size() != 4) {
                return ReadError{fmt::format("invalid length {}, expected struct AppEntry with 4 "
                                             "elements",
                                             a->size()),
                                 node.source()};
            }
            std::string url;
            std::string* fields[] = {&entry.name, &entry.icon, &entry.exec, &url};
            for (std::size_t i = 0; i < 4; ++i) {
                if (auto e = text_field(*a->get(i), kFieldNames[i], *fields[i])) {
                    return *e;
                }
            }
            // The array form has no way to leave the url out, so it is set here even when the
            // string is empty.
            entry.url = std::move(url);
            return entry;
        }
        return invalid_type(node, "struct AppEntry");
    }

    ReadError invalid_type(const toml::node& node, std::string_view expected) const {
        return ReadError{
            fmt::format("invalid type: {}, expected {}", describe_value(node), expected),
            node.source()};
    }

private:
    // The order is part of the format: it gives the position of each field in the array form, and
    // the first three are the required keys of the table form.
    static constexpr const char* kFieldNames[] = {"name", "icon", "exec", "url"};

    // Gives the found value for "invalid type" messages. Strings go through restore, so that the
    // user sees what the file says and not what was handed to the parser.
    std::string describe_value(const toml::node& node) const {
        switch (node.type()) {
        case toml::node_type::string:
            return fmt::format("string {}",
                               core::quoted(text_.restore(*node.value<std::string>())));
        case toml::node_type::integer:
            return fmt::format("integer `{}`", *node.value<std::int64_t>());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", *node.value<double>());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", *node.value<bool>() ? "true" : "false");
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        default:
            return "datetime";
        }
    }

    // A string field. A NUL would end the text for every C interface the
    // field reaches (the shell runs only what stands before it), so it is
    // refused rather than cut.
    std::optional<ReadError> text_field(const toml::node& node, const char* field,
                                        std::string& out) const {
        // Nothing is converted: `name = 12` gives "invalid type: integer `12`, expected a string".
        if (!node.is_string()) {
            return invalid_type(node, "a string");
        }
        // Restored before the NUL check, so the check sees the text that will be stored. On
        // failure `out` is left untouched.
        std::string value = text_.restore(*node.value<std::string>());
        if (value.find('\0') != std::string::npos) {
            return ReadError{fmt::format("invalid value: string {}, expected a string without "
                                         "NUL for field `{}`",
                                         core::quoted(value), field),
                             node.source()};
        }
        out = std::move(value);
        return std::nullopt;
    }

    // Held by reference: the TomlText must outlive the reader.
    const TomlText& text_;
};

std::string line_of(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            return {};
        }
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    std::string_view l =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!l.empty() && l.back() == '\r') {
        l.remove_suffix(1);
    }
    return std::string(l);
}

// "TOML parse error at line L, column C", the offending line and a marker
// under the spot, then the reason; or the reason alone without a position.
std::string render_error(std::string_view text, const ReadError& e) {
    if (!e.where || e.where->begin.line == 0) {
        return e.reason;
    }
    const auto& b = e.where->begin;
    const std::string line = line_of(text, b.line);
    const std::string num = std::to_string(b.line);
    const std::string gutter(num.size(), ' ');
    // A region that ends on another line, or where it began, still gets one marker.
    std::size_t marks = 1;
    if (e.where->end.line == b.line && e.where->end.column > b.column) {
        marks = e.where->end.column - b.column;
    }
    const std::size_t col = b.column;
    // Keeps the markers within the excerpt. With a line of 9, column 8 and 5 marks, 7 + 5 exceeds
    // 9, so 9 - 7 = 2 marks remain. A column past the end of the line is left alone, so an error
    // at the line's end still shows its marker.
    if (col - 1 + marks > line.size() && line.size() >= col) {
        marks = std::max<std::size_t>(1, line.size() - (col - 1));
    }
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}",
                       b.line, b.column, gutter, num, line, gutter, std::string(col - 1, ' '),
                       std::string(marks, '^'), e.reason);
}

} // namespace

core::Result<std::vector<AppEntry>> parse_apps_toml(std::string_view text,
                                                    const std::string& path) {
    const TomlText toml_text(text);
    if (!toml_text.usable()) {
        return core::fail("the text holds too many distinct characters");
    }
    toml::table doc;
    try {
        doc = toml::parse(toml_text.text(), path);
    } catch (const toml::parse_error& e) {
        // The parser's position is applied to the original text, so this relies on both texts
        // having the same lines and columns.
        return core::fail(
            render_error(text, ReadError{toml_text.restore_message(e.description()), e.source()}));
    }
    const EntryReader reader(toml_text);
    const toml::node* apps = doc.get("app");
    if (!apps) {
        return core::fail(render_error(text, ReadError{"missing field `app`", {}}));
    }
    // `[[app]]` tables and an inline array both arrive here as an array; a single `[app]` is a map
    // and is refused. An empty array is valid and gives an empty list.
    const toml::array* list = apps->as_array();
    if (!list) {
        return core::fail(render_error(text, reader.invalid_type(*apps, "a sequence")));
    }
    std::vector<AppEntry> entries;
    entries.reserve(list->size());
    for (const toml::node& node : *list) {
        auto entry = reader.entry(node);
        // One bad entry fails the whole text; entries already read are dropped.
        if (auto* e = std::get_if<ReadError>(&entry)) {
            return core::fail(render_error(text, *e));
        }
        entries.push_back(std::move(std::get<AppEntry>(entry)));
    }
    return entries;
}

std::vector<std::string> apps_candidates(const Config& config) {
    // A configured path is the sole candidate: if it fails, the default places are not tried.
    if (config.apps_config) {
        return {*config.apps_config};
    }
    // The working directory comes first, so its file wins over the user's. With HOME=/home/u and
    // no XDG_CONFIG_HOME, the second candidate is /home/u/.config/vanter/apps.toml.
    std::vector<std::string> candidates{"apps.toml"};
    std::optional<std::filesystem::path> dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
        dir = std::filesystem::path(xdg);
    } else if (const char* home = std::getenv("HOME")) {
        dir = std::filesystem::path(home) / ".config";
    }
    if (dir) {
        candidates.push_back((*dir / "vanter" / "apps.toml").string());
    }
    return candidates;
}

namespace {

// The candidate's text. Nothing, silently, when it cannot be read (an empty
// path or a directory included) or is not UTF-8; nothing with a line when it
// is no regular file or too large, since such a file is plainly not an apps
// list.
std::optional<std::string> read_apps_file(const std::string& path) {
    auto read = core::read_regular_file(path, kAppsFileLimit);
    if (auto* refusal = std::get_if<core::FileRefusal>(&read)) {
        switch (*refusal) {
        case core::FileRefusal::Unreadable:
            break;
        case core::FileRefusal::NotRegular:
            core::log("[config] skipping {}: not a regular file", path);
            break;
        case core::FileRefusal::TooLarge:
            // The limit is in bytes; shifting by 20 divides by 1048576 to give MiB.
            core::log("[config] skipping {}: larger than {} MiB", path, kAppsFileLimit >> 20);
            break;
        }
        return std::nullopt;
    }
    auto& text = std::get<std::string>(read);
    if (!core::is_valid_utf8(text)) {
        return std::nullopt;
    }
    // `text` is a reference into the variant, so without the move the string would be copied.
    return std::move(text);
}

} // namespace

std::vector<AppEntry> load_apps(const Config& config) {
    for (const std::string& path : apps_candidates(config)) {
        auto text = read_apps_file(path);
        if (!text) {
            continue;
        }
        auto parsed = parse_apps_toml(*text, path);
        if (!parsed) {
            core::log("[config] failed to parse {}: {}", path, parsed.error().message());
            continue;
        }
        // A list with no entries counts as success too, and ends the search.
        auto& entries = *parsed;
        core::log("[config] loaded {} apps from {}", entries.size(), path);
        return std::move(entries);
    }
    // Also reached when candidates existed but were skipped or failed to parse. The caller gets an
    // empty list, not an error.
    core::log("[config] no apps.toml found, using empty app list");
    return {};
}

} // namespace vanter
