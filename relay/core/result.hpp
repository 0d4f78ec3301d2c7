#pragma once
// Refusals of the service: an HTTP status and the sentence the user reads.

#include <expected>
#include <string>
#include <utility>

namespace relay {

struct ApiError {
  int status = 500;
  /// A complete Simplified Chinese sentence, shown to the user unchanged.
  std::string message;
};

template <class T>
using Result = std::expected<T, ApiError>;

inline std::unexpected<ApiError> refuse(int status, std::string message) {
  return std::unexpected(ApiError{status, std::move(message)});
}

/// The refusal for faults of the service itself (storage, randomness); the
/// cause goes to the log, never to the caller.
std::unexpected<ApiError> internalError(const std::string& cause);

}  // namespace relay
