// WAV reading is checked against sox's own decoding of files sox wrote; writing is checked
// byte by byte and by sox reading our file back.
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture/run.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

// Gives the reference samples: sox decodes the file to headerless 32-bit floats, whose bytes are
// copied straight into the vector, channels interleaved. With -D sox adds no dither noise, which
// would otherwise blur the comparison. `raw` is overwritten on each call.
std::vector<float> sox_decode_f32(const std::filesystem::path& wav, const std::filesystem::path& raw) {
  run_or_fail("sox -D '" + wav.string() + "' -t raw -e floating-point -b 32 '" + raw.string() + "'");
  auto bytes = tindrelow::read_file(raw);
  EXPECT_TRUE(bytes.ok());
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), out.size() * 4);
  return out;
}

// One fixture for sox to write. `rate` and `channels` repeat what `sox_args` asks for, so that the
// parsed header has something to be checked against.
struct Encoding {
  const char* name;
  const char* sox_args;  // output options for sox
  uint32_t rate;
  uint16_t channels;
  bool extensible;
};

TEST(Wav, ReadsWhatSoxWritesInEveryEncoding) {
  const Encoding cases[] = {
      {"pcm16 stereo 48k", "-r 48000 -c 2 -b 16 -e signed-integer", 48000, 2, false},
      {"pcm8 mono 8k", "-r 8000 -c 1 -b 8 -e unsigned-integer", 8000, 1, false},
      {"pcm24 mono 44.1k", "-r 44100 -c 1 -b 24 -e signed-integer", 44100, 1, true},
      {"pcm32 stereo 16k", "-r 16000 -c 2 -b 32 -e signed-integer", 16000, 2, true},
      {"float32 mono 22.05k", "-r 22050 -c 1 -b 32 -e floating-point", 22050, 1, false},
      {"float64 stereo 96k", "-r 96000 -c 2 -b 64 -e floating-point", 96000, 2, false},
      {"pcm16 six channels", "-r 32000 -c 6 -b 16 -e signed-integer", 32000, 6, true},
  };
  TempDir dir;
  for (const auto& e : cases) {
    SCOPED_TRACE(e.name);
    auto wav = dir / "in.wav";
    // Each tone goes to a channel of its own, so in the six-channel file a mixed-up channel order
    // shows as a difference. At 8000 Hz the 0.05 s still give 400 samples, and the gain of -1 dB
    // keeps the peaks below full scale.
    run_or_fail(std::string("sox -D -n ") + e.sox_args + " '" + wav.string() +
                "' synth 0.05 sine 440 sine 1250 sine 3000 sine 60 sine 7000 sine 200 gain -1");
    // Byte 20 is the low byte of the format tag, after 12 bytes of RIFF header and 8 of the fmt
    // chunk's id and size. The extensible tag 0xFFFE is stored low byte first.
    auto bytes = tindrelow::read_file(wav);
    ASSERT_TRUE(bytes.ok());
    // sox picks the extensible layout itself for wide samples and many channels
    EXPECT_EQ(e.extensible, static_cast<unsigned char>((*bytes)[20]) == 0xFE) << "fixture layout";

    auto got = audio::read_wav(wav);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->rate, e.rate);
    EXPECT_EQ(got->channels, e.channels);
    auto want = sox_decode_f32(wav, dir / "ref.raw");
    // Sizes count single values, not frames. They must agree before the loop indexes both vectors.
    ASSERT_EQ(got->samples.size(), want.size());
    ASSERT_GT(want.size(), 100u);
    double max_diff = 0, peak = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      max_diff = std::max(max_diff, static_cast<double>(std::fabs(got->samples[i] - want[i])));
      peak = std::max(peak, static_cast<double>(std::fabs(want[i])));
    }
    // Tight enough to catch a wrong scale: dividing 16-bit samples by 32767 instead of 32768 would
    // be off by about 3e-5 near full scale.
    EXPECT_LT(max_diff, 1e-6);
    EXPECT_GT(peak, 0.3);  // the signal is really there
  }
}

