#include "kelvor/build_routes.hpp"

#include <simdjson.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "kelvor/base64.hpp"
#include "kelvor/json_string.hpp"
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
    case Route::Chunk: return protocol::kChunkRoute;
    case Route::Merge: return protocol::kMergeRoute;
    case Route::Build: return protocol::kBuildRoute;
    default: return protocol::kIndexRoute;
  }
}

}  // namespace

Reply detail_reply(int status, std::string_view text) {
  std::string body = "{\"";
  body += protocol::kDetailField;
  body += "\":\"";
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
  if (path == protocol::kIndexRoute) return Route::Index;
  if (path == protocol::kChunkRoute) return Route::Chunk;
  if (path == protocol::kMergeRoute) return Route::Merge;
  if (path == protocol::kBuildRoute) return Route::Build;
  return Route::None;
}

const char* allowed_methods(Route route) {
  switch (route) {
    case Route::Index: return "GET, HEAD";
    case Route::None: return "";
    default: return "POST";
  }
}

namespace {

// Whether the whole document has been read: nothing follows its root value.
bool at_end(od::document& doc) {
  const char* where = nullptr;
  return doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS;
}

// Whether `text` starts with one whole JSON object followed by more than
// white space. Only asked after the parser failed, to tell junk after a
// document (the parser's own check sees only that the text does not end
// with the object) from a document that is itself broken.
bool junk_after_object(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '{') return false;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) break;
  }
  if (i >= text.size()) return false;
  return text.find_first_not_of(" \t\r\n", i + 1) != std::string_view::npos;
}

// A payload member that must be there (a KeyError on the Python side: 500).
[[noreturn]] void missing(const char* member) {
  throw std::runtime_error(std::string("the payload has no '") + member + "'");
}

// A string member decoded to the bytes its sender meant (lone surrogates
// back to bytes); a member of another type fails as the parser's type error.
std::string name_of(od::value v) {
  if (v.type() != od::json_type::string) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
  try {
    return json::decode_string(trim_right(v.raw_json_token()));
  } catch (const json::BadString& e) {
    throw upload::BadName(e.what());
  }
}

// An integer member; nullopt for a number that is not one or is out of range.
std::optional<int64_t> integer_of(od::value v) {
  if (v.type() != od::json_type::number) return std::nullopt;
  int64_t n = 0;
  if (v.get_int64().get(n) != simdjson::SUCCESS) return std::nullopt;
  return n;
}

// What a payload holds; members read once, the last of a repeated name
// winning as with Python's json.
struct Payload {
  std::optional<std::string> pack_name, dir_path, file_id, file_name;
  std::optional<std::string_view> chunk, config;
  bool has_offset = false, has_total = false;
  std::optional<int64_t> offset, total;
};

// Members of the build configuration that become paths on the server, checked
// before anything is touched. Returns the package name.
std::string checked_config(std::string_view config_json) {
  simdjson::padded_string text(config_json);
  od::parser parser;
  od::document doc = parser.iterate(text);
  od::object config;
  if (doc.get_object().get(config) != simdjson::SUCCESS) throw std::runtime_error("the build configuration is not a JSON object");
  std::optional<std::string> name;
  for (auto field : config) {
    std::string_view key = field.unescaped_key();
    od::value v = field.value();
    if (key == "name") {
      if (v.type() != od::json_type::string) throw upload::BadName("the configuration's name is not text");
      name = name_of(v);
    } else if (key == "setup_config" && v.type() == od::json_type::object) {
      for (auto meta : od::object(v.get_object())) {
        std::string_view mkey = meta.unescaped_key();
        od::value mv = meta.value();
        if (mkey == "python" || mkey == "sources" || mkey == "target_path" || mkey == "name" || mkey == "clear")
          throw upload::BadName("setup_config may not set the builder's " + std::string(mkey));
        if (mkey != "version") continue;
        od::json_type t = mv.type();
        if (t == od::json_type::array || t == od::json_type::object) throw upload::BadName("the version is not text");
        if (t != od::json_type::string) continue;  // a number, true or null: its text holds no separator
        std::string version = name_of(mv);
        // It names the saved sources' folder "<name>-<version>".
        if (version.find('/') != std::string::npos || version.find('\0') != std::string::npos)
          throw upload::BadName("the version contains a path separator or a NUL byte");
      }
    }
  }
  if (!name) throw upload::BadName("the configuration has no name");
  upload::check_file_name(*name, "the configuration's name");
  return *name;
}

}  // namespace

struct Routes::Impl {
  const Options& opts;
  upload::Store store;
  // Chunks and merges share the disk; a build has it to itself, so it never
  // sees a half-written upload and no upload lands while it compiles.
  std::shared_mutex disk;

  // The periodic removal of abandoned part files.
  std::mutex sweep_mu;
  std::condition_variable sweep_cv;
  bool stopping = false;
  std::thread sweeper;

  explicit Impl(const Options& o) : opts(o), store(o.work_root, o.max_file_size) {
    if (opts.part_max_age.count() <= 0) return;
    sweep();  // what earlier runs of the server left
    sweeper = std::thread([this] {
      const auto every = std::clamp(opts.part_max_age / 4, std::chrono::seconds(1), std::chrono::seconds(3600));
      std::unique_lock lock(sweep_mu);
      while (!sweep_cv.wait_for(lock, every, [this] { return stopping; })) {
        lock.unlock();
        sweep();
        lock.lock();
      }
    });
  }

  ~Impl() {
    {
      std::lock_guard lock(sweep_mu);
      stopping = true;
    }
    sweep_cv.notify_all();
    if (sweeper.joinable()) sweeper.join();
  }

