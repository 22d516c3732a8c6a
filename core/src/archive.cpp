/*
 * Writes wheel (zip) and gzip-compressed tar archives from a list of members, each given either as
 * in-memory data or as a path read whole when its turn comes. Both writers send their bytes
 * through PendingFile, which writes a temporary file and renames it over the target only on
 * commit; a throw before that removes the temporary file. write_wheel emits each local header and
 * data as it goes, while it collects the central directory and the RECORD lines, then adds RECORD
 * as the last member. write_tar_gz builds the whole ustar stream in memory and gzips it in one
 * pass.
 */
#include "kelvor/archive.hpp"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kelvor/base64.hpp"
#include "kelvor/os_error.hpp"

namespace kelvor::archive {

namespace {

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream can fail without setting errno; ENOENT is reported then.
  if (!in) throw OsError(errno ? errno : ENOENT, path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw OsError(EIO, path);
  return ss.str();
}

// The returned reference may point into `holder`, so callers keep `holder` alive for as long as
// they use the content.
const std::string& content_of(const Member& m, std::string& holder) {
  if (m.source_path.empty()) return m.data;
  holder = read_whole(m.source_path);
  return holder;
}

// Output file written beside its final name and renamed over it when whole,
// so an interrupted run never leaves a truncated archive under that name.
class PendingFile {
 public:
  // The pid suffix keeps two processes writing the same target from sharing one temporary file.
  explicit PendingFile(const std::string& path) : path_(path), tmp_(path + ".part" + std::to_string(::getpid())) {
    out_.open(tmp_, std::ios::binary | std::ios::trunc);
    if (!out_) throw OsError(errno ? errno : EACCES, tmp_);
  }
  // Reached without commit when an exception unwinds, so no partial file stays behind.
  ~PendingFile() {
    if (!done_) {
      out_.close();
      ::unlink(tmp_.c_str());
    }
  }
  void write(const std::string& s) {
    out_.write(s.data(), std::streamsize(s.size()));
    if (!out_) throw OsError(errno ? errno : EIO, tmp_);
  }
  void commit() {
    // Closing flushes the buffer, so a write error is only certain to show after close.
    out_.close();
    if (!out_) throw OsError(errno ? errno : EIO, tmp_);
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw OsError(errno, tmp_, path_);
    done_ = true;
  }

