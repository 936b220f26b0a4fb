// Quality of the voice-activity detector on a labelled held-out set (tools/vad_train/make_data.py
// --set heldout) and on held-out sets of recorded voices (tools/vad_train/make_real.py --set
// voices-heldout), beside a plain energy threshold and, when its model is given, beside Silero
// VAD v5 judged by the same rules. Prints the figures and exits 1 when one misses its floor.
//
//   vad_quality [--labels KEY] [--silero MODEL.onnx] MANIFEST.json [--real MANIFEST.json]...
//
// KEY names the manifest's labels to judge against: "labels" (default: clean speech at least as
// strong as the noise in some critical band of its frame), "labels_broadband" (at least as strong
// as the noise over the whole frame) or "labels_level" (the clean track's level alone).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tools/vad_reference/silero.hpp"
#include "tools/vad_wav/wav_reader.hpp"
#include "vad/vad.hpp"
#include "voice_activity/detector.hpp"

namespace {

constexpr std::size_t kFrame = 256;
// The partial loop closes a segment after 0.7 s without a voiced frame.
constexpr std::size_t kPauseCutFrames = 44;  // ceil(0.7 * 16000 / 256)
// Labels are fuzzy at a word's edges by a frame or two: speech lost within this many frames of the
// kept span does not count as a lost word.
constexpr std::size_t kEdgeTolerance = 3;  // 48 ms
// How long a fresh detector is given to hear a recording's first word in the cold-start figures.
constexpr std::size_t kFirstFireWindow = 64;

// A detector judged here: speech probabilities for every whole frame of samples, from a fresh
// state (a new detector, as every user of the program makes).
struct Judge {
  std::string name;
  std::function<std::optional<std::vector<float>>(std::span<const float>)> probabilities;
};

std::vector<float> ours(std::span<const float> samples) {
  voice_activity::Detector detector;
  std::vector<float> out;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) out.push_back(detector.predict_f32(samples.subspan(at, kFrame)));
  return out;
}

// What one judge made of one speech clip.
struct Verdict {
  std::vector<float> prob;
  vad::Span kept;
  bool strict_ok = false;       // the trimmed span keeps every labelled speech frame
  bool every_word = false;      // no labelled speech lies more than kEdgeTolerance frames outside it
  std::size_t lost_frames = 0;  // labelled speech frames beyond that tolerance
  bool first_word = false;      // cut to begin at its first speech frame, the first word is kept
  std::size_t first_fire = 0;   // and the first voiced frame of that cut clip (kFirstFireWindow: none)
  std::size_t utterances = 0, split = 0;
};

