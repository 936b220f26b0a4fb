/*
 * Answers a request path from the embedded table: serve_asset finds the entry, decompress unpacks
 * it into a buffer of the recorded size, and the extension decides the content type. An unknown
 * path or damaged data comes back as an error, not as a response with another status.
 */
#include "shell/asset_server.hpp"

#include <brotli/decode.h>

namespace shell {

tindrelow::Result<std::string> decompress(const app_config::AssetEntry& entry) {
  std::string out(entry.plain_size, '\0');
  // Goes in as the room available and comes back as the bytes written. Data longer than plain_size
  // fails in the decoder, shorter data in the comparison.
  size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.plain_size) {
    return tindrelow::err("asset " + std::string(entry.path) + " is damaged");
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  // Only the last extension counts and case matters: "app.min.js" is a script, "A.PNG" plain
  // octets.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt" || ext == "md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

tindrelow::Result<AssetResponse> serve_asset(const app_config::AssetTable& table, std::string_view path) {
  // Replaces path itself, so the content type follows "/index.html" too.
  if (path.empty() || path == "/") path = "/index.html";
  const app_config::AssetEntry* entry = table.find(path);
  if (!entry) return tindrelow::err("asset not found: " + std::string(path));
  auto body = decompress(*entry);
  if (!body) return tindrelow::err(body.error());
  AssetResponse r;
  r.status = 200;
  r.content_type = content_type_for(path);
  r.headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}};
  r.body = std::move(*body);
  return r;
}

}  // namespace shell
