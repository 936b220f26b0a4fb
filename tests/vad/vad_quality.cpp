// Quality of the voice-activity detector on a labelled held-out set (tools/vad_train/make_data.py
// --set heldout) and on real recordings, beside a plain energy threshold on the same frames.
// Prints the figures and exits non-zero when one misses its floor.
//
//   vad_quality MANIFEST.json [LABEL_KEY]
//
// LABEL_KEY names the manifest's labels to judge against: "labels" (default: clean speech at
// least as strong as the noise in some critical band of its frame), "labels_broadband" (at least
// as strong as the noise over the whole frame) or "labels_level" (the clean track's level alone).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tools/vad_wav/wav_reader.hpp"
#include "vad/vad.hpp"
#include "voice_activity/detector.hpp"

namespace {

constexpr std::size_t kFrame = 256;
// The partial loop closes a segment after 0.7 s without a voiced frame.
constexpr std::size_t kPauseCutFrames = 44;  // ceil(0.7 * 16000 / 256)

struct Clip {
  std::string name;
  std::string kind;  // speech, noise, music
  std::string bucket;
  bool real = false;
  std::vector<uint8_t> labels;
  std::vector<float> prob;    // network
  std::vector<float> energy;  // frame energy in dBFS
  vad::Span kept;
  bool has_speech = false;  // a speech clip with at least one labelled speech frame
  bool trim_ok = false;     // its trimmed span keeps every labelled speech frame
};

double auc(const std::vector<float>& score, const std::vector<uint8_t>& label) {
  std::vector<std::size_t> order(score.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] < score[b]; });
  double rank_sum = 0, pos = 0, neg = 0;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    while (j + 1 < order.size() && score[order[j + 1]] == score[order[i]]) ++j;
    const double rank = (static_cast<double>(i + j) / 2.0) + 1.0;
    for (std::size_t k = i; k <= j; ++k) {
      if (label[order[k]]) {
        rank_sum += rank;
        pos += 1;
      } else {
        neg += 1;
      }
    }
    i = j + 1;
  }
  if (pos == 0 || neg == 0) return std::nan("");
  return (rank_sum - pos * (pos + 1) / 2) / (pos * neg);
}

struct Rates {
  double recall = 0, fpr = 0;
};

Rates rates(const std::vector<float>& score, const std::vector<uint8_t>& label, float threshold) {
  double tp = 0, p = 0, fp = 0, n = 0;
  for (std::size_t i = 0; i < score.size(); ++i) {
    const bool said = score[i] > threshold;
    if (label[i]) {
      p += 1;
      tp += said;
    } else {
      n += 1;
      fp += said;
    }
  }
  return {p ? tp / p : std::nan(""), n ? fp / n : std::nan("")};
}

// Utterances: labelled speech with the gaps shorter than a pause cut closed.
std::vector<std::pair<std::size_t, std::size_t>> utterances(const std::vector<uint8_t>& labels) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t f = 0; f < labels.size(); ++f) {
    if (!labels[f]) continue;
    if (!out.empty() && f - out.back().second <= kPauseCutFrames) {
      out.back().second = f;
    } else {
      out.emplace_back(f, f);
    }
  }
  return out;
}

// Frames at which the partial loop would cut after 0.7 s of silence, with a fresh detector after
// each cut as the loop makes.
std::vector<std::size_t> pause_cuts(const std::vector<float>& samples, std::size_t frames) {
  std::vector<std::size_t> cuts;
  auto detector = std::make_unique<voice_activity::Detector>();
  bool heard = false;
  std::size_t silence = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float p = detector->predict_f32(std::span<const float>(samples).subspan(f * kFrame, kFrame));
    if (p > 0.5f) {
      heard = true;
      silence = 0;
    } else {
      ++silence;
    }
    if (heard && silence >= kPauseCutFrames) {
      cuts.push_back(f);
      detector = std::make_unique<voice_activity::Detector>();
      heard = false;
      silence = 0;
    }
  }
  return cuts;
}