struct Clip {
  std::string name;
  std::string kind;  // speech, noise, music
  std::string bucket;
  bool real = false;
  std::vector<uint8_t> labels;
  std::vector<float> energy;  // frame energy in dBFS
  std::vector<Verdict> by;    // one per judge
  bool has_speech = false;    // a speech clip with at least one labelled speech frame
  std::size_t first = 0, last = 0;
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
// each cut as the loop makes. `prob` is the fresh judge's view of the whole clip.
std::optional<std::vector<std::size_t>> pause_cuts(const Judge& judge, std::span<const float> samples, std::vector<float> prob) {
  std::vector<std::size_t> cuts;
  std::size_t origin = 0;
  for (;;) {
    bool heard = false;
    std::size_t silence = 0, cut = prob.size();
    for (std::size_t f = 0; f < prob.size(); ++f) {
      if (prob[f] > 0.5f) {
        heard = true;
        silence = 0;
      } else if (heard && ++silence >= kPauseCutFrames) {
        cut = f;
        break;
      }
    }
    if (cut == prob.size()) return cuts;
    cuts.push_back(origin + cut);
    origin += cut + 1;
    if (origin * kFrame + kFrame > samples.size()) return cuts;
    auto next = judge.probabilities(samples.subspan(origin * kFrame));
    if (!next) return std::nullopt;
    prob = std::move(*next);
  }
}

std::optional<Verdict> judge_clip(const Judge& judge, const Clip& c, std::span<const float> samples) {
  auto prob = judge.probabilities(samples);
  if (!prob) return std::nullopt;
  Verdict v;
  v.prob = std::move(*prob);
  v.prob.resize(c.labels.size());
  std::optional<vad::SpeechFrames> voiced;
  for (std::size_t f = 0; f < v.prob.size(); ++f) {
    if (v.prob[f] > 0.5f) {
      if (!voiced) voiced = vad::SpeechFrames{f, f};
      voiced->last = f;
    }
  }
  v.kept = vad::kept_span(samples.size(), voiced);
  if (!c.has_speech) return v;
  v.strict_ok = v.kept.start <= c.first * kFrame && v.kept.end >= (c.last + 1) * kFrame;
  const std::size_t from = v.kept.start / kFrame, to = (v.kept.end + kFrame - 1) / kFrame;  // frames [from, to)
  for (std::size_t f = 0; f < c.labels.size(); ++f) {
    if (c.labels[f] && (f + kEdgeTolerance < from || f >= to + kEdgeTolerance)) ++v.lost_frames;
  }
  v.every_word = v.lost_frames == 0;
  // The clip as a recording that begins at its first labelled speech frame, as when the user
  // speaks as the key goes down: trimming keeps that word when a fresh detector voices it within
  // the lead that trimming keeps (and the label tolerance).
  const auto rest = samples.subspan(c.first * kFrame);
  auto start = judge.probabilities(rest.first(std::min(rest.size(), kFirstFireWindow * kFrame)));
  if (!start) return std::nullopt;
  v.first_fire = kFirstFireWindow;
  for (std::size_t f = 0; f < start->size(); ++f) {
    if ((*start)[f] > 0.5f) {
      v.first_fire = f;
      break;
    }
  }
  v.first_word = v.first_fire <= vad::LEAD_FRAMES + kEdgeTolerance;
  auto cuts = pause_cuts(judge, samples, v.prob);
  if (!cuts) return std::nullopt;
  for (const auto& [first, last] : utterances(c.labels)) {
    v.utterances += 1;
    v.split += std::any_of(cuts->begin(), cuts->end(), [&](std::size_t t) { return t > first && t < last; });
  }
  return v;
}

template <class Pred>
void pool(const std::vector<Clip>& clips, std::size_t j, Pred pick, std::vector<float>& prob, std::vector<float>& energy,
          std::vector<uint8_t>& labels) {
  for (const auto& c : clips) {
    if (!pick(c)) continue;
    prob.insert(prob.end(), c.by[j].prob.begin(), c.by[j].prob.end());
    energy.insert(energy.end(), c.energy.begin(), c.energy.end());
    labels.insert(labels.end(), c.labels.begin(), c.labels.end());
  }
}

// A judge's figures over a group of speech clips.
struct Group {
  std::size_t clips = 0;
  double auc = 0, every_word = 0, strict = 0, first_word = 0, split = 0;
  double fire_median = 0, fire_p90 = 0, fire_never = 0;
};

template <class Pred>
Group group(const std::vector<Clip>& clips, std::size_t j, Pred pick) {
  Group g;
  std::vector<float> p, e;
  std::vector<uint8_t> l;
  pool(clips, j, [&](const Clip& c) { return pick(c) && c.kind == "speech"; }, p, e, l);
  g.auc = auc(p, l);
  std::size_t every = 0, strict = 0, first = 0, utts = 0, split = 0, never = 0;
  std::vector<std::size_t> fires;
  for (const auto& c : clips) {
    if (!pick(c) || !c.has_speech) continue;
    const Verdict& v = c.by[j];
    ++g.clips;
    every += v.every_word;
    strict += v.strict_ok;
    first += v.first_word;
    utts += v.utterances;
    split += v.split;
    if (v.first_fire < kFirstFireWindow) {
      fires.push_back(v.first_fire);
    } else {
      ++never;
    }
  }
  const auto share = [](std::size_t a, std::size_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : std::nan(""); };
  g.every_word = share(every, g.clips);
  g.strict = share(strict, g.clips);
  g.first_word = share(first, g.clips);
  g.split = share(split, utts);
  g.fire_never = share(never, g.clips);
  std::sort(fires.begin(), fires.end());
  // Percentiles over all clips, those that never fire counting as the latest.
  const auto quantile = [&](double q) {
    const std::size_t at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(g.clips))) - 1;
    return at < fires.size() ? static_cast<double>(fires[at]) : std::nan("");
  };
  g.fire_median = g.clips ? quantile(0.5) : std::nan("");
  g.fire_p90 = g.clips ? quantile(0.9) : std::nan("");
  return g;
}

