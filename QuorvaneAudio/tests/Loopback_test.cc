// Byte counts that are not whole frames: the interface table counts frames, so only a direct
// call can hand the handler these.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Loopback.h"

namespace {

TEST(Loopback, IgnoresPartialFrames) {
  auto loop = std::make_unique<aspl::Loopback>();
  ASSERT_EQ(loop->OnStartIO(), 0);
  const Float32 in[6] = {1.5f, -2.5f, 3.5f, -4.5f, 5.5f, -6.5f};

  // Under one frame: neither the ring nor the buffer is touched.
  for (UInt32 bytes : {0u, 1u, 4u, 7u}) {
    loop->OnWriteMixedOutput(nullptr, 0, 10, in, bytes);
    Float32 out[2] = {42.0f, 42.0f};
    loop->OnReadClientInput(nullptr, nullptr, 0, 10, out, bytes);
    EXPECT_EQ(out[0], 42.0f) << bytes;
    loop->OnReadClientInput(nullptr, nullptr, 0, 10, out, sizeof out);
    EXPECT_EQ(out[0], 0.0f) << bytes;
    EXPECT_EQ(out[1], 0.0f) << bytes;
  }

  // Two and a half frames move two; the buffer's last four bytes keep what they held.
  loop->OnWriteMixedOutput(nullptr, 0, 10, in, 20);
  Float32 out[6] = {9, 9, 9, 9, 9, 9};
  loop->OnReadClientInput(nullptr, nullptr, 0, 10, out, 20);
  EXPECT_EQ(std::vector<Float32>(out, out + 6),
            (std::vector<Float32>{1.5f, -2.5f, 3.5f, -4.5f, 9, 9}));
  // The half frame was not written either.
  loop->OnReadClientInput(nullptr, nullptr, 0, 12, out, 8);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

TEST(Loopback, AWriteLongerThanTheRingKeepsItsLastLap) {
  auto loop = std::make_unique<aspl::Loopback>();
  const UInt32 frames = aspl::Loopback::kFrames + 10;
  std::vector<Float32> in(frames * 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<Float32>(i);
  loop->OnWriteMixedOutput(nullptr, 0, 0, in.data(), frames * 8);
  std::vector<Float32> out(frames * 2, 7.0f);
  loop->OnReadClientInput(nullptr, nullptr, 0, 0, out.data(), frames * 8);
  // Slots 0..9 hold the second lap; the read's own second lap finds them already taken.
  EXPECT_EQ(out[0], in[aspl::Loopback::kFrames * 2]);
  EXPECT_EQ(out[19], in[aspl::Loopback::kFrames * 2 + 19]);
  EXPECT_EQ(out[20], in[20]);
  EXPECT_EQ(out[aspl::Loopback::kFrames * 2], 0.0f);
}

}  // namespace