template <class Pred>
void pool(const std::vector<Clip>& clips, Pred pick, std::vector<float>& prob, std::vector<float>& energy,
          std::vector<uint8_t>& labels) {
  for (const auto& c : clips) {
    if (!pick(c)) continue;
    prob.insert(prob.end(), c.prob.begin(), c.prob.end());
    energy.insert(energy.end(), c.energy.begin(), c.energy.end());
    labels.insert(labels.end(), c.labels.begin(), c.labels.end());
  }
}

struct Check {
  std::string what;
  double value;
  double floor;  // value must be >= floor (or <= when `at_most`)
  bool at_most;
  bool ok() const { return at_most ? value <= floor : value >= floor; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: vad_quality MANIFEST.json [LABEL_KEY]\n");
    return 2;
  }
  const std::string label_key = argc == 3 ? argv[2] : "labels";
  const std::filesystem::path manifest_path = argv[1];
  std::ifstream in(manifest_path);
  if (!in) {
    std::fprintf(stderr, "vad_quality: cannot read %s\n", argv[1]);
    return 2;
  }
  const auto manifest = tindrelow::Json::parse(in);
  std::vector<Clip> clips;
  std::size_t cut_utterances = 0, cut_faults = 0;
  // The same speech clips as recordings that begin at their first labelled speech frame, as when
  // the user speaks as the key goes down: does a fresh detector voice that first word in time for
  // trimming to keep it?
  std::size_t starts = 0, starts_kept = 0;
  std::map<std::string, std::pair<std::size_t, std::size_t>> cut_by_bucket;  // utterances, faults
  for (const auto& entry : manifest.at("clips")) {
    Clip c;
    std::filesystem::path file = entry.at("file").get<std::string>();
    if (file.is_relative()) file = manifest_path.parent_path() / file;
    auto samples = vad_tools::read_wav_16k_mono(file);
    if (!samples) {
      std::fprintf(stderr, "vad_quality: %s\n", samples.error().c_str());
      return 2;
    }
    c.name = file.filename().string();
    c.kind = entry.at("kind").get<std::string>();
    c.real = entry.value("real", false);
    const auto& snr = entry.at("snr");
    c.bucket = c.real ? "real" : c.kind != "speech" ? c.kind : snr.is_null() ? "clean" : std::to_string(static_cast<int>(std::lround(snr.get<double>()))) + " dB";
    for (char ch : entry.at(label_key).get<std::string>()) c.labels.push_back(ch == '1');
    const std::size_t frames = std::min(c.labels.size(), samples->size() / kFrame);
    c.labels.resize(frames);
    voice_activity::Detector detector;
    for (std::size_t f = 0; f < frames; ++f) {
      const auto frame = std::span<const float>(*samples).subspan(f * kFrame, kFrame);
      c.prob.push_back(detector.predict_f32(frame));
      double e = 0;
      for (float v : frame) e += static_cast<double>(v) * v;
      c.energy.push_back(static_cast<float>(10.0 * std::log10(e / kFrame + 1e-12)));
    }
    c.kept = vad::speech_span(*samples);
    const auto first_speech = std::find(c.labels.begin(), c.labels.end(), 1);
    c.has_speech = c.kind == "speech" && first_speech != c.labels.end();
    if (c.has_speech) {
      const auto last_speech = std::find(c.labels.rbegin(), c.labels.rend(), 1);
      const std::size_t f0 = static_cast<std::size_t>(first_speech - c.labels.begin());
      const std::size_t f1 = c.labels.size() - 1 - static_cast<std::size_t>(last_speech - c.labels.rbegin());
      c.trim_ok = c.kept.start <= f0 * kFrame && c.kept.end >= (f1 + 1) * kFrame;
      voice_activity::Detector fresh;
      const std::span<const float> rest = std::span<const float>(*samples).subspan(f0 * kFrame);
      bool heard = false;
      for (std::size_t f = 0; f <= vad::LEAD_FRAMES && (f + 1) * kFrame <= rest.size() && !heard; ++f) {
        heard = fresh.predict_f32(rest.subspan(f * kFrame, kFrame)) > 0.5f;
      }
      starts += 1;
      starts_kept += heard;
    }
    if (c.kind == "speech") {
      const auto utts = utterances(c.labels);
      const auto cuts = pause_cuts(*samples, frames);
      for (const auto& [first, last] : utts) {
        const bool fault = std::any_of(cuts.begin(), cuts.end(), [&](std::size_t t) { return t > first && t < last; });
        cut_utterances += 1;
        cut_faults += fault;
        cut_by_bucket[c.bucket].first += 1;
        cut_by_bucket[c.bucket].second += fault;
      }
    }
    clips.push_back(std::move(c));
  }

