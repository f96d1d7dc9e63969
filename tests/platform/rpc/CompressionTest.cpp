/*
 * Tests the deflate and inflate helpers: round trips in the zlib and gzip wrappers, exchange with
 * Python's own modules, the output limit of Inflate and its error texts, and the choice to send a
 * deflated body only when it shrinks. It also tests the frame header and the reading of
 * Accept-Encoding. A replaced global operator new records the largest allocation while the current
 * thread has tracking on, which is how the test of a highly compressed input shows that Inflate
 * stays near its limit.
 */
#include "platform/rpc/Compression.h"

#include <cstdlib>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "client/Child.h"

// The largest single allocation made through operator new while this thread tracks them: how an
// inflate bounded by a limit is seen to stay under it.
namespace {
// thread_local, so allocations on other threads neither count nor race with the test.
thread_local bool gTracking = false;
thread_local std::size_t gLargest = 0;
}  // namespace

// The replacements pair with each other; the compiler cannot see that new is malloc here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (gTracking) gLargest = std::max(gLargest, n);
  // malloc(0) may return null, so at least one byte is asked for, and a null result then always
  // means failure.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Frees what the replaced new took from malloc; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qor::rpc {
namespace {

using Status = Inflated::Status;

// A fixed seed gives the same bytes every run; random bytes do not shrink, so they serve as
// incompressible data.
std::string RandomBytes(std::size_t n) {
  std::mt19937 random(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

// Text that compresses as answers do: rows that repeat with small differences.
std::string Rows(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "<ROW ID=\"" + std::to_string(i) + "\" NOME=\"Padaria São João\"/>";
  return s;
}

// Runs python3 with the program, feeding input on stdin and returning stdout; a nonzero exit fails
// the test and shows stderr.
std::string Python(const std::string& program, const std::string& input) {
  test::ChildOptions o;
  o.input = input;
  const test::ChildResult r = test::RunChild({"/usr/bin/python3", "-c", program}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(Compression, WhatIsDeflatedInflatesBackAtEveryLevel) {
  const std::string cases[] = {"", "x", "{\"id\":1,\"result\":[\"Linux\"]}", Rows(20000), RandomBytes(100000)};
  for (const Wrapper wrapper : {Wrapper::Zlib, Wrapper::Gzip})
    for (const int level : {1, 6, 9})
      for (const std::string& data : cases) {
        const std::string deflated = Deflate(data, level, wrapper);
        // The limit is exactly the input's size, which Inflate accepts.
        const Inflated back = Inflate(deflated, data.size(), wrapper);
        ASSERT_EQ(back.status, Status::Ok) << back.error;
        EXPECT_EQ(back.data, data) << "level " << level << ", " << data.size() << " bytes";
      }
  // Answers shrink several times over.
  EXPECT_LT(Deflate(Rows(20000), 1).size() * 5, Rows(20000).size());
}

// The formats are the standard ones: Python's zlib and gzip modules read ours, and we theirs.
TEST(Compression, TheFormatsAreZlibAndGzip) {
  const std::string data = Rows(5000);
  EXPECT_EQ(Python("import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))",
                   Deflate(data, 1)),
            data);
  EXPECT_EQ(Python("import sys, gzip; sys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))",
                   Deflate(data, 1, Wrapper::Gzip)),
            data);
  const std::string theirs =
      Python("import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))", data);
  // Inflate's wrapper defaults to zlib, as Deflate's does, which is why the gzip stream below is
  // Corrupt.
  const Inflated ours = Inflate(theirs, data.size());
  ASSERT_EQ(ours.status, Status::Ok) << ours.error;
  EXPECT_EQ(ours.data, data);
  // A gzip stream is not a zlib one.
  EXPECT_EQ(Inflate(Deflate(data, 1, Wrapper::Gzip), data.size()).status, Status::Corrupt);
}

TEST(Compression, InflateStopsAtItsLimit) {
  const std::string data = Rows(1000);
  const std::string deflated = Deflate(data, 1);
  EXPECT_EQ(Inflate(deflated, data.size()).status, Status::Ok);  // exactly the limit
  EXPECT_EQ(Inflate(deflated, data.size() + 1).data, data);
  // One byte under the output size fails as TooLarge and returns no partial data.
  const Inflated over = Inflate(deflated, data.size() - 1);
  EXPECT_EQ(over.status, Status::TooLarge);
  EXPECT_TRUE(over.data.empty());
  // A limit of 0 admits only an empty output.
  EXPECT_EQ(Inflate(Deflate("", 1), 0).status, Status::Ok);
  EXPECT_EQ(Inflate(Deflate("a", 1), 0).status, Status::TooLarge);
}

// 64 MiB of zeros deflate to about 64 KiB; inflating them under a 1 MiB limit never holds more
// than the limit.
TEST(Compression, ABombFailsWithoutAllocatingPastTheLimit) {
  std::string bomb;
  {
    // The 64 MiB input is freed at the end of this block, before the inflate runs.
    const std::string zeros(std::size_t{64} << 20, '\0');
    bomb = Deflate(zeros, 9);
  }
  ASSERT_LT(bomb.size(), std::size_t{100} << 10);
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  // Tracking covers only the Inflate call, so the largest request recorded is Inflate's own.
  gLargest = 0;
  gTracking = true;
  const Inflated r = Inflate(bomb, kLimit);
  gTracking = false;
  EXPECT_EQ(r.status, Status::TooLarge);
  EXPECT_GT(gLargest, kLimit / 2);       // the buffer did grow towards the limit
  EXPECT_LE(gLargest, kLimit + 1);       // and no further (a string's size, plus its terminator)
}

TEST(Compression, CorruptStreamsSayWhatIsWrong) {
  const std::string good = Deflate(Rows(100), 1);
  // Each corruption yields Corrupt, a fixed error text and no data: cutting the last two bytes
  // drops part of the trailing checksum, and flipping the low bit of the last byte spoils it.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"not zlib", "this is no zlib stream", "incorrect header check"},
      {"empty", "", "the stream ends early"},
      {"truncated", good.substr(0, good.size() / 2), "the stream ends early"},
      {"without its checksum", good.substr(0, good.size() - 2), "the stream ends early"},
      {"bytes after its end", good + "x", "data after the end of the stream"},
      {"a bad checksum", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1), "incorrect data check"},
  };
  for (const Case& c : cases) {
    const Inflated r = Inflate(c.bytes, 1 << 20);
    EXPECT_EQ(r.status, Status::Corrupt) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_TRUE(r.data.empty()) << c.what;
  }
}

TEST(Compression, OnlyWhatShrinksIsDeflated) {
  // An empty optional means the input is sent as it is: empty input, one byte and random data
  // would not get smaller.
  EXPECT_FALSE(DeflateIfSmaller("", 1));
  EXPECT_FALSE(DeflateIfSmaller("a", 1));
  EXPECT_FALSE(DeflateIfSmaller(RandomBytes(100000), 1));
  const auto rows = DeflateIfSmaller(Rows(1000), 1);
  ASSERT_TRUE(rows);
  EXPECT_EQ(Inflate(*rows, 1 << 20).data, Rows(1000));
}

TEST(Compression, FramesAreDeflatedFromTheirThresholdWhenThatShrinksThem) {
  const std::string rows = Rows(1000);
  // A body is deflated when its size reaches minBytes and the result is smaller; a threshold of 0
  // turns deflating off.
  struct Case {
    const char* what;
    std::string body;
    std::size_t minBytes;
    bool deflated;
  } cases[] = {
      {"below the threshold", rows, rows.size() + 1, false},
      {"at the threshold", rows, rows.size(), true},
      {"threshold 0 (off)", rows, 0, false},
      {"incompressible", RandomBytes(50000), 1000, false},
  };
  for (const Case& c : cases) {
    const FrameBody f = CompressFrameBody(c.body, c.minBytes, 1);
    EXPECT_EQ(f.deflated, c.deflated) << c.what;
    if (c.deflated) {
      EXPECT_LT(f.bytes.size(), c.body.size()) << c.what;
      EXPECT_EQ(InflateFrameBody(f.bytes, c.body.size()).body, c.body) << c.what;
    } else {
      EXPECT_EQ(f.bytes, c.body) << c.what;
    }
  }
  // Four bytes: the length big-endian in the low three, and the top bit of the first byte set when
  // the body is deflated.
  EXPECT_EQ(FrameHeader(0x123456, false), (std::array<unsigned char, 4>{0x00, 0x12, 0x34, 0x56}));
  EXPECT_EQ(FrameHeader(0x123456, true), (std::array<unsigned char, 4>{0x80, 0x12, 0x34, 0x56}));
}

TEST(Compression, FrameErrorsAreTheProtocolsTexts) {
  const std::string rows = Rows(1000);
  // The limit given to InflateFrameBody is the largest inflated body allowed; these rows exceed
  // 1000 bytes.
  EXPECT_EQ(InflateFrameBody(Deflate(rows, 1), 1000).error,
            "Frame of more than 1000 bytes exceeds the maximum of 1000");
  EXPECT_EQ(InflateFrameBody("garbage", 1000).error, "Corrupt compressed frame: incorrect header check");
  EXPECT_EQ(InflateFrameBody(Deflate(rows, 1), rows.size()).error, "");
}

TEST(Compression, AcceptEncodingAllowsGzipByNameOrStarWithAQualityAboveZero) {
  // A named gzip decides by its own weight wherever the star stands. The weight q is read in any
  // letter case and must be a number above 0 and at most 1; other parameters and empty list items
  // are skipped.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"identity", false},
      {"deflate, br", false},
      {"deflate, gzip;q=0.5", true},
      {"gzip, deflate, br, zstd", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;Q=0.001", true},
      {"gzip ; q=1.0 , br", true},
      {"*", true},
      {"*;q=0", false},
      {"br, *;q=0.1", true},
      {"gzip;q=0, *", false},  // named: the star does not override
      {"*, gzip;q=0", false},
      {"*;q=0, gzip", true},
      {"gzip;level=9", true},  // other parameters are no weight
      {"gzip;q=2", false},     // a weight out of range allows nothing
      {"gzip;q=abc", false},
      {" , ,gzip", true},
  };
  for (const auto& [header, accepts] : cases) EXPECT_EQ(AcceptsGzip(header), accepts) << '"' << header << '"';
}

}  // namespace
}  // namespace qor::rpc