TEST(Wav, ReadsRealSpeechRecordings) {
  std::vector<std::filesystem::path> clips = {"/usr/share/sounds/alsa/Front_Center.wav"};
  if (const char* dir = std::getenv("TINDRELOW_SPEECH_CLIPS")) {
    clips.push_back(std::filesystem::path(dir) / "en-Wikipedia-Ignore_All_Rules.wav");
  }
  TempDir tmp;
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.string());
    // An absent clip fails the test instead of skipping it.
    ASSERT_TRUE(std::filesystem::exists(clip));
    auto got = audio::read_wav(clip);
    ASSERT_TRUE(got.ok()) << got.error();
    auto rate = run_capture("soxi -r '" + clip.string() + "'");
    EXPECT_EQ(std::to_string(got->rate) + "\n", rate);
    auto want = sox_decode_f32(clip, tmp / "ref.raw");
    ASSERT_EQ(got->samples.size(), want.size());
    // Bit for bit, stricter than the tolerance used for the synthetic tones.
    EXPECT_EQ(0, std::memcmp(got->samples.contiguous().data(), want.data(), want.size() * 4));
  }
}

// A minimal RIFF builder for the malformed files sox will not write.
std::string chunk(const char* id, const std::string& body) {
  std::string out(id, 4);
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += body;
  // RIFF chunks start at even offsets, and the pad byte is not counted in the size: "odd" is
  // stored with size 3 but takes 4 bytes.
  if (body.size() % 2) out.push_back('\0');
  return out;
}
// The lowest `bytes` bytes of `v`, least significant first: le(0xC000, 2) gives 00 C0. `bytes` may
// be at most 4, the width of `v`.
std::string le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// The 16-byte PCM layout, with byte rate and frame size derived from the rest: 2 channels of 16
// bits at 16000 Hz give 64000 bytes a second and 4 bytes a frame.
std::string fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
         le(static_cast<uint32_t>(channels * bits / 8), 2) + le(bits, 2);
}
// The RIFF size leaves out its own 8-byte header but counts "WAVE", so a file without chunks says
// 4.
std::string riff(const std::string& chunks) { return "RIFF" + le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks; }