  const std::vector<std::string> buckets = {"clean", "30 dB", "20 dB", "10 dB", "5 dB", "0 dB", "-5 dB", "real"};
  auto in_bucket = [](const std::string& b) { return [b](const Clip& c) { return c.kind == "speech" && c.bucket == b; }; };
  auto ten_and_cleaner = [](const Clip& c) {
    return c.kind == "speech" && !c.real && (c.bucket == "clean" || c.bucket == "30 dB" || c.bucket == "20 dB" || c.bucket == "10 dB");
  };

  // The energy baseline gets the single threshold that serves it best at 10 dB and cleaner.
  std::vector<float> p10, e10;
  std::vector<uint8_t> l10;
  pool(clips, ten_and_cleaner, p10, e10, l10);
  float energy_threshold = -60.0f;
  double best_j = -1;
  for (float t = -90.0f; t <= -10.0f; t += 0.5f) {
    const Rates r = rates(e10, l10, t);
    if (r.recall - r.fpr > best_j) {
      best_j = r.recall - r.fpr;
      energy_threshold = t;
    }
  }

  std::printf("Voice-activity quality on %zu clips (%s), judged against \"%s\"\n", clips.size(), manifest_path.string().c_str(),
              label_key.c_str());
  std::printf("network: probability > 0.5; energy: frame energy > %.1f dBFS (its best single threshold at 10 dB and cleaner)\n\n",
              static_cast<double>(energy_threshold));
  std::printf("%-8s %6s %7s | %7s %7s %7s | %7s %7s %7s | %8s %8s\n", "speech", "clips", "frames", "AUC", "recall", "false+",
              "AUC", "recall", "false+", "trim ok", "cut ok");
  std::printf("%-8s %6s %7s | %-23s | %-23s |\n", "", "", "", "        network", "         energy");
  std::map<std::string, double> trim_ok_by;
  for (const auto& b : buckets) {
    std::vector<float> p, e;
    std::vector<uint8_t> l;
    pool(clips, in_bucket(b), p, e, l);
    if (l.empty()) continue;
    std::size_t n = 0, trimmed_ok = 0;
    for (const auto& c : clips) {
      // A clip with no labelled speech has nothing to keep; the overall figure skips it too.
      if (!in_bucket(b)(c) || !c.has_speech) continue;
      ++n;
      trimmed_ok += c.trim_ok;
    }
    trim_ok_by[b] = n ? static_cast<double>(trimmed_ok) / static_cast<double>(n) : 1.0;
    const Rates rn = rates(p, l, 0.5f), re = rates(e, l, energy_threshold);
    const auto& cuts = cut_by_bucket[b];
    std::printf("%-8s %6zu %7zu | %7.4f %7.3f %7.3f | %7.4f %7.3f %7.3f | %7.1f%% %7.1f%%\n", b.c_str(), n, l.size(), auc(p, l),
                rn.recall, rn.fpr, auc(e, l), re.recall, re.fpr, 100.0 * trim_ok_by[b],
                cuts.first ? 100.0 * (1.0 - static_cast<double>(cuts.second) / static_cast<double>(cuts.first)) : 100.0);
  }