 private:
  std::string path_, tmp_;
  std::ofstream out_;
  bool done_ = false;
};

// Little-endian, as zip requires: 0x0201 becomes the bytes 01 02.
void put16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char((v >> 8) & 0xff));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// zlib in the given format: raw deflate (windowBits -15) for zip, gzip (31).
std::string deflate_bytes(const std::string& in, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib: deflateInit2 failed");
  // deflateBound plus slack lets one Z_FINISH call finish; any other result throws rather than
  // looping.
  std::string out(deflateBound(&zs, uLong(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
  out.resize(zs.total_out);
  return out;
}

void dos_time(int64_t t, uint16_t& date, uint16_t& time) {
  // 315532800 is 1980-01-01 UTC. The year field holds 0..127, so years past 2107 are clamped.
  // Seconds are stored halved: 59 s is written as 29 and read back as 58.
  if (t < 315532800) t = 315532800;  // the zip format starts at 1980-01-01
  time_t tt = time_t(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  if (tm.tm_year + 1900 > 2107) tm.tm_year = 2107 - 1900;
  date = uint16_t(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

std::string csv_field(const std::string& s) {
  // Quoted only when needed; inner quotes are doubled, so a"b becomes "a""b".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

constexpr uint32_t kMax32 = 0xffffffffu;

}  // namespace

int64_t member_time() {
  if (const char* e = std::getenv("SOURCE_DATE_EPOCH")) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(e, &end, 10);
    // Used only when the whole text is a non-negative decimal without overflow; "12abc" or "-5"
    // falls back to the current time.
    if (*e && end && *end == '\0' && errno == 0 && v >= 0) return v;
  }
  return int64_t(::time(nullptr));
}

std::string record_hash(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  // A 32-byte digest gives 44 Base64 characters ending in one '='. Mapping to '-' and '_' and
  // dropping the padding leaves 43.
  std::string b64 = base64::encode(std::string_view(reinterpret_cast<char*>(md), n));
  for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "sha256=" + b64;
}

void write_wheel(const std::string& path, const std::vector<Member>& members, const std::string& record_name,
                 int64_t mtime) {
  uint16_t ddate, dtime;
  dos_time(mtime, ddate, dtime);
  PendingFile file(path);
  std::string central;
  std::string record;
  uint64_t offset = 0;
  size_t count = 0;

  auto add = [&](const std::string& name, const std::string& content, bool executable) {
    // Zip without zip64 fields: sizes and offsets must stay below 0xffffffff, names at most 65535
    // bytes, and fewer than 65535 entries.
    if (content.size() >= kMax32 || offset >= kMax32 || name.size() > 0xffff || count >= 0xffff)
      throw std::length_error("wheel member too large for a zip archive: " + name);
    const uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    std::string packed = deflate_bytes(content, -15);
    uint16_t method = 8;
    // Stored uncompressed (method 0) when deflate does not make the member smaller.
    if (packed.size() >= content.size()) {  // incompressible: stored
      packed = content;
      method = 0;
    }
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 20);
    put16(local, 0x0800);  // names are UTF-8
    put16(local, method);
    put16(local, dtime);
    put16(local, ddate);
    put32(local, crc);
    put32(local, uint32_t(packed.size()));
    put32(local, uint32_t(content.size()));
    put16(local, uint16_t(name.size()));
    put16(local, 0);
    local += name;
    file.write(local);
    file.write(packed);

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made by Unix, so the mode bits count
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, method);
    put16(central, dtime);
    put16(central, ddate);
    put32(central, crc);
    put32(central, uint32_t(packed.size()));
    put32(central, uint32_t(content.size()));
    put16(central, uint16_t(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // External attributes hold the Unix mode in their upper 16 bits: a regular file (0100000) with
    // 0755 or 0644.
    put32(central, uint32_t((0100000 | (executable ? 0755 : 0644)) << 16));
    put32(central, uint32_t(offset));
    central += name;
    // The running offset is where the next local header starts, which its central entry records.
    offset += local.size() + packed.size();
    ++count;
  };

  for (const auto& m : members) {
    std::string holder;
    const std::string& content = content_of(m, holder);
    add(m.name, content, m.executable);
    record += csv_field(m.name) + "," + record_hash(content) + "," + std::to_string(content.size()) + "\n";
  }
  // RECORD lists itself with an empty hash and size, and is hashed nowhere, since it is added
  // after every other line is written.
  record += csv_field(record_name) + ",,\n";
  add(record_name, record, false);

  // End of central directory: single disk, entry counts, the central directory's size and its
  // start (the offset after every member), no comment.
  if (offset >= kMax32 || central.size() >= kMax32) throw std::length_error("wheel too large for a zip archive");
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, uint16_t(count));
  put16(end, uint16_t(count));
  put32(end, uint32_t(central.size()));
  put32(end, uint32_t(offset));
  put16(end, 0);
  file.write(central);
  file.write(end);
  file.commit();
}

namespace {

void octal(char* field, size_t width, uint64_t v) {
  // width includes the terminating NUL. A value with more digits than the
  // field holds (a member over 8 GiB) would be cut to a wrong one.
  const size_t digits = width - 1;
  // The guard is skipped from 21 digits on, where every 64-bit value fits and a 3*digits shift
  // would overflow.
  if (digits < 21 && (v >> (3 * digits)) != 0)
    throw std::length_error("a value does not fit its tar header field: " + std::to_string(v));
  field[digits] = '\0';
  // Filled from the right with zero padding: width 8 and mode 0644 give "0000644" and a NUL.
  for (size_t i = digits; i-- > 0; v >>= 3) field[i] = char('0' + (v & 7));
}

std::string tar_header(const std::string& name, uint64_t size, char type, unsigned mode, int64_t mtime) {
  char h[512];
  std::memset(h, 0, sizeof h);
  std::string prefix, base = name;
  if (base.size() > 100) {
    // ustar splits a long name at a '/' into a prefix (<= 155) and a name (<= 100).
    size_t cut = base.rfind('/', 155);
    while (cut != std::string::npos && base.size() - cut - 1 > 100) cut = std::string::npos;
    // No '/' in the first 155 bytes leaves a final part of at most 100 bytes, so the name cannot
    // be stored.
    if (cut == std::string::npos) throw std::length_error("path too long for a tar archive: " + name);
    prefix = base.substr(0, cut);
    base = base.substr(cut + 1);
  }
  std::memcpy(h, base.data(), base.size());
  octal(h + 100, 8, mode);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, size);
  octal(h + 136, 12, uint64_t(mtime < 0 ? 0 : mtime));
  // The checksum is summed with its own field set to spaces, then written as six octal digits, a
  // NUL and a space.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 345, prefix.data(), prefix.size());
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h, 512);
}

}  // namespace

void write_tar_gz(const std::string& path, const std::vector<Member>& members, int64_t mtime) {
  std::string tar;
  std::vector<std::string> dirs_done;
  // For "a/b/c.py" adds "a/" and then "a/b/", each once and before the first member below it; the
  // search of dirs_done is linear.
  auto ensure_dirs = [&](const std::string& name) {
    for (size_t p = name.find('/'); p != std::string::npos; p = name.find('/', p + 1)) {
      std::string dir = name.substr(0, p + 1);
      bool seen = false;
      for (const auto& d : dirs_done) seen = seen || d == dir;
      if (seen) continue;
      dirs_done.push_back(dir);
      tar += tar_header(dir, 0, '5', 0755, mtime);
    }
  };
  for (const auto& m : members) {
    std::string holder;
    const std::string& content = content_of(m, holder);
    ensure_dirs(m.name);
    tar += tar_header(m.name, content.size(), '0', m.executable ? 0755 : 0644, mtime);
    tar += content;
    // Data is padded to a 512-byte block: 700 bytes get 324 zero bytes.
    tar.append((512 - content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  tar.append(1024, '\0');
  PendingFile file(path);
  file.write(deflate_bytes(tar, 31));  // the gzip header zlib writes carries no time stamp
  file.commit();
}

}  // namespace kelvor::archive
