#pragma once
// Scratch files for tests: a temporary directory removed with everything in it, and a
// file's whole content.

#include <filesystem>
#include <string>
#include <string_view>

namespace kestotest {

// A fresh directory under the system's temporary one, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();  // throws std::runtime_error when none can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in it, made or not.
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  // Writes `content` to `name` in it; returns the file's path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Everything in the file at `path`, byte for byte; empty when it cannot be read.
std::string readAll(const std::filesystem::path& path);

}  // namespace kestotest
