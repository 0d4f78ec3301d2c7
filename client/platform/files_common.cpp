// What File does the same way on every platform; close() is the platform's.

#include <utility>

#include "platform/files.hpp"

namespace platform {

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), locked_(std::exchange(other.locked_, false)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

File::~File() { (void)close(); }

}  // namespace platform
