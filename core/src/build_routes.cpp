#include "kelvor/build_routes.hpp"

#include <simdjson.h>

#include <cstdio>
#include <shared_mutex>

#include "kelvor/base64.hpp"
#include "kelvor/token.hpp"
#include "kelvor/upload_store.hpp"

namespace kelvor::server {
namespace {

namespace od = simdjson::ondemand;

// Per thread, reused from request to request: megabyte buffers allocated
// afresh for every chunk cost page faults.
struct Scratch {
  std::string plain;
  std::string chunk;
  od::parser parser;

  // What grew for an unusually large request is given back afterwards, so
  // one big body does not stay resident in every worker thread.
  void release_large() {
    constexpr size_t kKeep = size_t(4) << 20;
    if (plain.capacity() > kKeep) std::string().swap(plain);
    if (chunk.capacity() > kKeep) std::string().swap(chunk);
    if (parser.capacity() > kKeep) parser = od::parser{};
  }
};
thread_local Scratch scratch;

void ensure_padding(std::string& s) {
  if (s.capacity() < s.size() + simdjson::SIMDJSON_PADDING) s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
}

simdjson::padded_string_view padded(const std::string& s) {
  return simdjson::padded_string_view(s.data(), s.size(), s.capacity());
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A string member as a view into the document itself when it holds no
// escapes (tokens and base64 never do), so megabyte strings are not copied.
std::string_view string_in_place(od::value v) {
  if (v.type() != od::json_type::string) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
  std::string_view raw = trim_right(v.raw_json_token());
  if (raw.size() >= 2 && raw.find('\\') == std::string_view::npos) return raw.substr(1, raw.size() - 2);
  return v.get_string();
}

// Any member's JSON text as sent.
std::string_view raw_value(od::value v) {
  switch (v.type()) {
    case od::json_type::object: return od::object(v.get_object()).raw_json();
    case od::json_type::array: return od::array(v.get_array()).raw_json();
    default: return trim_right(v.raw_json_token());
  }
}

Reply json_reply(std::string body) { return Reply{200, std::move(body)}; }

std::string_view path_of(Route route) {
  switch (route) {
    case Route::Chunk: return kChunkPath;
    case Route::Merge: return kMergePath;
    case Route::Build: return kBuildPath;
    default: return kIndexPath;
  }
}

}  // namespace

Reply detail_reply(int status, std::string_view text) {
  std::string body = "{\"detail\":\"";
  for (char c : text) {
    if (c == '"' || c == '\\') body.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20) body.push_back(c);
  }
  body += "\"}";
  return Reply{status, std::move(body)};
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

Route route_of(std::string_view path) {
  if (path == kIndexPath) return Route::Index;
  if (path == kChunkPath) return Route::Chunk;
  if (path == kMergePath) return Route::Merge;
  if (path == kBuildPath) return Route::Build;
  return Route::None;
}

const char* allowed_methods(Route route) {
  switch (route) {
    case Route::Index: return "GET, HEAD";
    case Route::None: return "";
    default: return "POST";
  }
}

struct Routes::Impl {
  const Options& opts;
  // Chunks and merges share the disk; a build has it to itself, so it never
  // sees a half-written upload and no upload lands while it compiles.
  std::shared_mutex disk;

  explicit Impl(const Options& o) : opts(o) {}

  // The envelope's token, opened into the thread's plaintext buffer, then
  // parsed as the payload object.
  od::object open_payload(std::string& body, od::document& doc) {
    ensure_padding(body);
    std::string& plain = scratch.plain;
    {
      od::document envelope = scratch.parser.iterate(padded(body));
      std::string_view token = string_in_place(envelope.get_object()["data"]);
      plain.reserve(token.size() / 4 * 3 + simdjson::SIMDJSON_PADDING);
      token::open_into(token, opts.key, plain);
    }
    ensure_padding(plain);
    doc = scratch.parser.iterate(padded(plain)).value();
    return doc.get_object();
  }

  Reply chunk(std::string& body) {
    od::document doc;
    od::object payload = open_payload(body, doc);
    std::string_view pack_name = payload["pack_name"].get_string();
    std::string_view dir_path = payload["dir_path"].get_string();
    std::string_view file_id = payload["file_id"].get_string();
    int64_t offset = payload["offset"].get_int64();
    std::string_view encoded = string_in_place(payload["chunk"]);
    std::string dir = upload::folder(opts.work_root, pack_name, dir_path);
    upload::check_file_id(file_id);
    std::string& data = scratch.chunk;
    data.clear();
    base64::decode_append(encoded, data);
    {
      std::shared_lock lock(disk);
      upload::write_chunk(dir, file_id, offset, data);
    }
    std::string_view total = trim_right(raw_value(payload["total"]));
    std::string out = "{\"status\":\"ok\",\"received\":\"";
    out.append(file_id);
    out += "\",\"total\":";
    out.append(total);
    out += "}";
    return json_reply(std::move(out));
  }

  Reply merge(std::string& body) {
    od::document doc;
    od::object payload = open_payload(body, doc);
    std::string_view pack_name = payload["pack_name"].get_string();
    std::string_view dir_path = payload["dir_path"].get_string();
    std::string_view file_id = payload["file_id"].get_string();
    std::string_view file_name = payload["file_name"].get_string();
    std::string dir = upload::folder(opts.work_root, pack_name, dir_path);
    {
      std::shared_lock lock(disk);
      upload::merge(dir, file_id, file_name);
    }
    return json_reply("{\"status\":\"ok\"}");
  }

  Reply build(std::string& body) {
    od::document doc;
    od::object payload = open_payload(body, doc);
    std::string_view pack_name = payload["pack_name"].get_string();
    std::string_view dir_path = payload["dir_path"].get_string();
    std::string config(trim_right(raw_value(payload["config"])));
    std::string dir = upload::folder(opts.work_root, pack_name, dir_path);
    {
      std::unique_lock lock(disk);
      opts.build(dir, config);
    }
    return json_reply("{\"status\":\"ok\"}");
  }
};

Routes::Routes(const Options& opts) : impl_(std::make_unique<Impl>(opts)) {}

Routes::~Routes() = default;

Reply Routes::index() const { return json_reply("{\"message\":\"build api ready\"}"); }

Reply Routes::post(Route route, std::string& body) {
  struct Release {
    ~Release() { scratch.release_large(); }
  } release;
  try {
    switch (route) {
      case Route::Chunk: return impl_->chunk(body);
      case Route::Merge: return impl_->merge(body);
      case Route::Build: return impl_->build(body);
      default: return detail_reply(404, reason(404));
    }
  } catch (const upload::BadName& e) {
    return detail_reply(400, e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvor build server: POST %s failed: %s\n", path_of(route).data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "kelvor build server: POST %s failed\n", path_of(route).data());
  }
  return Reply{500, "Internal Server Error", "text/plain; charset=utf-8"};
}

}  // namespace kelvor::server
