// Throughput and memory of the model downloads over the loopback interface: a whisper file, the
// Parakeet model's files one by one, and a Parakeet-shaped archive, all served from disk in small
// pieces, so that the growth of this process's peak memory is what the download itself holds.
//
//   downloads_bench [MiB]      (default 128)
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/downloads.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The kernel's high-water mark, in KiB on Linux, which never falls while the process lives. A
// difference of two readings therefore shows only growth beyond every earlier peak: a run that
// needs less than a previous one reports 0 KiB.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Incompressible bytes, so the archive is as large as its contents.
void fill(std::string& block, std::mt19937_64& rng) {
  // Whole 8-byte words only, so a tail of up to 7 bytes would keep its old contents; the 1 MiB
  // blocks used here divide evenly.
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
}

// The fixed seed gives the same bytes on every run, and reusing one 1 MiB block keeps this setup
// from raising the peak that is measured later.
void write_model_file(const fs::path& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(1);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < mib; ++i) {
    fill(block, rng);
    // Overwrites the first four bytes in place with the magic that main expects of the whisper
    // file; the block keeps its length.
    if (i == 0) block.replace(0, 4, "lmgg");
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void write_archive(const fs::path& path, size_t mib) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  // The header declares the entry's size, so exactly that many bytes must follow. With a null rng
  // the block stays all '{', and a size of 2 writes just the first two of them.
  auto add = [&](const std::string& name, size_t size, std::mt19937_64* rng) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    std::string block(1 << 20, '{');
    for (size_t done = 0; done < size; done += block.size()) {
      if (rng) fill(block, *rng);
      // The last piece is cut to what remains, while done still advances by a whole block and so
      // ends the loop.
      archive_write_data(a, block.data(), std::min(block.size(), size - done));
    }
    archive_entry_free(e);
  };
  std::mt19937_64 rng(2);
  add("parakeet-tdt-0.6b-v3-int8/config.json", 2, nullptr);
  add("parakeet-tdt-0.6b-v3-int8/encoder-model.int8.onnx", mib << 20, &rng);
  // Closing flushes the compressor and writes the archive's end, so it must come before the file
  // is measured or served.
  archive_write_close(a);
  archive_write_free(a);
}

void serve_file(httplib::Server& server, const std::string& route, const fs::path& file) {
  // The path is captured by value because the handler runs long after this call has returned.
  server.Get(route, [file](const httplib::Request&, httplib::Response& res) {
    auto size = fs::file_size(file);
    // Shared ownership keeps the stream open after the handler returns, since the server pulls the
    // body later; each request gets a stream of its own.
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream", [in](size_t offset, size_t length, httplib::DataSink& sink) {
      // At most 64 KiB per call; the server calls again with a higher offset until the length is
      // sent. A 200000-byte file goes out as three pieces of 65536 and one of 3392.
      std::string buf(std::min<size_t>(length, 64 * 1024), '\0');
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      sink.write(buf.data(), static_cast<size_t>(in->gcount()));
      return true;
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  testing_support::TempDir dir;
  const fs::path served = dir / "served";
  fs::create_directories(served);
  write_model_file(served / "model.bin", mib);
  write_archive(served / "model.tar.gz", mib);

  httplib::Server server;
  // Binding first fixes the free port that the URLs below need; requests are accepted only once
  // the thread listens.
  int port = server.bind_to_any_port("127.0.0.1");
  serve_file(server, "/model.bin", served / "model.bin");
  serve_file(server, "/model.tar.gz", served / "model.tar.gz");
  // The Parakeet files: the model-sized encoder and four small ones.
  std::vector<std::pair<std::string, std::string>> folder;
  uint64_t folder_bytes = 0;
  for (const char* name : lib::kParakeetFiles) {
    const std::string n = name;
    if (n == "encoder-model.int8.onnx") {
      fs::copy_file(served / "model.bin", served / n);
    } else {
      // The temporary stream closes at the end of this statement, so the size read below is the
      // complete one.
      std::ofstream(served / n) << "{\"file\": \"" << n << "\"}";
    }
    folder_bytes += fs::file_size(served / n);
    serve_file(server, "/files/" + n, served / n);
  }
  // Listening blocks until the server is stopped, hence the thread; all routes are registered
  // before it starts.
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const char* name : lib::kParakeetFiles) folder.emplace_back(name, base + "/files/" + name);

  int events = 0;
  lib::EmitFn emit = [&](std::string_view, std::string) { ++events; };
  lib::ExpectedFile expected;
  expected.magic = "lmgg";
  lib::TransferOptions transfer;

  // Times one download and prints its figures. bytes is the size served, so the archive's rate
  // counts compressed bytes: 128 MiB in 0.5 s prints 256.0 MiB/s. A failure ends the process with
  // status 1, skipping the later runs.
  auto run = [&](const char* what, auto&& fn, uint64_t bytes) {
    events = 0;
    long rss0 = peak_rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    tindrelow::Status s = fn();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long rss1 = peak_rss_kib();
    if (!s) {
      std::fprintf(stderr, "%s failed: %s\n", what, s.error().c_str());
      std::exit(1);
    }
    std::printf("%-34s %6.1f MiB in %6.2f s: %7.1f MiB/s, %d progress events, peak memory grew %ld KiB\n", what,
                static_cast<double>(bytes) / (1 << 20), secs, static_cast<double>(bytes) / (1 << 20) / secs, events,
                rss1 - rss0);
  };
  fs::create_directories(dir / "models");
  run("whisper file (sha-1, 8 KiB copies)", [&] {
    expected.sha1_hex.reset();
    return lib::download_file(emit, base + "/model.bin", dir / "models" / "ggml-base.bin", expected, transfer);
  }, fs::file_size(served / "model.bin"));
  run("parakeet files (sizes, then 5 GETs)", [&] {
    return lib::download_model_folder(emit, folder, dir / "models" / "parakeet-tdt-0.6b-v3-int8", {}, transfer);
  }, folder_bytes);
  // The archive unpacks into this same directory, so the files of the previous run are removed
  // first.
  fs::remove_all(dir / "models" / "parakeet-tdt-0.6b-v3-int8");
  run("archive (gunzip + untar, streamed)", [&] {
    return lib::download_and_extract_tar_gz(emit, base + "/model.tar.gz", dir / "models",
                                            dir / "models" / "parakeet-tdt-0.6b-v3-int8", transfer);
  }, fs::file_size(served / "model.tar.gz"));

  // Stopping makes the listening call return; without it the join would wait forever.
  server.stop();
  t.join();
  return 0;
}