struct Check {
  std::string what;
  double value;
  double floor;  // value must be >= floor (or <= when `at_most`)
  bool at_most;
  bool ok() const { return !std::isnan(value) && (at_most ? value <= floor : value >= floor); }
};

struct Options {
  std::string label_key = "labels";
  std::filesystem::path silero;
  std::filesystem::path manifest;
  std::vector<std::filesystem::path> real;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--labels" || a == "--silero" || a == "--real") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--labels") o.label_key = v;
      if (a == "--silero") o.silero = v;
      if (a == "--real") o.real.emplace_back(v);
    } else if (a.starts_with("--") || !o.manifest.empty()) {
      return std::nullopt;
    } else {
      o.manifest = a;
    }
  }
  if (o.manifest.empty()) return std::nullopt;
  return o;
}

// Reads a manifest's clips and has every judge look at them. Every clip of a `recorded_set` is a
// recorded voice, bucketed by its SNR.
bool load(const std::filesystem::path& manifest_path, const std::string& label_key, bool recorded_set, const std::vector<Judge>& judges,
          std::vector<Clip>& clips) {
  std::ifstream in(manifest_path);
  if (!in) {
    std::fprintf(stderr, "vad_quality: cannot read %s\n", manifest_path.c_str());
    return false;
  }
  const auto manifest = tindrelow::Json::parse(in);
  for (const auto& entry : manifest.at("clips")) {
    Clip c;
    std::filesystem::path file = entry.at("file").get<std::string>();
    if (file.is_relative()) file = manifest_path.parent_path() / file;
    auto samples = vad_tools::read_wav_16k_mono(file);
    if (!samples) {
      std::fprintf(stderr, "vad_quality: %s\n", samples.error().c_str());
      return false;
    }
    c.name = file.filename().string();
    c.kind = entry.at("kind").get<std::string>();
    c.real = recorded_set || entry.value("real", false);
    const auto& snr = entry.at("snr");
    const std::string level = snr.is_null() ? "clean" : std::to_string(static_cast<int>(std::lround(snr.get<double>()))) + " dB";
    c.bucket = recorded_set ? level : c.real ? "real" : c.kind != "speech" ? c.kind : level;
    for (char ch : entry.at(label_key).get<std::string>()) c.labels.push_back(ch == '1');
    const std::size_t frames = std::min(c.labels.size(), samples->size() / kFrame);
    c.labels.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      double e = 0;
      for (float v : std::span<const float>(*samples).subspan(f * kFrame, kFrame)) e += static_cast<double>(v) * v;
      c.energy.push_back(static_cast<float>(10.0 * std::log10(e / kFrame + 1e-12)));
    }
    const auto first_speech = std::find(c.labels.begin(), c.labels.end(), 1);
    c.has_speech = c.kind == "speech" && first_speech != c.labels.end();
    if (c.has_speech) {
      c.first = static_cast<std::size_t>(first_speech - c.labels.begin());
      c.last = c.labels.size() - 1 - static_cast<std::size_t>(std::find(c.labels.rbegin(), c.labels.rend(), 1) - c.labels.rbegin());
    }
    for (const auto& judge : judges) {
      auto v = judge_clip(judge, c, *samples);
      if (!v) {
        std::fprintf(stderr, "vad_quality: %s failed on %s\n", judge.name.c_str(), file.c_str());
        return false;
      }
      c.by.push_back(std::move(*v));
    }
    clips.push_back(std::move(c));
  }
  return true;
}

