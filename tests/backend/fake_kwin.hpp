#pragma once
// A stand-in for the KWin script's service on a private D-Bus daemon, told
// per test what to answer.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "private_bus.hpp"

namespace vanter::test {

// What one member answers: a string, a D-Bus error, or nothing at all. A
// string may come late: the stand-in then holds its own event loop, and
// serves nothing else, until the delay has passed.
struct Answer {
    enum class Kind { Text, Error, Hang };
    Kind kind = Kind::Text;
    std::string text;
    std::chrono::milliseconds delay{0};

    static Answer reply(std::string text) { return {Kind::Text, std::move(text)}; }
    static Answer reply_after(std::chrono::milliseconds delay, std::string text) {
        return {Kind::Text, std::move(text), delay};
    }
    static Answer error(std::string text) { return {Kind::Error, std::move(text)}; }
    static Answer hang() { return {Kind::Hang, {}}; }
};

inline constexpr const char* kFakeErrorName = "org.kde.KWin.Error.Test";

// Owns "org.kde.KWin" on the bus and, unless told otherwise, serves the
// object "/Vanter" with the script's three members. Runs its own event loop
// thread.
class FakeKWin {
public:
    explicit FakeKWin(const std::string& address, bool with_object = true);
    ~FakeKWin();

    // listWindows answers "[]", listOutputs two outputs stacked vertically
    // and moveWindowToOutput "ok" until told otherwise.
    void answer(const std::string& member, Answer answer);
    void reset();

    int calls(const std::string& member) const;
    // The arguments of every moveWindowToOutput, in order.
    std::vector<std::pair<std::string, std::string>> moves() const;

private:
    void serve(const std::string& member, sdbus::Result<std::string>&& result);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;

    mutable std::mutex mutex_; // guards everything below
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> calls_;
    std::vector<std::pair<std::string, std::string>> moves_;
    std::vector<sdbus::Result<std::string>> unanswered_; // the hung calls
};

} // namespace vanter::test
