/*
 * Tests the relay frame format and its readers. A frame is a nine-byte header (type byte,
 * big-endian stream id, big-endian payload length) followed by the payload, as the header rows
 * spell out byte by byte. The incremental FrameParser is fed arbitrary pieces, and its output must
 * not depend on where the stream is cut. readFrame, the buffered FrameReader and writeFrame run
 * over a loopback pair of sockets, including cut streams, oversized lengths and several threads
 * writing under one mutex. Truncation rows are shared between the parser test and the socket
 * tests.
 */
#include "lan/frame.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.hpp"
#include "support/fake_relay.hpp"

namespace {

using testing_support::encodeFrame;
using testing_support::loopbackPair;
using testing_support::randomBytes;
using testing_support::readFor;

// Lets rows spell wire bytes as numbers, each narrowed to one char.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Builds a header with any length and no payload, so oversized lengths can be sent without their
// bytes. Type and stream id come from the first five bytes of a payload-free frame. The length
// field is taken from bytes 1 to 4 of a frame whose stream id is the length, which relies on both
// fields using the same four-byte encoding. For example, header(2, 1, 5) gives 02 00000001
// 00000005.
std::string header(std::uint8_t type, std::uint32_t streamId, std::uint32_t length) {
  return encodeFrame(type, streamId).substr(0, 5) + encodeFrame(0, length).substr(1, 4);
}

// The parser's whole output for bytes fed in pieces of the given sizes (the
// rest in one piece at the end).
struct Parsed {
  std::vector<lan::Frame> frames;
  // The status that ended the last drain. NeedMore means the input ended at or inside a frame.
  lan::FrameParser::Status last = lan::FrameParser::Status::NeedMore;
};

// Each piece is clamped to what remains, so pieces may sum past the input. After every feed the
// parser is drained until it stops returning Frame. For example, 14 bytes with pieces {20} feed
// all 14 bytes, then an empty rest.
Parsed parseInPieces(std::string_view input, const std::vector<std::size_t>& pieces) {
  lan::FrameParser parser;
  Parsed out;
  std::size_t at = 0;
  auto drain = [&] {
    lan::Frame frame;
    while ((out.last = parser.next(frame)) == lan::FrameParser::Status::Frame) out.frames.push_back(frame);
  };
  for (std::size_t size : pieces) {
    size = std::min(size, input.size() - at);
    parser.feed(input.substr(at, size));
    at += size;
    drain();
  }
  parser.feed(input.substr(at));
  drain();
  return out;
}

// Reports only the first difference, giving its index, type, id and payload size rather than the
// bytes.
testing::AssertionResult sameFrames(const std::vector<lan::Frame>& got, const std::vector<lan::Frame>& want) {
  if (got.size() != want.size()) {
    return testing::AssertionFailure() << got.size() << " frames, want " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].type != want[i].type || got[i].streamId != want[i].streamId || got[i].payload != want[i].payload) {
      return testing::AssertionFailure() << "frame " << i << " differs: type " << int(got[i].type) << " id "
                                         << got[i].streamId << " payload size " << got[i].payload.size();
    }
  }
  return testing::AssertionSuccess();
}

// ------------------------------------------------------------ header bytes

