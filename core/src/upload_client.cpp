#include "kelvor/upload_client.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kelvor/base64.hpp"
#include "kelvor/http_post.hpp"
#include "kelvor/json_writer.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/walk.hpp"

namespace kelvor::upload {
namespace {

using protocol::kBuildRoute;
using protocol::kChunkRoute;
using protocol::kMergeRoute;
namespace field = protocol::field;

// Files opened and queued ahead of the one waiting for its merge: keeps the
// chunk workers busy across small files while bounding open descriptors.
constexpr size_t kLookahead = 16;

const http::Limits kChunkLimits{std::chrono::seconds(30), std::chrono::seconds(300)};
const http::Limits kMergeLimits = kChunkLimits;
const http::Limits kBuildLimits{std::chrono::seconds(30), std::chrono::seconds(0)};

// uuid.uuid4().hex: 32 lowercase hex digits with the version and variant bits.
std::string new_file_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no randomness for a file id");
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = hex[b[i] >> 4];
    id[2 * i + 1] = hex[b[i] & 15];
  }
  return id;
}

// The request body: {"data": "<token>"}, sealed straight into `body`.
void seal_envelope(std::string& body, std::string_view plain, const token::Key& key) {
  body.clear();
  body += "{\"";
  body += protocol::kEnvelopeField;
  body += "\": \"";
  token::seal_append(plain, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), body);
  body += "\"}";
}

// A file of the run: what the scan found and how its sending goes.
struct FileEntry {
  const SourceFile* src = nullptr;
  std::string file_id;
  int fd = -1;
  uint64_t size = 0;
  size_t chunks = 0;    // chunk requests: at least one, an empty file sends a zero-byte chunk
  size_t answered = 0;  // chunk requests answered so far
  std::vector<std::pair<uint64_t, std::string>> refusals;  // (offset, answer body)
  std::exception_ptr open_error;
};

struct ChunkTask {
  size_t file;
  uint64_t offset;
  size_t length;
};

}  // namespace

