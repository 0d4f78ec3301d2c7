// Arbitrary relay bytes against FrameReader, the buffered reader of the
// serve loop, over a loopback connection with buffers of several sizes. It
// is driven the way the serve loop drives it (DATA frames of one stream that
// are already buffered are taken as one batch) and must yield the frames of
// the pure parser, end the same way, keep its promise that the views of a
// batch stay intact, and never crash, hang or leak.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using Status = lan::FrameParser::Status;
constexpr const char* kTarget = "frame_reader_fuzz";

void check(bool ok, const char* what) {
  if (!ok) fuzz::fail(kTarget, what);
}

void readerAgrees(std::string_view input, const fuzz::Parsed& parsed, std::size_t bufferSize) {
  static const auto listener = fuzz::listenLoopback(kTarget);
  const auto conn = fuzz::connectionHolding(kTarget, *listener, input);
  lan::FrameReader reader(*conn, bufferSize);
  std::size_t taken = 0;

  // Takes the next frame, checks it against the parser's and against what
  // peekHeader announced; nullopt at the end, whose cause is checked too.
  const auto take = [&]() -> std::optional<lan::FrameView> {
    const std::optional<lan::FrameHeader> announced = reader.peekHeader();
    auto frame = reader.next();
    if (!frame) {
      const bool tooLarge = frame.error().find(lan::kFrameTooLarge) != std::string::npos;
      check(tooLarge == (parsed.end == Status::TooLarge), "the reader and the parser disagree on the end");
      check(taken == parsed.frames.size(), "the reader ended before the parser's last frame");
      return std::nullopt;
    }
    check(taken < parsed.frames.size(), "the reader found more frames than the parser");
    check(fuzz::sameFrame(frame->type, frame->streamId, frame->payload, parsed.frames[taken]),
          "the reader and the parser disagree on a frame");
    if (announced) {
      check(announced->type == frame->type && announced->streamId == frame->streamId &&
                announced->length == frame->payload.size(),
            "peekHeader announced another frame than next returned");
    }
    ++taken;
    return *frame;
  };

  for (;;) {
    const auto frame = take();
    if (!frame) break;
    if (frame->type != lan::kData) continue;
    const std::size_t first = taken - 1;
    std::vector<std::string_view> batch{frame->payload};
    while (reader.frameBuffered()) {
      const auto header = reader.peekHeader();
      check(header.has_value(), "a buffered frame without a header");
      if (header->type != lan::kData || header->streamId != frame->streamId) break;
      const auto more = take();
      check(more.has_value(), "a buffered frame that next could not return");
      batch.push_back(more->payload);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      check(batch[i] == parsed.frames[first + i].payload, "a view of the batch changed before the batch was used");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::kSocketInputLimit) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fuzz::Parsed parsed = fuzz::parseFrames(input, 0);
  // The smallest buffer (one header) sends every payload down the path for
  // frames larger than the buffer; a middling one mixes both paths and moves
  // partial frames to the front; the default one is the serve loop's.
  const std::size_t middling = lan::kHeaderSize + 7 + (size == 0 ? 0 : data[0] % 57);
  for (std::size_t bufferSize : {std::size_t{0}, middling, std::size_t{256 * 1024}}) {
    readerAgrees(input, parsed, bufferSize);
  }
  return 0;
}
