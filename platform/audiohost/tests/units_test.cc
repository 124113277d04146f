// The parts of the audio host that take outside input without a daemon around them: the device
// file and the framing of the socket stream.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "audiohost/device_file.h"
#include "audiohost/protocol.h"
#include "audiohost/wire.h"

namespace audiohost {
namespace {

// The three entries cover a field that is given, one that is left out and one that is given as
// "unreadable", since each has its own outcome in the World.
TEST(DeviceFile, ReadsEveryField) {
  World w;
  std::string error;
  ASSERT_TRUE(parseDeviceFile(R"({"devices": [
      {"uid": "spk", "name": "Speakers", "transport": "bltn", "output": 2, "volume": 0.25,
       "mute": true},
      {"uid": "hp", "transport": "usb ", "dflt": "unreadable", "plugged": false,
       "drift": -100000},
      {"uid": "mic", "output": 0, "input": 1, "dflt": false, "drift": 250}],
    "defaultOutput": "spk"})",
                              w, error))
      << error;
  // An ASSERT, because the lines below index the devices and would run past the end of a shorter
  // list.
  ASSERT_EQ(w.devices.size(), 3u);
  EXPECT_EQ(w.defaultOutput, "spk");
  EXPECT_EQ(w.devices[0].name, "Speakers");
  EXPECT_EQ(w.devices[0].transport, fourCC("bltn"));
  // Exact equality works here because 0.25 has an exact binary form; a value such as 0.3 could
  // differ after conversion to float.
  EXPECT_EQ(w.devices[0].volume, 0.25f);
  EXPECT_EQ(w.devices[0].mute, true);
  EXPECT_EQ(w.devices[1].name, "hp");  // the uid stands in for a missing name
  // "unreadable" is a legal value that leaves the field empty, which differs from false: the third
  // device's false is stored as 0.
  EXPECT_FALSE(w.devices[1].canBeDefault.has_value());
  EXPECT_FALSE(w.devices[1].volume.has_value());
  EXPECT_FALSE(w.devices[1].plugged);
  EXPECT_EQ(w.devices[2].canBeDefault, 0u);
  EXPECT_EQ(w.devices[2].inputChannels, 1u);
  EXPECT_EQ(w.devices[0].driftPPM, 0);  // the host's time
  // The lowest drift accepted; the table of bad files below refuses one step further, -100001.
  EXPECT_EQ(w.devices[1].driftPPM, -100000);
  EXPECT_EQ(w.devices[2].driftPPM, 250);
}

// Each row pairs a text with a fragment its error must contain, so the rest of the wording is free
// to change. The last three rows pin what "defaultOutput" needs: a listed uid, on a device that
// has output channels and is plugged in.
TEST(DeviceFile, RefusesBadFilesWithTheirPlace) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "not valid JSON"},
      {"{\"devices\": [", "not valid JSON"},
      {"[]", "\"devices\" array"},
      {"{\"devices\": {}}", "\"devices\" array"},
      {"{\"devices\": [7]}", "devices[0]: not an object"},
      {"{\"devices\": [{\"name\": \"x\"}]}", "devices[0]: \"uid\""},
      {"{\"devices\": [{\"uid\": \"\"}]}", "devices[0]: \"uid\""},
      {"{\"devices\": [{\"uid\": \"a\"}, {\"uid\": \"a\"}]}",
       "devices[1]: uid \"a\" appears twice"},
      {"{\"devices\": [{\"uid\": \"a\", \"transport\": \"toolong\"}]}", "\"transport\""},
      {"{\"devices\": [{\"uid\": \"a\", \"output\": -1}]}", "\"output\""},
      {"{\"devices\": [{\"uid\": \"a\", \"input\": 1.5}]}", "\"input\""},
      {"{\"devices\": [{\"uid\": \"a\", \"output\": 100000}]}", "\"output\""},
      {"{\"devices\": [{\"uid\": \"a\", \"dflt\": \"maybe\"}]}", "\"dflt\""},
      {"{\"devices\": [{\"uid\": \"a\", \"volume\": 2}]}", "\"volume\""},
      {"{\"devices\": [{\"uid\": \"a\", \"mute\": 1}]}", "\"mute\""},
      {"{\"devices\": [{\"uid\": \"a\", \"drift\": 100001}]}", "\"drift\""},
      {"{\"devices\": [{\"uid\": \"a\", \"drift\": -100001}]}", "\"drift\""},
      {"{\"devices\": [{\"uid\": \"a\", \"drift\": 1.5}]}", "\"drift\""},
      {"{\"devices\": [{\"uid\": \"a\", \"drift\": \"fast\"}]}", "\"drift\""},
      {"{\"devices\": [{\"uid\": \"a\"}], \"defaultOutput\": \"b\"}", "\"defaultOutput\""},
      {"{\"devices\": [{\"uid\": \"a\", \"output\": 0}], \"defaultOutput\": \"a\"}",
       "\"defaultOutput\""},
      {"{\"devices\": [{\"uid\": \"a\", \"plugged\": false}], \"defaultOutput\": \"a\"}",
       "\"defaultOutput\""},
  };
  for (const auto& c : cases) {
    World w;
    std::string error;
    EXPECT_FALSE(parseDeviceFile(c.text, w, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
  }
}

// Lays out a frame by hand: two 4-byte sizes in the machine's own byte order, then the body. The
// sizes are not checked against the body, so a test can announce a head or data that never
// follows.
std::string frame(uint32_t headSize, uint32_t dataSize, const std::string& body) {
  std::string f(8, '\0');
  memcpy(&f[0], &headSize, 4);
  memcpy(&f[4], &dataSize, 4);
  return f + body;
}

TEST(Decoder, CutsMessagesAcrossArbitraryChunks) {
  std::string stream = encode({{"op", "a"}}, "xyz", 3) + encode({{"op", "b"}});
  // Chunks of one byte split the stream at every possible place, the size fields included; the
  // last round feeds both messages at once.
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    Decoder d;
    std::vector<Message> got;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      // The last chunk may be short: 10 bytes in chunks of 4 would go in as 4, 4 and 2.
      d.feed(stream.data() + i, std::min(chunk, stream.size() - i));
      Message m;
      Decoder::Result r;
      while ((r = d.next(m)) == Decoder::kMessage) got.push_back(m);
      // Once the complete messages are drained the decoder must ask for more, at the end of the
      // stream too; kBad here would mean that a partial frame was taken for a broken one.
      ASSERT_EQ(r, Decoder::kNeedMore);
    }
    ASSERT_EQ(got.size(), 2u) << chunk;
    EXPECT_EQ(got[0].head["op"], "a");
    EXPECT_EQ(got[0].data, "xyz");
    EXPECT_EQ(got[1].head["op"], "b");
    // When one feed carries both messages, the same Message object is filled twice, so this also
    // checks that "xyz" from the first does not linger in the second.
    EXPECT_EQ(got[1].data, "");
  }
}