  const Rates r10 = rates(p10, l10, 0.5f);
  const double auc10 = auc(p10, l10);
  std::vector<float> plow, elow;
  std::vector<uint8_t> llow;
  pool(clips, [](const Clip& c) { return c.kind == "speech" && (c.bucket == "0 dB" || c.bucket == "5 dB"); }, plow, elow, llow);
  const double auc_low_net = auc(plow, llow), auc_low_energy = auc(elow, llow);

  std::printf("\n%-20s %6s %8s %14s %14s\n", "non-speech", "clips", "frames", "voiced (net)", "voiced (energy)");
  std::map<std::string, double> voiced;
  for (const std::string kind : {"noise", "music"}) {
    std::vector<float> p, e;
    std::vector<uint8_t> l;
    pool(clips, [&](const Clip& c) { return c.kind == kind; }, p, e, l);
    std::size_t n = 0, real = 0;
    for (const auto& c : clips) {
      n += c.kind == kind;
      real += c.kind == kind && c.real;
    }
    const Rates rn = rates(p, l, 0.5f), re = rates(e, l, energy_threshold);
    voiced[kind] = rn.fpr;
    std::printf("%-20s %6zu %8zu %13.2f%% %13.2f%%\n", (kind + (real ? " (" + std::to_string(real) + " real)" : "")).c_str(), n, l.size(),
                100.0 * rn.fpr, 100.0 * re.fpr);
  }

  std::printf("\nreal recordings: voiced frames, recall against their energy labels, kept span\n");
  bool none_missed = true;
  for (const auto& c : clips) {
    if (!c.real) continue;
    std::size_t voiced_frames = 0;
    for (float p : c.prob) voiced_frames += p > 0.5f;
    const Rates r = rates(c.prob, c.labels, 0.5f);
    if (c.kind == "speech" && voiced_frames == 0) none_missed = false;
    std::printf("  %-34s %-6s %5zu/%-5zu voiced  recall %5.3f  kept %6.2f..%6.2f s\n", c.name.c_str(), c.kind.c_str(), voiced_frames,
                c.prob.size(), std::isnan(r.recall) ? 0.0 : r.recall, static_cast<double>(c.kept.start) / 16000.0,
                static_cast<double>(c.kept.end) / 16000.0);
  }

  std::size_t trim_total = 0, trim_good = 0;
  for (const auto& c : clips) {
    trim_total += c.has_speech;
    trim_good += c.trim_ok;
  }
  const double trim_share = static_cast<double>(trim_good) / static_cast<double>(trim_total);
  const double cut_share = static_cast<double>(cut_faults) / static_cast<double>(cut_utterances);

  const std::vector<Check> checks = {
      {"frame AUC at 10 dB and cleaner", auc10, 0.97, false},
      {"speech-frame recall at 10 dB and cleaner", r10.recall, 0.90, false},
      {"non-speech frames called speech at 10 dB and cleaner", r10.fpr, 0.05, true},
      {"voiced frames in noise-only clips", voiced["noise"], 0.01, true},
      {"voiced frames in music-only clips", voiced["music"], 0.01, true},
      {"real recordings with no voiced frame", none_missed ? 0.0 : 1.0, 0.0, true},
      {"clips whose trimmed span keeps all speech", trim_share, 0.98, false},
      {"utterances split by a 0.7 s pause cut", cut_share, 0.01, true},
      {"network AUC minus energy AUC at 0 to 5 dB", auc_low_net - auc_low_energy, 1e-9, false},
  };
  std::printf("\nclips cut to begin at their first speech frame: first word kept by trimming in %.1f%% of %zu (no floor)\n",
              starts ? 100.0 * static_cast<double>(starts_kept) / static_cast<double>(starts) : 100.0, starts);

  std::printf("\n");
  bool all = true;
  for (const auto& c : checks) {
    std::printf("%-4s %-55s %8.4f (%s %.2f)\n", c.ok() ? "ok" : "FAIL", c.what.c_str(), c.value, c.at_most ? "at most" : "at least", c.floor);
    all = all && c.ok();
  }
  std::printf("%s\n", all ? "all quality floors met" : "quality floors missed");
  return all ? 0 : 1;
}