std::string pct(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: vad_quality [--labels KEY] [--silero MODEL.onnx] MANIFEST.json [--real MANIFEST.json]...\n");
    return 2;
  }
  std::vector<Judge> judges = {{"ours", [](std::span<const float> s) { return std::optional(ours(s)); }}};
  std::shared_ptr<vad_tools::Silero> silero;
  if (!options->silero.empty()) {
    auto opened = vad_tools::Silero::open(options->silero);
    if (!opened) {
      std::fprintf(stderr, "vad_quality: %s\n", opened.error().c_str());
      return 2;
    }
    silero = std::make_shared<vad_tools::Silero>(std::move(*opened));
    judges.push_back({"Silero v5", [silero](std::span<const float> s) -> std::optional<std::vector<float>> {
                        auto p = silero->frame_probabilities(s);
                        if (!p) {
                          std::fprintf(stderr, "vad_quality: Silero VAD: %s\n", p.error().c_str());
                          return std::nullopt;
                        }
                        return std::move(*p);
                      }});
  }
  std::vector<Clip> clips;
  if (!load(options->manifest, options->label_key, false, judges, clips)) return 2;
  std::vector<std::vector<Clip>> recorded(options->real.size());
  for (std::size_t i = 0; i < options->real.size(); ++i) {
    if (!load(options->real[i], options->label_key, true, judges, recorded[i])) return 2;
  }

  const std::vector<std::string> buckets = {"clean", "30 dB", "20 dB", "10 dB", "5 dB", "0 dB", "-5 dB", "real"};
  auto in_bucket = [](const std::string& b) { return [b](const Clip& c) { return c.kind == "speech" && c.bucket == b; }; };
  auto ten_and_cleaner = [](const Clip& c) {
    return c.kind == "speech" && !c.real && (c.bucket == "clean" || c.bucket == "30 dB" || c.bucket == "20 dB" || c.bucket == "10 dB");
  };
  auto synthetic = [](const Clip& c) { return c.kind == "speech" && !c.real; };

  // The energy baseline gets the single threshold that serves it best at 10 dB and cleaner.
  std::vector<float> p10, e10;
  std::vector<uint8_t> l10;
  pool(clips, 0, ten_and_cleaner, p10, e10, l10);
  float energy_threshold = -60.0f;
  double best_j = -1;
  for (float t = -90.0f; t <= -10.0f; t += 0.5f) {
    const Rates r = rates(e10, l10, t);
    if (r.recall - r.fpr > best_j) {
      best_j = r.recall - r.fpr;
      energy_threshold = t;
    }
  }

  std::printf("Voice-activity quality on %zu clips (%s), judged against \"%s\"\n", clips.size(), options->manifest.c_str(),
              options->label_key.c_str());
  std::printf("network: probability > 0.5; energy: frame energy > %.1f dBFS (its best single threshold at 10 dB and cleaner)\n",
              static_cast<double>(energy_threshold));
  std::printf("every word: no labelled speech more than %zu frames (%zu ms) outside the trimmed span; trim ok: none at all\n\n",
              kEdgeTolerance, kEdgeTolerance * 16);
  std::printf("%-8s %6s %7s | %7s %7s %7s | %7s %7s %7s | %8s %8s %8s\n", "speech", "clips", "frames", "AUC", "recall", "false+", "AUC",
              "recall", "false+", "words ok", "trim ok", "cut ok");
  std::printf("%-8s %6s %7s | %-23s | %-23s |\n", "", "", "", "        network", "         energy");
  for (const auto& b : buckets) {
    std::vector<float> p, e;
    std::vector<uint8_t> l;
    pool(clips, 0, in_bucket(b), p, e, l);
    if (l.empty()) continue;
    const Group g = group(clips, 0, in_bucket(b));
    const Rates rn = rates(p, l, 0.5f), re = rates(e, l, energy_threshold);
    std::printf("%-8s %6zu %7zu | %7.4f %7.3f %7.3f | %7.4f %7.3f %7.3f | %7.1f%% %7.1f%% %7.1f%%\n", b.c_str(), g.clips, l.size(),
                auc(p, l), rn.recall, rn.fpr, auc(e, l), re.recall, re.fpr, 100.0 * g.every_word, 100.0 * g.strict,
                100.0 * (1.0 - g.split));
  }

  const Rates r10 = rates(p10, l10, 0.5f);
  const double auc10 = auc(p10, l10);
  std::vector<float> plow, elow;
  std::vector<uint8_t> llow;
  pool(clips, 0, [](const Clip& c) { return c.kind == "speech" && (c.bucket == "0 dB" || c.bucket == "5 dB"); }, plow, elow, llow);
  const double auc_low_net = auc(plow, llow), auc_low_energy = auc(elow, llow);

  std::printf("\n%-20s %6s %8s %14s %14s", "non-speech", "clips", "frames", "voiced (net)", "voiced (energy)");
  for (std::size_t j = 1; j < judges.size(); ++j) std::printf(" %14s", ("voiced (" + judges[j].name + ")").c_str());
  std::printf("\n");
  std::map<std::string, std::vector<double>> voiced;  // kind -> per judge
  for (const std::string kind : {"noise", "music"}) {
    std::size_t n = 0, real = 0;
    for (const auto& c : clips) {
      n += c.kind == kind;
      real += c.kind == kind && c.real;
    }
    std::vector<double> per;
    double energy_fpr = 0;
    std::size_t frames = 0;
    for (std::size_t j = 0; j < judges.size(); ++j) {
      std::vector<float> p, e;
      std::vector<uint8_t> l;
      pool(clips, j, [&](const Clip& c) { return c.kind == kind; }, p, e, l);
      per.push_back(rates(p, l, 0.5f).fpr);
      if (j == 0) energy_fpr = rates(e, l, energy_threshold).fpr, frames = l.size();
    }
    voiced[kind] = per;
    std::printf("%-20s %6zu %8zu %13.2f%% %13.2f%%", (kind + (real ? " (" + std::to_string(real) + " real)" : "")).c_str(), n, frames,
                100.0 * per[0], 100.0 * energy_fpr);
    for (std::size_t j = 1; j < judges.size(); ++j) std::printf(" %13.2f%%", 100.0 * per[j]);
    std::printf("\n");
  }

  std::printf("\nreal recordings: voiced frames, recall against their energy labels, kept span\n");
  bool none_missed = true;
  for (const auto& c : clips) {
    if (!c.real) continue;
    std::size_t voiced_frames = 0;
    for (float p : c.by[0].prob) voiced_frames += p > 0.5f;
    const Rates r = rates(c.by[0].prob, c.labels, 0.5f);
    if (c.kind == "speech" && voiced_frames == 0) none_missed = false;
    std::printf("  %-34s %-6s %5zu/%-5zu voiced  recall %5.3f  kept %6.2f..%6.2f s", c.name.c_str(), c.kind.c_str(), voiced_frames,
                c.by[0].prob.size(), std::isnan(r.recall) ? 0.0 : r.recall, static_cast<double>(c.by[0].kept.start) / 16000.0,
                static_cast<double>(c.by[0].kept.end) / 16000.0);
    for (std::size_t j = 1; j < judges.size(); ++j) {
      std::printf("  (%s %.2f..%.2f s)", judges[j].name.c_str(), static_cast<double>(c.by[j].kept.start) / 16000.0,
                  static_cast<double>(c.by[j].kept.end) / 16000.0);
    }
    std::printf("\n");
  }

  // Figures users would recognise, per judge: on the synthetic speech clips, and on every held-out
  // set of recorded voices at clean, 20 dB and 10 dB SNR.
  std::printf("\n%-30s %-10s %6s %7s %10s %10s %9s %11s %6s %6s %6s\n", "speech clips", "judge", "clips", "AUC", "every word",
              "first word", "split", "(trim ok)", "fire50", "fire90", "never");
  // A percentile that falls among the clips that never fire is past the window.
  const auto frame = [](double f) { return std::isnan(f) ? ">" + std::to_string(kFirstFireWindow) : std::to_string(std::lround(f)); };
  auto print_group = [&](const std::string& what, const Group& g, const std::string& judge) {
    std::printf("%-30s %-10s %6zu %7.4f %10s %10s %9s %11s %6s %6s %6s\n", what.c_str(), judge.c_str(), g.clips, g.auc,
                pct(g.every_word).c_str(), pct(g.first_word).c_str(), pct(g.split).c_str(), pct(g.strict).c_str(),
                frame(g.fire_median).c_str(), frame(g.fire_p90).c_str(), pct(g.fire_never).c_str());
  };
  std::vector<Group> synth(judges.size()), real_all(judges.size());
  for (std::size_t j = 0; j < judges.size(); ++j) {
    synth[j] = group(clips, j, synthetic);
    print_group("synthetic, all SNRs", synth[j], judges[j].name);
  }
  std::vector<Clip> all_recorded;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const std::string set = options->real[i].parent_path().filename().string();
    for (const std::string b : {"clean", "20 dB", "10 dB"}) {
      for (std::size_t j = 0; j < judges.size(); ++j) {
        print_group(set + ", " + b, group(recorded[i], j, in_bucket(b)), judges[j].name);
      }
    }
    all_recorded.insert(all_recorded.end(), recorded[i].begin(), recorded[i].end());
  }
  const auto clean_to_10 = [](const Clip& c) { return c.bucket == "clean" || c.bucket == "20 dB" || c.bucket == "10 dB"; };
  if (!all_recorded.empty()) {
    for (std::size_t j = 0; j < judges.size(); ++j) {
      real_all[j] = group(all_recorded, j, clean_to_10);
      print_group("recorded voices, clean-10 dB", real_all[j], judges[j].name);
    }
    // The recorded clips in which ours loses a word, worst first.
    std::vector<const Clip*> lost;
    for (const auto& c : all_recorded) {
      if (c.has_speech && clean_to_10(c) && !c.by[0].every_word) lost.push_back(&c);
    }
    std::sort(lost.begin(), lost.end(), [](const Clip* a, const Clip* b) { return a->by[0].lost_frames > b->by[0].lost_frames; });
    std::printf("\nrecorded clips that lose a word (ours): %zu", lost.size());
    for (std::size_t i = 0; i < lost.size() && i < 15; ++i) {
      const Clip& c = *lost[i];
      std::printf("%s  %s %s: %zu ms lost, speech %.2f..%.2f s, kept %.2f..%.2f s", i ? "\n" : "\n", c.name.c_str(), c.bucket.c_str(),
                  c.by[0].lost_frames * 16, static_cast<double>(c.first * kFrame) / 16000.0,
                  static_cast<double>((c.last + 1) * kFrame) / 16000.0, static_cast<double>(c.by[0].kept.start) / 16000.0,
                  static_cast<double>(c.by[0].kept.end) / 16000.0);
      for (std::size_t j = 1; j < judges.size(); ++j) std::printf(" (%s %zu ms lost)", judges[j].name.c_str(), c.by[j].lost_frames * 16);
    }
    std::printf("\n");
  }
  std::printf("(first word: clips cut to begin at their first speech frame; fire50/fire90: median and 90th percentile of the\n"
              " frame a fresh detector first voices in them, never: not within %zu frames; split: utterances cut by a 0.7 s pause)\n",
              kFirstFireWindow);

  std::vector<Check> checks = {
      {"frame AUC at 10 dB and cleaner", auc10, 0.97, false},
      {"speech-frame recall at 10 dB and cleaner", r10.recall, 0.90, false},
      {"non-speech frames called speech at 10 dB and cleaner", r10.fpr, 0.05, true},
      {"voiced frames in noise-only clips", voiced["noise"][0], 0.01, true},
      {"voiced frames in music-only clips", voiced["music"][0], 0.01, true},
      {"real recordings with no voiced frame", none_missed ? 0.0 : 1.0, 0.0, true},
      {"synthetic clips that keep every word", synth[0].every_word, 0.98, false},
      {"synthetic clips cut at their first word that keep it", synth[0].first_word, 0.98, false},
      {"synthetic utterances split by a 0.7 s pause cut", synth[0].split, 0.01, true},
      {"network AUC minus energy AUC at 0 to 5 dB", auc_low_net - auc_low_energy, 1e-9, false},
  };
  if (!all_recorded.empty()) {
    const Group& r = real_all[0];
    checks.push_back({"recorded voices: clips that keep every word", r.every_word, 0.99, false});
    checks.push_back({"recorded voices: clips cut at their first word that keep it", r.first_word, 0.98, false});
    checks.push_back({"recorded voices: utterances split by a 0.7 s pause cut", r.split, 0.01, true});
    checks.push_back({"recorded voices: frame AUC", r.auc, 0.98, false});
    for (std::size_t j = 1; j < judges.size(); ++j) {
      const Group& s = real_all[j];
      // At least as good as the reference on recorded voices, figure by figure.
      const std::string minus = ", ours minus " + judges[j].name;
      checks.push_back({"recorded voices: every word" + minus, r.every_word - s.every_word, 0.0, false});
      checks.push_back({"recorded voices: first word" + minus, r.first_word - s.first_word, 0.0, false});
      checks.push_back({"recorded voices: split" + minus, r.split - s.split, 0.0, true});
      checks.push_back({"recorded voices: AUC" + minus, r.auc - s.auc, 0.0, false});
    }
  }

  std::printf("\n");
  bool all = true;
  for (const auto& c : checks) {
    std::printf("%-4s %-58s %8.4f (%s %.2f)\n", c.ok() ? "ok" : "FAIL", c.what.c_str(), c.value, c.at_most ? "at most" : "at least",
                c.floor);
    all = all && c.ok();
  }
  std::printf("%s\n", all ? "all quality floors met" : "quality floors missed");
  return all ? 0 : 1;
}