  void sweep() {
    try {
      std::shared_lock lock(disk);
      size_t n = store.sweep_stale_parts(opts.part_max_age);
      if (n) std::fprintf(stderr, "kelvor build server: removed %zu abandoned part file(s)\n", n);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvor build server: part file clean-up failed: %s\n", e.what());
    }
  }

  // The envelope's token, opened into the thread's plaintext buffer, then
  // the payload's members. Junk after either JSON document is refused.
  Payload open_payload(std::string& body, od::document& doc) {
    ensure_padding(body);
    std::string& plain = scratch.plain;
    {
      od::document envelope = scratch.parser.iterate(padded(body));
      std::optional<std::string_view> token;
      try {
        for (auto field : envelope.get_object())
          if (field.unescaped_key().value() == protocol::kEnvelopeField) token = string_in_place(field.value());
      } catch (const simdjson::simdjson_error&) {
        if (junk_after_object(body)) throw upload::Refused("junk after the request's JSON body");
        throw;
      }
      if (!at_end(envelope)) throw upload::Refused("junk after the request's JSON body");
      if (!token) throw std::runtime_error("the body has no 'data'");
      plain.reserve(token->size() / 4 * 3 + simdjson::SIMDJSON_PADDING);
      token::open_into(*token, opts.key, plain);
    }
    ensure_padding(plain);
    doc = scratch.parser.iterate(padded(plain)).value();
    Payload p;
    try {
      read_members(doc, p);
    } catch (const simdjson::simdjson_error&) {
      if (junk_after_object(plain)) throw upload::Refused("junk after the payload's JSON text");
      throw;
    }
    if (!at_end(doc)) throw upload::Refused("junk after the payload's JSON text");
    return p;
  }

  static void read_members(od::document& doc, Payload& p) {
    for (auto field : doc.get_object()) {
      std::string_view key = field.unescaped_key();
      od::value v = field.value();
      if (key == protocol::field::kPackName) p.pack_name = name_of(v);
      else if (key == protocol::field::kDirPath) p.dir_path = name_of(v);
      else if (key == protocol::field::kFileId) p.file_id = name_of(v);
      else if (key == protocol::field::kFileName) p.file_name = name_of(v);
      else if (key == protocol::field::kChunk) p.chunk = string_in_place(v);
      else if (key == protocol::field::kConfig) p.config = trim_right(raw_value(v));
      else if (key == protocol::field::kOffset) p.has_offset = true, p.offset = integer_of(v);
      else if (key == protocol::field::kTotal) p.has_total = true, p.total = integer_of(v);
    }
  }

  Reply chunk(std::string& body) {
    od::document doc;
    Payload p = open_payload(body, doc);
    if (!p.pack_name) missing(protocol::field::kPackName);
    if (!p.dir_path) missing(protocol::field::kDirPath);
    if (!p.file_id) missing(protocol::field::kFileId);
    if (!p.has_offset) missing(protocol::field::kOffset);
    if (!p.offset) throw std::runtime_error("offset is not an integer");
    if (!p.chunk) missing(protocol::field::kChunk);
    if (!p.total || *p.total < 0) throw upload::Refused("total is not a non-negative integer");
    std::string& data = scratch.chunk;
    data.clear();
    base64::decode_append(*p.chunk, data);
    {
      std::shared_lock lock(disk);
      store.write_chunk(*p.pack_name, *p.dir_path, *p.file_id, *p.offset, *p.total, data);
    }
    // Both echoed values are checked ones: hexadecimal digits and an integer.
    std::string out = "{\"status\":\"ok\",\"received\":\"";
    out.append(*p.file_id);
    out += "\",\"total\":";
    out += std::to_string(*p.total);
    out += "}";
    return json_reply(std::move(out));
  }

  Reply merge(std::string& body) {
    od::document doc;
    Payload p = open_payload(body, doc);
    if (!p.pack_name) missing(protocol::field::kPackName);
    if (!p.dir_path) missing(protocol::field::kDirPath);
    if (!p.file_id) missing(protocol::field::kFileId);
    if (!p.file_name) missing(protocol::field::kFileName);
    {
      std::shared_lock lock(disk);
      store.merge(*p.pack_name, *p.dir_path, *p.file_id, *p.file_name);
    }
    return json_reply("{\"status\":\"ok\"}");
  }

  Reply build(std::string& body) {
    od::document doc;
    Payload p = open_payload(body, doc);
    if (!p.pack_name) missing(protocol::field::kPackName);
    if (!p.dir_path) missing(protocol::field::kDirPath);
    if (!p.config) missing(protocol::field::kConfig);
    std::string config(*p.config);
    const std::string name = checked_config(config);
    {
      std::unique_lock lock(disk);
      const std::string dir = store.prepare_build(*p.pack_name, *p.dir_path, name);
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
  } catch (const upload::Refused& e) {
    return detail_reply(400, e.what());
  } catch (const beneath::LinkInTheWay& e) {
    // The path is made of the request's names: logged, not echoed.
    std::fprintf(stderr, "kelvor build server: POST %s refused: %s\n", path_of(route).data(), e.what());
    return detail_reply(400, "a path below the work root is a link or not a folder");
  } catch (const upload::Incomplete& e) {
    return detail_reply(500, e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvor build server: POST %s failed: %s\n", path_of(route).data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "kelvor build server: POST %s failed\n", path_of(route).data());
  }
  return Reply{500, "Internal Server Error", "text/plain; charset=utf-8"};
}

}  // namespace kelvor::server