TEST(FrameHeader, EncodesBigEndianAndDecodesWithoutSignExtension) {
  struct Row {
    const char* name;
    std::uint8_t type;
    std::uint32_t streamId;
    std::uint32_t length;
    std::string wire;
  };
  // The high-bit row catches sign extension, since decodeHeader reads from a char pointer.
  const Row rows[] = {
      {"data for stream 1, 5 bytes", 2, 1, 5, bytes({0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x05})},
      {"ping answer for stream 5", 4, 5, 0, bytes({0x04, 0, 0, 0, 0x05, 0, 0, 0, 0})},
      {"every byte distinct", 3, 0x01020304, 0x05060708, bytes({0x03, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"high bits set", 0xFF, 0x80FF7F01, 0xFFFFFFFF, bytes({0xFF, 0x80, 0xFF, 0x7F, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"the largest allowed payload", 2, 0, lan::kMaxPayload, bytes({0x02, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto encoded = lan::encodeHeader(row.type, row.streamId, row.length);
    EXPECT_EQ(std::string(encoded.data(), encoded.size()), row.wire);
    const auto decoded = lan::decodeHeader(row.wire.data());
    EXPECT_EQ(decoded.type, row.type);
    EXPECT_EQ(decoded.streamId, row.streamId);
    EXPECT_EQ(decoded.length, row.length);
  }
}

// ---------------------------------------------------------- handshake line

TEST(HandshakeLine, IsCompactJsonWithTheLinkKeyTwiceAndALineFeed) {
  struct Row {
    const char* name;
    std::string key;
    std::string room;
    std::string line;
  };
  // The key is written under both linkKey and token, and the fields appear in one fixed order.
  // Quote, backslash and line feed are escaped, other bytes pass unchanged, and empty values still
  // produce all three fields.
  const Row rows[] = {
      {"plain", "K", "R", "{\"linkKey\":\"K\",\"roomId\":\"R\",\"token\":\"K\"}\n"},
      {"longer values", "lk-3f9a", "room-42", "{\"linkKey\":\"lk-3f9a\",\"roomId\":\"room-42\",\"token\":\"lk-3f9a\"}\n"},
      {"quote and backslash escaped", "a\"b", "c\\d",
       "{\"linkKey\":\"a\\\"b\",\"roomId\":\"c\\\\d\",\"token\":\"a\\\"b\"}\n"},
      {"line feed escaped, so the line stays one line", "x\ny", "r",
       "{\"linkKey\":\"x\\ny\",\"roomId\":\"r\",\"token\":\"x\\ny\"}\n"},
      {"UTF-8 passes through", "k", "房间", "{\"linkKey\":\"k\",\"roomId\":\"房间\",\"token\":\"k\"}\n"},
      {"empty values", "", "", "{\"linkKey\":\"\",\"roomId\":\"\",\"token\":\"\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lan::handshakeLine(row.key, row.room), row.line);
  }
}

// ------------------------------------------------------------- FrameParser

TEST(FrameParser, SplitsAStreamIntoFramesWhereverItIsCut) {
  // Includes an unknown type, stream ids with the top bit set, and a payload that is itself a
  // valid frame encoding. The parser must skip that payload by length and not mistake it for a
  // frame.
  const std::vector<lan::Frame> want = {
      {2, 1, "hello"},
      {4, 5, ""},
      {7, 9, encodeFrame(4, 0)},  // an unknown type whose payload looks like a ping
      {2, 3, ""},
      {3, 0xFFFFFFFF, ""},
      {2, 0x80000000, randomBytes(300, 1)},
  };
  std::string wire;
  for (const auto& f : want) wire += encodeFrame(f.type, f.streamId, f.payload);
  // Checks the helper's encoding against the literal layout before every cut relies on it.
  ASSERT_EQ(wire.substr(0, 14), bytes({0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x05, 'h', 'e', 'l', 'l', 'o'}));

  // Splits the wire into two pieces at every position, including before the first byte and after
  // the last. The stream ends on a frame boundary, so the final status must be NeedMore.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    const auto parsed = parseInPieces(wire, {cut});
    ASSERT_TRUE(sameFrames(parsed.frames, want)) << "cut at " << cut;
    EXPECT_EQ(parsed.last, lan::FrameParser::Status::NeedMore);
  }
  EXPECT_TRUE(sameFrames(parseInPieces(wire, std::vector<std::size_t>(wire.size(), 1)).frames, want))
      << "fed one byte at a time";
}

TEST(FrameParser, ManyRandomFramesInRandomPieces) {
  // A fixed seed keeps the frames and cuts the same on every run.
  std::mt19937 rng(20240611);
  std::vector<lan::Frame> want;
  std::string wire;
  for (int i = 0; i < 300; ++i) {
    // Every seventh frame is empty. Other multiples of 11 draw up to 69,999 bytes, so one payload
    // spans several pieces; the rest stay under 200. For example, i = 0 gives 0 bytes and i = 11
    // gives rng() % 70'000.
    const std::size_t size = (i % 7 == 0) ? 0 : rng() % (i % 11 == 0 ? 70'000 : 200);
    // The casts keep the low bits of the generator's output, so types and ids cover their full
    // ranges.
    lan::Frame f{static_cast<std::uint8_t>(rng()), static_cast<std::uint32_t>(rng()), randomBytes(size, rng())};
    wire += encodeFrame(f.type, f.streamId, f.payload);
    want.push_back(std::move(f));
  }
  std::vector<std::size_t> pieces;
  // Draws piece sizes of 1 to 5000 until they cover the wire. The last piece may run past the end
  // and is clamped in parseInPieces.
  for (std::size_t total = 0; total < wire.size();) {
    pieces.push_back(1 + rng() % 5000);
    total += pieces.back();
  }
  EXPECT_TRUE(sameFrames(parseInPieces(wire, pieces).frames, want));
}

TEST(FrameParser, LargestPayloadIsAllowedOneMoreIsTooLargeBeforeAnyPayload) {
  {
    SCOPED_TRACE("length 1,048,576");
    lan::FrameParser parser;
    lan::Frame frame;
    const std::string payload = randomBytes(lan::kMaxPayload, 2);
    parser.feed(header(2, 1, lan::kMaxPayload));
    // A header alone is not a frame, and neither is a payload missing its last byte.
    EXPECT_EQ(parser.next(frame), lan::FrameParser::Status::NeedMore);
    parser.feed(std::string_view(payload).substr(0, payload.size() - 1));
    EXPECT_EQ(parser.next(frame), lan::FrameParser::Status::NeedMore);
    parser.feed(std::string_view(payload).substr(payload.size() - 1));
    ASSERT_EQ(parser.next(frame), lan::FrameParser::Status::Frame);
    EXPECT_EQ(frame.payload, payload);
  }
  {
    SCOPED_TRACE("length 1,048,577");
    lan::FrameParser parser;
    lan::Frame frame;
    // A valid frame before the oversized header is still delivered.
    parser.feed(encodeFrame(2, 1, "before") + header(2, 1, lan::kMaxPayload + 1));
    ASSERT_EQ(parser.next(frame), lan::FrameParser::Status::Frame);
    EXPECT_EQ(frame.payload, "before");
    // Only the header is there: the verdict does not wait for the payload.
    EXPECT_EQ(parser.next(frame), lan::FrameParser::Status::TooLarge);
    // Later bytes, even a valid frame, do not revive the parser.
    parser.feed(std::string(16, 'p') + encodeFrame(4, 5));
    EXPECT_EQ(parser.next(frame), lan::FrameParser::Status::TooLarge) << "a failed parser stays failed";
  }
  {
    SCOPED_TRACE("length 0xFFFFFFFF");
    lan::FrameParser parser;
    lan::Frame frame;
    // The largest 32-bit length is rejected the same way.
    parser.feed(header(7, 1, 0xFFFFFFFF));
    EXPECT_EQ(parser.next(frame), lan::FrameParser::Status::TooLarge);
  }
}

// A truncated stream as both readers see it: the parser has no frame for it
// and readFrame fails at end of stream instead of returning a short frame.
struct Truncation {
  std::string name;
  std::string bytes;
  std::size_t wholeFrames = 0;  // frames complete before the cut
};

// Covers every header prefix shorter than a full header, a header alone, partial payloads and a
// whole frame followed by a partial header. Rows leave wholeFrames at 0 unless they say otherwise.
std::vector<Truncation> truncations() {
  const std::string frame = encodeFrame(2, 1, "hello");
  std::vector<Truncation> rows;
  for (std::size_t n = 1; n < lan::kHeaderSize; ++n) rows.push_back({std::to_string(n) + " header bytes", frame.substr(0, n)});
  rows.push_back({"header without its payload", frame.substr(0, lan::kHeaderSize)});
  rows.push_back({"3 of 5 payload bytes", frame.substr(0, lan::kHeaderSize + 3)});
  rows.push_back({"4 of 5 payload bytes", frame.substr(0, lan::kHeaderSize + 4)});
  rows.push_back({"a whole frame, then 2 header bytes", encodeFrame(4, 5) + frame.substr(0, 2), 1});
  return rows;
}

TEST(FrameParser, TruncatedInputGivesNoFrame) {
  for (const auto& row : truncations()) {
    SCOPED_TRACE(row.name);
    lan::FrameParser parser;
    lan::Frame frame;
    parser.feed(row.bytes);
    lan::FrameParser::Status status;
    std::vector<lan::Frame> got;
    while ((status = parser.next(frame)) == lan::FrameParser::Status::Frame) got.push_back(frame);
    // The parser holds the cut frame back and keeps waiting for more bytes.
    EXPECT_EQ(status, lan::FrameParser::Status::NeedMore);
    EXPECT_EQ(got.size(), row.wholeFrames);
  }
}

// ------------------------------------------------- readFrame / writeFrame

TEST(FrameSocket, WriteFramePutsExactBytesOnTheWire) {
  struct Row {
    const char* name;
    std::uint8_t type;
    std::uint32_t streamId;
    std::string payload;
    std::string wire;
  };
  const Row rows[] = {
      {"data hello for stream 1", 2, 1, "hello", bytes({0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x05, 'h', 'e', 'l', 'l', 'o'})},
      {"ping answer for stream 5", 4, 5, "", bytes({0x04, 0, 0, 0, 0x05, 0, 0, 0, 0})},
      {"close for stream 0xFFFFFFFF", 3, 0xFFFFFFFF, "", bytes({0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
  };
  // One socket pair serves every row, so each row's bytes must be read completely before the next
  // is written.
  auto [writer, reader] = loopbackPair();
  std::mutex lock;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row is written twice, first without a mutex and then with one, and both must put the
    // same bytes on the wire.
    for (std::mutex* l : {static_cast<std::mutex*>(nullptr), &lock}) {
      ASSERT_TRUE(lan::writeFrame(*writer, l, row.type, row.streamId, row.payload));
      // A read of the row's length must return exactly those bytes.
      EXPECT_EQ(readFor(*reader, row.wire.size()).bytes, row.wire);
    }
  }
}

TEST(FrameSocket, ReadFrameReadsFramesBackToBack) {
  const std::vector<lan::Frame> want = {
      {2, 1, "hello"},
      {2, 2, ""},  // an empty payload: the next frame starts right after the header
      {4, 5, ""},
      {7, 6, encodeFrame(4, 0) + "unknown types are read whole"},
      {2, 0xFFFFFFFE, randomBytes(lan::kMaxPayload, 3)},
      {3, 1, ""},
  };
  auto [writer, reader] = loopbackPair();
  // Writing runs on its own thread so that payloads larger than the socket's buffering can drain
  // while this thread reads.
  std::thread sender([&, &writer = writer] {
    for (const auto& f : want) (void)lan::writeFrame(*writer, nullptr, f.type, f.streamId, f.payload);
  });
  std::vector<lan::Frame> got;
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto frame = lan::readFrame(*reader);
    if (!frame) {
      ADD_FAILURE() << "frame " << i << ": " << frame.error();
      // Shutting the writer down lets a sender blocked in a write return, so join does not hang.
      writer->shutdown();
      break;
    }
    got.push_back(*frame);
  }
  sender.join();
  EXPECT_TRUE(sameFrames(got, want));
}

TEST(FrameSocket, OversizedFrameFailsAndLeavesItsPayloadUnread) {
  auto [writer, reader] = loopbackPair();
  // Only the 13 bytes after the oversized header are sent. readFrame must fail after reading the
  // header and leave them unread.
  ASSERT_TRUE(writer->writeAll(header(2, 1, lan::kMaxPayload + 1) + "PAYLOAD-START"));
  auto frame = lan::readFrame(*reader);
  ASSERT_FALSE(frame);
  EXPECT_NE(frame.error().find(lan::kFrameTooLarge), std::string::npos) << frame.error();
  EXPECT_EQ(readFor(*reader, 13).bytes, "PAYLOAD-START");
}

TEST(FrameSocket, EndOfStreamInsideAFrameIsAnError) {
  auto rows = truncations();
  // An empty stream is added as a further case, where no frame begins at all.
  rows.push_back({"nothing at all", ""});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [writer, reader] = loopbackPair();
    ASSERT_TRUE(writer->writeAll(row.bytes));
    writer.reset();  // closes: the reader sees the bytes, then end of stream
    // Reads the frames that precede the cut, so that only the read meeting the cut is expected to
    // fail.
    for (std::size_t i = 0; i < row.wholeFrames; ++i) {
      auto whole = lan::readFrame(*reader);
      ASSERT_TRUE(whole) << whole.error();
    }
    auto frame = lan::readFrame(*reader);
    // gtest builds the message only on failure, when frame holds a value, so dereferencing it
    // there is valid.
    EXPECT_FALSE(frame) << "got a frame of type " << int(frame->type) << " with " << frame->payload.size()
                        << " payload bytes";
  }
}

TEST(FrameSocket, EndOfStreamSaysWhetherItCutAFrame) {
  const std::string hundred = encodeFrame(2, 1, std::string(100, 'x'));
  const struct {
    const char* name;
    std::string bytes;
    std::size_t wholeFrames;
    const char* error;
  } rows[] = {
      {"nothing", "", 0, "EOF"},
      {"after a whole frame", encodeFrame(4, 5), 1, "EOF"},
      {"right after a header", hundred.substr(0, lan::kHeaderSize), 0, "unexpected EOF"},
      {"7 of 100 payload bytes", hundred.substr(0, lan::kHeaderSize + 7), 0, "unexpected EOF"},
  };
  for (const auto& row : rows) {
    // readFrame, and the buffered reader with a buffer smaller than the
    // frame, about the size of a header and large.
    for (const std::size_t buffer : {std::size_t{0}, std::size_t{9}, std::size_t{16}, std::size_t{256} << 10}) {
      SCOPED_TRACE(std::string(row.name) + (buffer ? ", buffer of " + std::to_string(buffer) : ", readFrame"));
      auto [writer, reader] = loopbackPair();
      ASSERT_TRUE(writer->writeAll(row.bytes));
      writer.reset();
      std::string error;
      if (buffer == 0) {
        for (std::size_t i = 0; i < row.wholeFrames; ++i) ASSERT_TRUE(lan::readFrame(*reader));
        auto frame = lan::readFrame(*reader);
        ASSERT_FALSE(frame);
        error = frame.error();
      } else {
        // A nonzero size selects FrameReader with that buffer size in place of readFrame.
        lan::FrameReader frames(*reader, buffer);
        for (std::size_t i = 0; i < row.wholeFrames; ++i) ASSERT_TRUE(frames.next());
        auto frame = frames.next();
        ASSERT_FALSE(frame);
        error = frame.error();
      }
      EXPECT_EQ(error, row.error);
    }
  }
}

TEST(FrameSocket, FramesWrittenUnderOneLockNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kFramesEach = 200;
  // Each payload names its thread and sequence number throughout, so a torn
  // frame cannot pass for a whole one.
  auto payloadOf = [](int thread, int seq) {
    // Repeats one unit as often as it fits in kMaxDataChunk. For example, thread 1, sequence 23
    // repeats the five-byte unit "1:23;".
    const std::string unit = std::to_string(thread) + ":" + std::to_string(seq) + ";";
    std::string payload;
    while (payload.size() + unit.size() <= lan::kMaxDataChunk) payload += unit;
    return payload;
  };
  auto [writer, reader] = loopbackPair();
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread sends 200 frames of type 2 whose stream id is its own number.
    threads.emplace_back([&, t, &writer = writer] {
      for (int i = 0; i < kFramesEach; ++i) {
        (void)lan::writeFrame(*writer, &lock, 2, static_cast<std::uint32_t>(t), payloadOf(t, i));
      }
    });
  }
  // Threads may interleave between frames, but each thread's frames must arrive whole and in
  // sequence order.
  auto readAll = [&, &reader = reader]() -> testing::AssertionResult {
    std::vector<int> nextSeq(kThreads, 0);
    for (int n = 0; n < kThreads * kFramesEach; ++n) {
      auto frame = lan::readFrame(*reader);
      if (!frame) return testing::AssertionFailure() << "frame " << n << ": " << frame.error();
      if (frame->type != 2 || frame->streamId >= static_cast<std::uint32_t>(kThreads)) {
        return testing::AssertionFailure() << "frame " << n << " has type " << int(frame->type) << " id "
                                           << frame->streamId;
      }
      const int t = static_cast<int>(frame->streamId);
      if (frame->payload != payloadOf(t, nextSeq[t]++)) {
        return testing::AssertionFailure() << "frame " << n << " of thread " << t << " is torn or out of order";
      }
    }
    return testing::AssertionSuccess();
  };
  const auto result = readAll();
  // Shutting the writer down on failure unblocks threads still writing, so the joins return.
  if (!result) writer->shutdown();
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(result);
}

}  // namespace
