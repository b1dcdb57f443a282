/*
 * Answers D-Bus calls under KWin's name from a table of replies that a test can change while the
 * service runs. Calls arrive on the connection's event loop thread and end in serve(), which
 * counts them and picks the answer. The test's thread sets answers and reads counts and moves
 * meanwhile, so both sides go through one mutex.
 */
#include "fake_kwin.hpp"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace vanter::test {

namespace {

const char* const kInterface = "org.kde.KWin.Script.vanterShuttle";

} // namespace

FakeKWin::FakeKWin(const std::string& address, bool with_object) {
    // Fills in the default answers before a call can arrive.
    reset();
    connection_ = sdbus::createSessionBusConnectionWithAddress(address);
    connection_->requestName("org.kde.KWin");
    if (with_object) {
        object_ = sdbus::createObject(*connection_, "/Vanter");
        for (const char* member : {"listWindows", "listOutputs"}) {
            object_->registerMethod(member)
                .onInterface(kInterface)
                .implementedAs([this, member](sdbus::Result<std::string>&& result) {
                    serve(member, std::move(result));
                });
        }
        object_->registerMethod("moveWindowToOutput")
            .onInterface(kInterface)
            .implementedAs(
                [this](sdbus::Result<std::string>&& result, std::string id, std::string output) {
                    {
                        // The lock ends with this block because serve() takes the same mutex,
                        // which is not recursive.
                        std::lock_guard lock(mutex_);
                        moves_.emplace_back(std::move(id), std::move(output));
                    }
                    serve("moveWindowToOutput", std::move(result));
                });
        object_->finishRegistration();
    }
    // Started last, so the name and the object are complete before the first call is handled.
    connection_->enterEventLoopAsync();
}

FakeKWin::~FakeKWin() {
    // The loop stops first, so no handler runs during teardown. The held results are then released
    // while the connection they came from still exists.
    connection_->leaveEventLoop();
    unanswered_.clear();
    object_.reset();
    connection_.reset();
}

void FakeKWin::answer(const std::string& member, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[member] = std::move(answer);
}

// Calls already left hanging stay in `unanswered_`; a reset does not answer them.
void FakeKWin::reset() {
    std::lock_guard lock(mutex_);
    answers_ = {
        {"listWindows", Answer::reply("[]")},
        {"listOutputs",
         Answer::reply(R"([{"name":"top","x":0,"y":0,"width":1920,"height":1080},)"
                       R"({"name":"bottom","x":0,"y":1080,"width":1620,"height":1080}])")},
        {"moveWindowToOutput", Answer::reply("ok")},
    };
    calls_.clear();
    moves_.clear();
}

int FakeKWin::calls(const std::string& member) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(member);
    return it == calls_.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, std::string>> FakeKWin::moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
}

void FakeKWin::serve(const std::string& member, sdbus::Result<std::string>&& result) {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        ++calls_[member];
        // Copied under the lock, so the delay below can pass without blocking a test that sets
        // answers or reads counts.
        answer = answers_[member];
        if (answer.kind == Answer::Kind::Hang) {
            // Keeping the result object keeps the call open without a reply; it is counted all the
            // same.
            unanswered_.push_back(std::move(result));
            return;
        }
    }
    if (answer.kind == Answer::Kind::Error) {
        result.returnError(sdbus::Error(kFakeErrorName, answer.text));
    } else {
        // On the connection's own thread: sd-bus is not thread-safe.
        std::this_thread::sleep_for(answer.delay);
        result.returnResults(answer.text);
    }
}

} // namespace vanter::test
