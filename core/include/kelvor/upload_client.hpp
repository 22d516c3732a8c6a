#pragma once
// Sends a source tree to a remote build server: every file in chunks, a
// merge request per file, then the build request with the configuration.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/protocol.hpp"
#include "kelvor/token.hpp"

namespace kelvor::upload {

// "demo", "1.2.0" -> "demo120": the name the server keeps the upload under.
std::string pack_name(std::string_view name, std::string_view version);

// Payload JSON, equal to json.dumps of the same dictionary. Each appends to `out`.
void append_chunk_payload(std::string& out, std::string_view pack_name, std::string_view dir_path,
                          std::string_view file_id, uint64_t offset, std::string_view chunk, uint64_t total);
void append_merge_payload(std::string& out, std::string_view pack_name, std::string_view dir_path,
                          std::string_view file_id, std::string_view file_name);
void append_build_payload(std::string& out, std::string_view pack_name, std::string_view dir_path,
                          std::string_view config_json);

// A file of an upload, in the order the run sends them.
struct SourceFile {
  std::string dir_key;   // its folder relative to the sources' parent ("demo/sub"), as the server is told
  std::string name;      // base name
  std::string path;      // absolute
  std::string relative;  // below the sources ("sub/x.py"), as a person is shown it
  uint64_t size = 0;     // at the scan (0 when it could not be read); the run sends what is there when it reads
};

// The files of an upload: the package scan of `sources` (no __pycache__, no
// setup.py), depth first as kelvor::scan_tree walks.
std::vector<SourceFile> files_to_send(const std::string& sources);

// What a run tells its caller, always from the thread that called run(), in
// the order of the files.
struct Reporter {
  virtual ~Reporter() = default;
  virtual void refused(const std::string& body) = 0;  // the body of an answer other than 200
  virtual void chunk_failed(const SourceFile& file) = 0;
  virtual void merged(const SourceFile& file, bool ok) = 0;
  virtual void built(bool ok) = 0;
};

struct Options {
  std::string url;          // base address; see http::parse_base_url
  std::string sources;      // the source directory (a trailing "/" is harmless)
  std::string name;         // package name: the directory the build request names
  std::string pack_name;
  std::string config_json;  // the build configuration, serialised once beforehand
  token::Key key;
  size_t chunk_size = protocol::kChunkSize;
  unsigned max_in_flight = protocol::kMaxInFlight;
};

// The run was abandoned through cancel().
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("upload cancelled") {}
};

class Run {
 public:
  // Scans the sources: files() is what run() will send.
  Run(Options opts, Reporter& reporter);
  ~Run();

  const std::vector<SourceFile>& files() const;

  // Returns true when the server accepted the build request, false when a
  // chunk, a merge or the build was refused (after a refused merge the
  // remaining files are still merged, but no build is asked for). Transport failures throw
  // http::TransportError; unreadable files throw OsError.
  bool run();

  // From any thread: in-flight requests are abandoned and run() throws Cancelled.
  void cancel();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace kelvor::upload
