#include "backend/kwin_window.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>
#include <unordered_set>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "core/ready_wait.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "core/unique_fd.hpp"

namespace vanter::backend {

// ------------------------------------------------------------ bus address

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !core::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace

std::string session_bus_address() {
    if (auto address = env_text("DBUS_SESSION_BUS_ADDRESS")) {
        return *address;
    }
    if (auto dir = env_text("XDG_RUNTIME_DIR")) {
        return fmt::format("unix:path={}/bus", *dir);
    }
    return fmt::format("unix:path=/run/user/{}/bus", geteuid());
}

// ----------------------------------------------------------- JSON records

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

// ---------------------------------------------------------- target choice

core::Result<std::string> choose_target(std::vector<KWinOutput> outputs, bool to_bottom,
                                        const std::optional<std::string>& output) {
    if (outputs.size() < 2) {
        return core::fail("need at least 2 outputs for shuttle, found {}", outputs.size());
    }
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

// ------------------------------------------------------------ D-Bus proxy

namespace {

std::string dbus_error_text(const sdbus::Error& e) {
    if (e.getMessage().empty()) {
        return e.getName();
    }
    return fmt::format("{}: {}", e.getName(), e.getMessage());
}

} // namespace

struct VanterShuttleProxy::PendingCall {
    explicit PendingCall(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}

    std::optional<core::Result<std::string>> outcome;
    asio::steady_timer wake; // cancelled once outcome is set
    sdbus::PendingAsyncCall handle;
};

namespace {

// sdbus-c++ opens a connection synchronously, through the bus's handshake,
// and waits as long as a silent bus lets it. So the opening runs on a thread
// of its own that reports through an eventfd; the run time waits for that
// with a time limit and leaves a hung opening behind. The thread touches
// nothing of the run time, which may be gone by the time it ends.
struct Opening {
    core::UniqueFd ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // written once when done
    std::mutex mutex;                                             // guards the three fields below
    bool done = false;
    std::unique_ptr<sdbus::IConnection> connection;
    std::string error;
};

asio::awaitable<core::Result<std::unique_ptr<sdbus::IConnection>>>
open_connection(std::string address) {
    auto opening = std::make_shared<Opening>();
    if (!opening->ready) {
        co_return core::fail("cannot open the D-Bus connection: {}", core::os_error_text(errno));
    }
    auto started = core::spawn_thread("dbus-open", [opening, address] {
        std::unique_ptr<sdbus::IConnection> connection;
        std::string error;
        try {
            connection = sdbus::createSessionBusConnectionWithAddress(address);
        } catch (const sdbus::Error& e) {
            error = dbus_error_text(e);
        }
        std::lock_guard lock(opening->mutex);
        opening->done = true;
        opening->connection = std::move(connection);
        opening->error = std::move(error);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(opening->ready.get(), &one, sizeof one);
    });
    if (!started) {
        co_return core::fail("cannot open the D-Bus connection: {}", started.error().message());
    }

    auto answered = co_await core::wait_until_done(
        opening->ready.get(), asio::steady_timer::clock_type::now() + kDBusCallTimeout, [&] {
            std::lock_guard lock(opening->mutex);
            return opening->done;
        });
    if (!answered) {
        co_return core::fail("cannot open the D-Bus connection: {}", answered.error().message());
    }
    if (!*answered) {
        co_return core::fail("no answer from the D-Bus bus at {} within {} s", address,
                             kDBusCallTimeout.count());
    }
    std::lock_guard lock(opening->mutex);
    if (!opening->connection) {
        co_return core::fail(opening->error);
    }
    co_return std::move(opening->connection);
}

} // namespace

asio::awaitable<core::Result<std::shared_ptr<VanterShuttleProxy>>>
VanterShuttleProxy::connect(asio::any_io_executor executor, std::string address) {
    auto connection = co_await open_connection(std::move(address));
    if (!connection) {
        co_return std::unexpected(std::move(connection.error()));
    }
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
        proxy = sdbus::createProxy(**connection, kKWinService, kShuttleObjectPath);
    } catch (const sdbus::Error& e) {
        co_return core::fail(dbus_error_text(e));
    }
    try {
        co_return std::shared_ptr<VanterShuttleProxy>(
            new VanterShuttleProxy(std::move(executor), std::move(*connection), std::move(proxy)));
    } catch (const std::system_error& e) {
        co_return core::fail("cannot watch the D-Bus connection: {}", e.what());
    }
}

VanterShuttleProxy::VanterShuttleProxy(asio::any_io_executor executor,
                                       std::unique_ptr<sdbus::IConnection> connection,
                                       std::unique_ptr<sdbus::IProxy> proxy)
    : strand_(asio::make_strand(executor))
    , connection_(std::move(connection))
    , proxy_(std::move(proxy))
    , socket_(strand_)
    , driver_wake_(strand_) {
    socket_.assign(connection_->getEventLoopPollData().fd);
}

VanterShuttleProxy::~VanterShuttleProxy() {
    // The socket belongs to the connection; forget it before that closes it.
    socket_.release();
    proxy_.reset();
    connection_.reset();
}

asio::awaitable<core::Result<std::string>> VanterShuttleProxy::list_windows() {
    return call("listWindows", {});
}

asio::awaitable<core::Result<std::string>> VanterShuttleProxy::list_outputs() {
    return call("listOutputs", {});
}

asio::awaitable<core::Result<std::string>>
VanterShuttleProxy::move_window_to_output(std::string window_id, std::string output) {
    return call("moveWindowToOutput", {std::move(window_id), std::move(output)});
}

asio::awaitable<core::Result<std::string>> VanterShuttleProxy::call(std::string method,
                                                                    std::vector<std::string> args) {
    co_return co_await asio::co_spawn(strand_, call_on_strand(std::move(method), std::move(args)),
                                      asio::use_awaitable);
}

asio::awaitable<core::Result<std::string>>
VanterShuttleProxy::call_on_strand(std::string method, std::vector<std::string> args) {
    auto self = shared_from_this();
    auto call = std::make_shared<PendingCall>(strand_);
    try {
        sdbus::MethodCall message = proxy_->createMethodCall(kShuttleInterface, method);
        for (const std::string& arg : args) {
            message << arg;
        }
        std::weak_ptr<PendingCall> weak = call;
        call->handle = proxy_->callMethod(
            message,
            [this, weak](sdbus::MethodReply& reply, const sdbus::Error* error) {
                auto call = weak.lock();
                if (!call) {
                    return;
                }
                if (error) {
                    finish(call, core::fail(dbus_error_text(*error)));
                    return;
                }
                try {
                    std::string text;
                    reply >> text;
                    finish(call, std::move(text));
                } catch (const sdbus::Error& e) {
                    finish(call, core::fail(dbus_error_text(e)));
                }
            },
            kDBusCallTimeout);
    } catch (const sdbus::Error& e) {
        co_return core::fail(dbus_error_text(e));
    }
    pending_.push_back(call);
    if (driving_) {
        // The driver waits with a deadline computed before this call.
        driver_wake_.cancel();
    } else {
        driving_ = true;
        asio::co_spawn(strand_, drive(), asio::detached);
    }
    while (!call->outcome) {
        call->wake.expires_at(asio::steady_timer::time_point::max());
        co_await call->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return std::move(*call->outcome);
}

void VanterShuttleProxy::finish(const std::shared_ptr<PendingCall>& call,
                                core::Result<std::string> outcome) {
    std::erase(pending_, call);
    call->outcome = std::move(outcome);
    call->wake.cancel();
}

// Runs sd-bus's processing while calls are pending: everything that is
// ready, then a wait for the socket or sd-bus's next deadline (the calls'
// time-outs), whichever comes first. Replies run their callbacks from
// processPendingRequest, here on the strand.
asio::awaitable<void> VanterShuttleProxy::drive() {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    while (!pending_.empty()) {
        sdbus::IConnection::PollData poll{};
        try {
            if (connection_->processPendingRequest()) {
                continue;
            }
            poll = connection_->getEventLoopPollData();
        } catch (const sdbus::Error& e) {
            // The connection is broken; nothing will answer these calls.
            const std::string text = dbus_error_text(e);
            for (auto& call : std::vector(pending_)) {
                call->handle.cancel();
                finish(call, core::fail(text));
            }
            break;
        }
        if (pending_.empty()) {
            break;
        }
        const auto direction = (poll.events & POLLOUT) ? asio::posix::descriptor_base::wait_write
                                                       : asio::posix::descriptor_base::wait_read;
        const auto timeout = poll.getRelativeTimeout();
        driver_wake_.expires_after(timeout ? *timeout : std::chrono::hours(1));
        co_await (
            socket_.async_wait(direction, asio::experimental::as_tuple(asio::use_awaitable)) ||
            driver_wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }
    driving_ = false;
}

// ---------------------------------------------------------- window manager

namespace {

// The JSON reader takes about a second for a reply of 50 MB, and the loop
// that waits for a reply also serves the key presses: a reply this large is
// read on a thread of its own, which touches nothing of the run time.
constexpr std::size_t kReadAsideBytes = std::size_t(1) << 20;

template <typename T> struct Reading {
    core::UniqueFd ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // written once when done
    std::mutex mutex;                                             // guards the two fields below
    bool done = false;
    std::optional<core::Result<T>> result;
};

template <typename T>
asio::awaitable<core::Result<T>> read_reply(std::string reply,
                                            core::Result<T> (*parse)(std::string_view)) {
    auto reading = std::make_shared<Reading<T>>();
    if (reply.size() < kReadAsideBytes || !reading->ready) {
        co_return parse(reply);
    }
    auto text = std::make_shared<const std::string>(std::move(reply));
    auto started = core::spawn_thread("kwin-reply", [reading, text, parse] {
        auto result = parse(*text);
        std::lock_guard lock(reading->mutex);
        reading->done = true;
        reading->result = std::move(result);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(reading->ready.get(), &one, sizeof one);
    });
    if (!started) {
        co_return parse(*text);
    }
    auto waited = co_await core::wait_until_done(reading->ready.get(),
                                                 asio::steady_timer::time_point::max(), [&] {
                                                     std::lock_guard lock(reading->mutex);
                                                     return reading->done;
                                                 });
    if (!waited) {
        co_return std::unexpected(std::move(waited.error()));
    }
    std::lock_guard lock(reading->mutex);
    co_return std::move(*reading->result);
}

} // namespace

asio::awaitable<core::Result<std::unique_ptr<KWinWindowManager>>>
KWinWindowManager::try_new(std::optional<std::string> output) {
    auto proxy = co_await VanterShuttleProxy::connect(co_await asio::this_coro::executor,
                                                      session_bus_address());
    if (!proxy) {
        co_return std::unexpected(std::move(proxy.error()));
    }
    if (auto probe = co_await (*proxy)->list_outputs(); !probe) {
        co_return core::fail("KWin D-Bus interface not reachable: {}. Ensure the vanter KWin "
                             "script is installed via kpackagetool6 and enabled in KWin.",
                             probe.error().message());
    }
    co_return std::make_unique<KWinWindowManager>(std::move(*proxy), std::move(output));
}

asio::awaitable<core::Result<std::vector<types::WindowInfo>>> KWinWindowManager::list_windows() {
    auto reply = co_await proxy_->list_windows();
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto windows = co_await read_reply(std::move(*reply), &parse_windows);
    if (!windows) {
        co_return std::unexpected(std::move(windows.error()));
    }
    std::vector<types::WindowInfo> infos;
    infos.reserve(windows->size());
    for (KWinWindow& w : *windows) {
        std::optional<std::string> output;
        if (!w.output.empty()) {
            output = std::move(w.output);
        }
        infos.push_back({std::move(w.id), std::move(w.caption), std::move(output)});
    }
    co_return infos;
}

asio::awaitable<core::Result<>> KWinWindowManager::shuttle_window(std::string id, bool to_bottom) {
    auto reply = co_await proxy_->list_outputs();
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto outputs = co_await read_reply(std::move(*reply), &parse_outputs);
    if (!outputs) {
        co_return std::unexpected(std::move(outputs.error()));
    }
    auto target = choose_target(std::move(*outputs), to_bottom, output_);
    if (!target) {
        co_return std::unexpected(std::move(target.error()));
    }
    auto moved = co_await proxy_->move_window_to_output(std::move(id), std::move(*target));
    if (!moved) {
        co_return std::unexpected(std::move(moved.error()));
    }
    if (*moved != "ok") {
        co_return core::fail("KWin moveWindowToOutput failed: {}", *moved);
    }
    co_return core::Result<>{};
}

} // namespace vanter::backend
