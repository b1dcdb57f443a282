#pragma once
// A scratch directory for a test.

#include <filesystem>
#include <string>
#include <string_view>

namespace vanter::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "vanter-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return root_ / rel; }
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }

    // Writes text into the file rel, creating the directories on its way.
    void write(const std::string& rel, std::string_view text) const;

private:
    std::filesystem::path root_;
};

} // namespace vanter::test