TEST(Wav, MalformedFiles) {
  const std::string pcm16 = chunk("fmt ", fmt_body(1, 2, 16000, 16));
  // The first two values are 16384 and -16384, which read as 0.5 and -0.5 when divided by 32768.
  // The cases that parse check exactly these two.
  const std::string four_frames = le(0x4000, 2) + le(0xC000, 2) + le(1, 2) + le(2, 2) + le(3, 2) + le(4, 2) +
                                  le(5, 2) + le(6, 2);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: parses
    size_t samples = 0;
  };
  // Cutting 3 of the 16 data bytes leaves 13: three whole 4-byte frames, or 6 samples, and one
  // stray byte that must be dropped.
  std::string truncated = riff(pcm16 + chunk("data", four_frames));
  truncated.resize(truncated.size() - 3);  // last frame incomplete, the size field still claims 16 bytes
  const Case cases[] = {
      {"empty", "", "not a WAV file"},
      {"not RIFF", "RIFX" + le(4, 4) + "WAVE", "not a WAV file"},
      {"no fmt", riff(chunk("data", four_frames)), "WAV data chunk comes before the fmt chunk"},
      {"no chunks", riff(""), "WAV file has no fmt chunk"},
      {"no data", riff(pcm16), "WAV file has no data chunk"},
      {"a-law", riff(chunk("fmt ", fmt_body(6, 1, 8000, 8)) + chunk("data", "ab")),
       "unsupported WAV encoding (format 6, 8 bits)"},
      {"12-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 12)) + chunk("data", "ab")),
       "unsupported WAV encoding (format 1, 12 bits)"},
      {"zero channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 16)) + chunk("data", "ab")),
       "WAV file has no channels"},
      {"zero rate", riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + chunk("data", "ab")),
       "WAV file has a sample rate of 0"},
      {"short fmt", riff(chunk("fmt ", "abcd") + chunk("data", "ab")), "WAV fmt chunk is too short"},
      {"odd chunk before data", riff(pcm16 + chunk("LIST", "odd") + chunk("data", four_frames)), "", 8},
      {"data cut short", truncated, "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = audio::parse_wav(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->samples.size(), c.samples);
      EXPECT_EQ(got->samples[0], 0.5f);
      EXPECT_EQ(got->samples[1], -0.5f);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// A NaN left in place would fail the comparison too, since it equals nothing, not even itself.
TEST(Wav, NonFiniteFloatSamplesReadAsZero) {
  std::vector<float> v = {0.25f, NAN, INFINITY, -INFINITY};
  std::string data(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  auto got = audio::parse_wav(riff(chunk("fmt ", fmt_body(3, 1, 8000, 32)) + chunk("data", data)));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->samples, (std::vector<float>{0.25f, 0, 0, 0}));
}

TEST(Wav, WritesPcm16Header) {
  std::vector<float> samples(1600, 0.0f);
  auto bytes = audio::encode_wav_pcm16(samples, 16000, 1);
  ASSERT_TRUE(bytes.ok());
  ASSERT_EQ(bytes->size(), 44u + 3200u);
  EXPECT_EQ(audio::wav_pcm16_size(1600), bytes->size());
  // 3236 is the whole file of 3244 bytes less the first 8, and 32000 is the byte rate of 16000
  // two-byte samples a second.
  std::string want = "RIFF" + le(3236, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                     le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(3200, 4);
  EXPECT_EQ(bytes->substr(0, 44), want);
}

TEST(Wav, WritesSamplesClampedAndTruncated) {
  const std::vector<float> in = {1.5f, 1.0f, -1.0f, -7.0f, 0.5f, -0.5f, 0.0f, 1e-6f, NAN, INFINITY};
  // Finite values are clamped to ±1, scaled by 32767 and cut toward zero: 0.5 becomes 16383.5,
  // then 16383. Infinity is written as 0 like NaN, not clamped to full scale.
  const std::vector<int16_t> want = {32767, 32767, -32767, -32767, 16383, -16383, 0, 0, 0, 0};
  auto bytes = audio::encode_wav_pcm16(in, 16000, 1);
  ASSERT_TRUE(bytes.ok());
  std::vector<int16_t> got(in.size());
  std::memcpy(got.data(), bytes->data() + 44, got.size() * 2);
  EXPECT_EQ(got, want);
}

TEST(Wav, WrittenFileReadsBackInSoxAndHere) {
  TempDir dir;
  std::vector<float> stereo;
  for (int i = 0; i < 4410; ++i) {
    stereo.push_back(0.5f * std::sin(static_cast<float>(i) * 0.05f));
    // A constant right channel beside the left one's sine makes swapped channels visible.
    stereo.push_back(-0.25f);
  }
  auto path = dir / "out.wav";
  ASSERT_TRUE(audio::write_wav_pcm16(path, stereo, 44100, 2).ok());
  // soxi prints rate, channels and samples per channel on lines of their own; tr turns each
  // newline into a space, hence the one at the end.
  EXPECT_EQ(run_capture("for o in r c s; do soxi -$o '" + path.string() + "'; done | tr '\\n' ' '"), "44100 2 4410 ");
  auto back = audio::read_wav(path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->rate, 44100u);
  EXPECT_EQ(back->channels, 2);
  ASSERT_EQ(back->samples.size(), stereo.size());
  // Writing scales by 32767 and truncates while reading divides by 32768, so values do not return
  // exactly: -0.25 is stored as -8191 and comes back as about -0.24997. The tolerance is roughly
  // two 16-bit steps.
  for (size_t i = 0; i < stereo.size(); ++i) ASSERT_NEAR(back->samples[i], stereo[i], 1.0 / 16000);
}

TEST(Wav, ReadErrorsNameTheFile) {
  TempDir dir;
  auto missing = audio::read_wav(dir / "nope.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (dir / "nope.wav").string() + ": No such file or directory (os error 2)");
  // At 16 bytes the text is longer than a 12-byte RIFF header, so it is refused for its content
  // and not for its length.
  ASSERT_TRUE(tindrelow::write_file(dir / "text.wav", "hello, not audio").ok());
  auto text = audio::read_wav(dir / "text.wav");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), (dir / "text.wav").string() + ": not a WAV file");
}

}  // namespace
