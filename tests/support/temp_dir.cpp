/*
 * Gives each test its own directory on disk and reads and writes whole files as raw bytes.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestotest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestosrv-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so path_ is taken from it only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code is used because a destructor must not throw.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const auto p = path_ / name;
  std::ofstream f(p, std::ios::binary);
  // Written by length, so zero octets inside `content` are kept. An existing file of that name is
  // replaced.
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kestotest