TEST(Decoder, GarbageMakesTheStreamBadForGood) {
  // The sizes of the two non-object heads match their bodies exactly (5 bytes and 4), so it is the
  // content that gets them refused. The oversized ones must fail on the sizes alone, as the bytes
  // they announce never come.
  const std::string cases[] = {
      frame(0, 0, ""),                       // no head at all
      frame(uint32_t(kMaxHead + 1), 0, ""),  // head beyond the limit, before it arrives
      frame(2, uint32_t(kMaxData + 1), "{}"),
      frame(5, 0, "[1,2]"),  // JSON, but not an object
      frame(4, 0, "{op:"),   // not JSON
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8),
  };
  for (const auto& c : cases) {
    Decoder d;
    d.feed(c.data(), c.size());
    Message m;
    EXPECT_EQ(d.next(m), Decoder::kBad);
    // A well-formed frame after the bad one must not revive the decoder: with the framing lost,
    // there is no telling where a message starts.
    std::string good = encode({{"op", "ping"}});
    d.feed(good.data(), good.size());
    EXPECT_EQ(d.next(m), Decoder::kBad);
  }
}

// Mutated inputs: whatever the bytes, a clear result and never a crash (run it under ASan).
TEST(Mutations, NeitherParserFallsOverOnMangledInput) {
  const std::string file = R"({"devices": [{"uid": "spk", "name": "S", "transport": "bltn",
      "output": 2, "input": 1, "dflt": "unreadable", "volume": 0.5, "mute": false}],
      "defaultOutput": "spk"})";
  const std::string stream =
      encode({{"op", "get"}, {"obj", 1}, {"sel", 1684370979}}, "ab", 2) + encode({{"op", "ping"}});
  // The fixed seed makes a failing run repeatable. All rounds draw from this one generator, and a
  // bad stream ends its draws early, so a change in what the decoder refuses also changes the
  // inputs of later rounds.
  std::mt19937 gen(7);
  for (int round = 0; round < 3000; ++round) {
    std::string f = file, m = stream;
    for (std::string* text : {&f, &m}) {
      int edits = 1 + int(gen() % 4);
      // The check for empty text keeps the modulo below from dividing by zero.
      for (int e = 0; e < edits && !text->empty(); ++e) {
        size_t at = gen() % text->size();
        switch (gen() % 3) {
          case 0:
            (*text)[at] = char(gen());
            break;
          case 1:
            // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
            text->erase(at, 1 + gen() % 8);
            break;
          default:
            text->insert(at, 1, char(gen()));
            break;
        }
      }
    }
    World w;
    std::string error;
    // A mangled file may still be valid, so success is accepted as it is; only a refusal is held
    // to a rule, that it gives a reason.
    if (!parseDeviceFile(f, w, error)) {
      EXPECT_FALSE(error.empty());
    }
    Decoder d;
    size_t at = 0;
    while (at < m.size()) {
      // Feeds of 1 to 16 bytes, cut to what is left, so that damaged frames also arrive in pieces.
      size_t n = std::min<size_t>(1 + gen() % 16, m.size() - at);
      d.feed(m.data() + at, n);
      at += n;
      Message msg;
      Decoder::Result r;
      while ((r = d.next(msg)) == Decoder::kMessage) EXPECT_TRUE(msg.head.is_object());
      if (r == Decoder::kBad) break;
    }
  }
}

TEST(FourCC, ParsesCodesAndNumbers) {
  uint32_t code = 0;
  EXPECT_TRUE(parseFourCC("nope", code));
  EXPECT_EQ(code, fourCC("nope"));
  // The same code in decimal: 1852797029 is 0x6E6F7065, the bytes of "nope" with the first letter
  // highest.
  EXPECT_TRUE(parseFourCC("1852797029", code));
  EXPECT_EQ(code, fourCC("nope"));
  EXPECT_FALSE(parseFourCC("abc", code));
  // All digits, but above 4294967295, the largest value 32 bits hold.
  EXPECT_FALSE(parseFourCC("99999999999", code));
  EXPECT_FALSE(parseFourCC("", code));
  EXPECT_EQ(fourCCText(fourCC("bltn")), "bltn");
  // The top byte, 0x01, is not printable and shows as "?"; 0x62, 0x6C and 0x74 are "blt".
  EXPECT_EQ(fourCCText(0x01626C74u), "?blt");
}

}  // namespace
}  // namespace audiohost
