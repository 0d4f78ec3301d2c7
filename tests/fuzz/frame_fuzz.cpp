// Arbitrary relay bytes against the frame rules: the pure parser fed in
// pieces of several sizes, and readFrame (the handshake's unbuffered reader)
// over a loopback connection. Both must agree on where frames begin and end,
// and neither may crash, hang or leak.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using Status = lan::FrameParser::Status;
constexpr const char* kTarget = "frame_fuzz";

void check(bool ok, const char* what) {
  if (!ok) fuzz::fail(kTarget, what);
}

bool same(const std::vector<lan::Frame>& a, const std::vector<lan::Frame>& b) {
  return std::ranges::equal(
      a, b, [](const lan::Frame& x, const lan::Frame& y) { return fuzz::sameFrame(x.type, x.streamId, x.payload, y); });
}

// The frames must be the input's prefix, and what follows must be what the
// end status claims: a header declaring too much, or an incomplete frame.
void checkAgainstInput(std::string_view input, const fuzz::Parsed& parsed) {
  std::size_t at = 0;
  for (const auto& frame : parsed.frames) {
    const auto header = lan::encodeHeader(frame.type, frame.streamId, static_cast<std::uint32_t>(frame.payload.size()));
    check(frame.payload.size() <= lan::kMaxPayload, "a frame above the payload bound");
    check(input.substr(at, lan::kHeaderSize) == std::string_view(header.data(), header.size()),
          "a frame whose header is not the input's");
    at += lan::kHeaderSize;
    check(input.substr(at, frame.payload.size()) == frame.payload, "a payload that is not the input's");
    at += frame.payload.size();
  }
  const std::string_view rest = input.substr(at);
  if (parsed.end == Status::TooLarge) {
    check(rest.size() >= lan::kHeaderSize && lan::decodeHeader(rest.data()).length > lan::kMaxPayload,
          "TooLarge without an oversized header");
  } else {
    check(rest.size() < lan::kHeaderSize ||
              (lan::decodeHeader(rest.data()).length <= lan::kMaxPayload &&
               rest.size() - lan::kHeaderSize < lan::decodeHeader(rest.data()).length),
          "NeedMore although a whole frame or an oversized header is there");
  }
}

void readFrameAgrees(std::string_view input, const fuzz::Parsed& parsed) {
  static const auto listener = fuzz::listenLoopback(kTarget);
  const auto conn = fuzz::connectionHolding(kTarget, *listener, input);
  std::vector<lan::Frame> frames;
  for (;;) {
    auto frame = lan::readFrame(*conn);
    if (!frame) {
      const bool tooLarge = frame.error().find(lan::kFrameTooLarge) != std::string::npos;
      check(tooLarge == (parsed.end == Status::TooLarge), "readFrame and the parser disagree on the end");
      break;
    }
    frames.push_back(std::move(*frame));
  }
  check(same(frames, parsed.frames), "readFrame and the parser disagree on the frames");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fuzz::Parsed whole = fuzz::parseFrames(input, 0);
  checkAgainstInput(input, whole);
  for (std::size_t piece : {std::size_t{1}, std::size_t{8}, std::size_t{9} + size % 23}) {
    const fuzz::Parsed pieces = fuzz::parseFrames(input, piece);
    check(same(pieces.frames, whole.frames) && pieces.end == whole.end, "the parser depends on how bytes arrive");
  }
  if (size <= fuzz::kSocketInputLimit) readFrameAgrees(input, whole);
  return 0;
}