std::vector<SourceFile> files_to_send(const std::string& sources) {
  const std::string root = paths::abspath(sources);  // drops a trailing separator
  const std::string base = paths::dirname(root);
  std::vector<SourceFile> out;
  for (auto& d : scan_tree(root, package_scan_options()))
    for (auto& name : d.files) {
      SourceFile f;
      f.path = paths::join(base, d.key, name);
      f.relative = f.path.substr(root.size() + 1);
      struct stat st;
      f.size = ::stat(f.path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
      f.dir_key = d.key;
      f.name = std::move(name);
      out.push_back(std::move(f));
    }
  return out;
}

std::string pack_name(std::string_view name, std::string_view version) {
  std::string out(name);
  for (char c : version)
    if (c != '.') out.push_back(c);
  return out;
}

void append_chunk_payload(std::string& out, std::string_view pack, std::string_view dir_path,
                          std::string_view file_id, uint64_t offset, std::string_view chunk, uint64_t total) {
  json::ObjectWriter w(out);
  w.string(field::kPackName, pack).string(field::kDirPath, dir_path).string(field::kFileId, file_id);
  w.integer(field::kOffset, int64_t(offset));
  std::string& o = w.member(field::kChunk);
  o.push_back('"');
  base64::encode_append(chunk, o);  // Base64 text needs no escaping
  o.push_back('"');
  w.integer(field::kTotal, int64_t(total));
  w.finish();
}

void append_merge_payload(std::string& out, std::string_view pack, std::string_view dir_path,
                          std::string_view file_id, std::string_view file_name) {
  json::ObjectWriter w(out);
  w.string(field::kPackName, pack).string(field::kDirPath, dir_path).string(field::kFileId, file_id);
  w.string(field::kFileName, file_name);
  w.finish();
}

void append_build_payload(std::string& out, std::string_view pack, std::string_view dir_path,
                          std::string_view config_json) {
  json::ObjectWriter w(out);
  w.string(field::kPackName, pack).string(field::kDirPath, dir_path).raw(field::kConfig, config_json);
  w.finish();
}

struct Run::State {
  Options opts;
  Reporter& rep;
  http::Endpoint ep;
  std::unique_ptr<http::Connection> control;               // merges and the build
  std::vector<std::unique_ptr<http::Connection>> chunk_conns;  // one per worker

  std::mutex mu;
  std::condition_variable work_cv;  // workers wait for tasks
  std::condition_variable done_cv;  // the coordinator waits for answers
  std::deque<ChunkTask> queue;
  const std::vector<SourceFile> sources;  // the scan, fixed for the run
  std::vector<FileEntry> files;           // one per source, same order
  size_t stop_after = SIZE_MAX;  // no chunk of a later file is sent
  bool shutdown = false;
  bool cancelled = false;
  std::exception_ptr failure;  // first transport or read error of a worker
  std::vector<std::thread> workers;

  State(Options o, Reporter& r)
      : opts(std::move(o)), rep(r), ep(http::parse_base_url(opts.url)), sources(files_to_send(opts.sources)) {
    if (opts.chunk_size == 0 || opts.max_in_flight == 0) throw std::invalid_argument("chunk size and concurrency must be positive");
    files.reserve(sources.size());
    for (const auto& src : sources) files.emplace_back().src = &src;
    control = std::make_unique<http::Connection>(ep);
    for (unsigned i = 0; i < opts.max_in_flight; ++i) chunk_conns.push_back(std::make_unique<http::Connection>(ep));
  }

  ~State() { stop_workers(true); }

  bool run();
  void open_and_queue(size_t j);
  void worker(size_t idx);
  void stop_workers(bool abort);
};

void Run::State::open_and_queue(size_t j) {
  FileEntry& f = files[j];
  f.file_id = new_file_id();
  int fd = ::open(f.src->path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    std::lock_guard lk(mu);
    f.open_error = std::make_exception_ptr(OsError(err, f.src->path));
    stop_after = std::min(stop_after, j);  // nothing after this file goes out
    return;
  }
  f.fd = fd;
  f.size = uint64_t(st.st_size);
  const size_t cs = opts.chunk_size;
  f.chunks = f.size == 0 ? 1 : size_t((f.size + cs - 1) / cs);
  {
    std::lock_guard lk(mu);
    for (size_t k = 0; k < f.chunks; ++k) {
      uint64_t off = uint64_t(k) * cs;
      queue.push_back({j, off, size_t(std::min<uint64_t>(cs, f.size - off))});
    }
  }
  work_cv.notify_all();
}

void Run::State::worker(size_t idx) {
  http::Connection& conn = *chunk_conns[idx];
  // Buffers live as long as the worker: each chunk reuses the pages of the last.
  std::unique_ptr<char[]> data(new char[opts.chunk_size]);
  std::string plain, body;
  // Sized once for a full chunk: growing by doubling would leave the
  // outgrown buffers resident in this thread's malloc arena.
  const size_t plain_max = base64::encoded_size(opts.chunk_size) + 1024 + 6 * (opts.pack_name.size() + 4096);
  plain.reserve(plain_max);
  body.reserve(base64::encoded_size(token::kNonceSize + token::kTagSize + plain_max) + 16);
  for (;;) {
    ChunkTask t;
    {
      std::unique_lock lk(mu);
      work_cv.wait(lk, [&] { return shutdown || !queue.empty(); });
      if (shutdown) return;
      t = queue.front();
      queue.pop_front();
      if (t.file > stop_after || failure || cancelled) continue;
    }
    const FileEntry& f = files[t.file];
    try {
      // Read just before sending; a file that shrank meanwhile sends what is left.
      size_t got = 0;
      while (got < t.length) {
        ssize_t n = ::pread(f.fd, data.get() + got, t.length - got, off_t(t.offset + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_errno(f.src->path);
        }
        if (n == 0) break;
        got += size_t(n);
      }
      plain.clear();
      append_chunk_payload(plain, opts.pack_name, f.src->dir_key, f.file_id, t.offset, std::string_view(data.get(), got), f.size);
      seal_envelope(body, plain, opts.key);
      http::Answer a = conn.post(kChunkRoute, body, kChunkLimits);
      std::lock_guard lk(mu);
      FileEntry& fm = files[t.file];
      ++fm.answered;
      if (a.status != 200) {
        fm.refusals.emplace_back(t.offset, std::move(a.body));
        stop_after = std::min(stop_after, t.file);
      }
    } catch (...) {
      std::lock_guard lk(mu);
      if (!failure) failure = std::current_exception();
    }
    done_cv.notify_all();
  }
}

void Run::State::stop_workers(bool abort) {
  {
    std::lock_guard lk(mu);
    shutdown = true;
  }
  work_cv.notify_all();
  if (abort)
    for (auto& c : chunk_conns) c->stop();
  for (auto& w : workers) w.join();
  workers.clear();
  for (auto& f : files)
    if (f.fd >= 0) {
      ::close(f.fd);
      f.fd = -1;
    }
}

bool Run::State::run() {
  if (!files.empty())
    for (size_t i = 0; i < opts.max_in_flight; ++i) workers.emplace_back([this, i] { worker(i); });

  std::string plain, body;
  size_t next = 0;
  bool merges_ok = true;
  for (size_t i = 0; i < files.size(); ++i) {
    while (next < files.size() && next < i + kLookahead) {
      {
        std::lock_guard lk(mu);
        if (next > stop_after || failure) break;
      }
      open_and_queue(next++);
    }
    FileEntry& f = files[i];
    {
      std::unique_lock lk(mu);
      done_cv.wait(lk, [&] { return cancelled || failure || f.open_error || f.answered == f.chunks; });
      if (cancelled) throw Cancelled();
      if (failure) std::rethrow_exception(failure);
    }
    if (f.open_error) std::rethrow_exception(f.open_error);
    ::close(f.fd);
    f.fd = -1;

    if (!f.refusals.empty()) {
      std::sort(f.refusals.begin(), f.refusals.end());
      for (auto& r : f.refusals) rep.refused(r.second);
      rep.chunk_failed(*f.src);
      return false;
    }
    plain.clear();
    append_merge_payload(plain, opts.pack_name, f.src->dir_key, f.file_id, f.src->name);
    seal_envelope(body, plain, opts.key);
    http::Answer a = control->post(kMergeRoute, body, kMergeLimits);
    if (a.status != 200) rep.refused(a.body);
    rep.merged(*f.src, a.status == 200);
    merges_ok = merges_ok && a.status == 200;
  }
  stop_workers(false);
  // A tree with a file missing must not be built and published: every
  // merge has been tried (so every failure is reported), but no build.
  if (!merges_ok) {
    rep.built(false);
    return false;
  }

  plain.clear();
  append_build_payload(plain, opts.pack_name, opts.name, opts.config_json);
  seal_envelope(body, plain, opts.key);
  http::Answer a = control->post(kBuildRoute, body, kBuildLimits);
  if (a.status != 200) rep.refused(a.body);
  rep.built(a.status == 200);
  return a.status == 200;
}

Run::Run(Options opts, Reporter& reporter) : st_(std::make_unique<State>(std::move(opts), reporter)) {}
Run::~Run() = default;

const std::vector<SourceFile>& Run::files() const { return st_->sources; }

bool Run::run() {
  try {
    bool ok = st_->run();
    st_->stop_workers(false);
    return ok;
  } catch (const http::Stopped&) {
    st_->stop_workers(true);
    throw Cancelled();
  } catch (...) {
    st_->stop_workers(true);
    {
      std::lock_guard lk(st_->mu);
      if (st_->cancelled) throw Cancelled();
    }
    throw;
  }
}

void Run::cancel() {
  {
    std::lock_guard lk(st_->mu);
    st_->cancelled = true;
  }
  st_->done_cv.notify_all();
  st_->control->stop();
  for (auto& c : st_->chunk_conns) c->stop();
}

}  // namespace kelvor::upload
