/*
 * Turns per-item progress events into text handed to a sink callback, in one of three modes picked
 * by choose(). In none mode only failed() writes anything. In plain mode each finished item gets
 * one line. In bar mode one status line is redrawn in place. A Reporter is driven by begin(), then
 * started()/finished() for each item, failed() on errors and end() for the summary. The shared
 * counters done_, cached_, bytes_ and the running_ list feed both redraw() and end(), and
 * clear_line() erases a shown status line before any text that must stand on its own line.
 */
#include "kelvor/progress.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kelvor::progress {

namespace {
constexpr const char* kBold = "\033[1m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kReset = "\033[0m";

std::string megabytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
  return buf;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}
}  // namespace

// An explicit none, plain or bar setting wins, and any other text picks bar only on a terminal
// whose TERM is not dumb. Color needs a terminal, no no_color request and a non-dumb TERM, so
// piped output never carries color codes.
Style choose(std::string_view setting, bool is_terminal, std::string_view term, bool no_color) {
  Style s;
  const bool dumb = term == "dumb";
  if (setting == "none") {
    s.mode = Mode::none;
  } else if (setting == "plain") {
    s.mode = Mode::plain;
  } else if (setting == "bar") {
    s.mode = Mode::bar;
  } else {
    // A status line needs a terminal that can return to the line's start.
    s.mode = is_terminal && !dumb ? Mode::bar : Mode::plain;
  }
  // Only a dumb terminal loses control sequences; clear_line() and redraw() then fall back to
  // carriage returns and space padding.
  s.controls = !dumb;
  s.color = is_terminal && !no_color && !dumb;
  return s;
}

std::string Reporter::clock_text(double seconds) {
  // Rounds to the nearest second: 3725.6 s becomes 3726 and prints 1:02:06, while 75 s prints
  // 1:15.
  long t = long(seconds + 0.5);
  char buf[32];
  if (t >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, (t / 60) % 60, t % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
  return buf;
}

// Trailing newlines are dropped first; for "a\nb\nc\n" with two lines the search stops at the
// newline after "a" and returns "b\nc". Text with fewer lines than asked comes back whole.
std::string tail_lines(std::string_view text, size_t lines) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t pos = text.size();
  for (size_t n = 0; n < lines; ++n) {
    size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) return std::string(text);
    pos = nl;
  }
  return std::string(text.substr(pos + 1));
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  // A path that cannot be stat'ed counts as size 0 instead of raising an error.
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string read_from(const std::string& path, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  // An unopenable file gives empty text; otherwise everything from the offset to the end is
  // returned.
  if (!in) return {};
  in.seekg(std::streamoff(offset));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Reporter::Reporter(Style style, Sink sink, Work work)
    : style_(style), sink_(std::move(sink)), work_(work), t0_(Clock::now()) {}

double Reporter::elapsed() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }

void Reporter::begin(size_t total, uint64_t total_bytes) {
  total_ = total;
  total_bytes_ = total_bytes;
  // Elapsed time and the estimate of time left count from begin(), not from construction.
  t0_ = Clock::now();
  if (style_.mode == Mode::bar) redraw();
}

void Reporter::started(const std::string& module) {
  running_.push_back(module);
  if (style_.mode == Mode::bar) redraw();
}

void Reporter::finished(const std::string& module, double seconds, bool cached, uint64_t bytes) {
  // Every entry equal to the module is removed, so duplicate names in running_ all go at once.
  running_.erase(std::remove(running_.begin(), running_.end(), module), running_.end());
  ++done_;
  bytes_ += bytes;
  // Cached items record no time, so only real work can appear among the slowest in end().
  if (cached)
    ++cached_;
  else
    times_.emplace_back(seconds, module);
  if (style_.mode == Mode::plain) {
    // For example, a compile line reads "[3/10] core 2.4 s", while upload lines show megabytes
    // sent instead.
    std::string what = work_ == Work::upload ? megabytes(bytes) : cached ? std::string("cached") : seconds_text(seconds);
    std::string out = "[";
    out.append(std::to_string(done_)).append("/").append(std::to_string(total_)).append("] ");
    sink_(out.append(module).append(" ").append(what).append("\n"));
  } else if (style_.mode == Mode::bar) {
    redraw();
  }
}

void Reporter::clear_line() {
  if (!line_shown_) return;
  // Without control sequences, 79 spaces overwrite the line, matching the width redraw() pads such
  // lines to.
  sink_(style_.controls ? "\r\033[K" : "\r" + std::string(79, ' ') + "\r");
  line_shown_ = false;
}

void Reporter::redraw() {
  // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in
  // "literal" + std::string chains.
  std::string line = "[";
  line.append(std::to_string(done_)).append("/").append(std::to_string(total_)).append("]");
  if (work_ == Work::upload) {
    line += " sending · " + megabytes(bytes_) + " of " + megabytes(total_bytes_);
  } else {
    if (!running_.empty()) line += " compiling " + running_.back();
    line += " · " + std::to_string(cached_) + " cached";
  }
  line += " · " + clock_text(elapsed()) + " elapsed";
  // An estimate is shown only between the first finished item and the last.
  if (done_ > 0 && done_ < total_) {
    // Uploads go by bytes, compiles by modules.
    double part = work_ == Work::upload && total_bytes_ > 0 ? double(bytes_) / double(total_bytes_)
                                                           : double(done_) / double(total_);
    // Elapsed time is scaled by the share still to go: 30 s elapsed at 0.25 done gives 30 / 0.25 *
    // 0.75 = 90 s left.
    double left = part > 0 ? elapsed() / part * (1 - part) : 0;
    line += " · about " + clock_text(left) + " left";
  }
  // Padding to 79 columns covers the tail of a longer earlier line when only a carriage return can
  // rewind.
  if (!style_.controls && line.size() < 79) line += std::string(79 - line.size(), ' ');
  std::string out = style_.controls ? "\r\033[K" : "\r";
  sink_(out.append(line));
  // Tells clear_line() there is a line to erase.
  line_shown_ = true;
}

void Reporter::failed(const std::string& module, const std::string& output_tail, const std::string& log_path) {
  // Erasing the status line first keeps the failure report from starting mid-line.
  clear_line();
  std::string head = "failed: " + module;
  if (style_.color) head = std::string(kBold) + kRed + head + kReset;
  std::string text = head + "\n";
  if (!output_tail.empty()) {
    // Each output line is prefixed with "  | "; a trailing newline ends the loop without adding an
    // empty line.
    for (size_t start = 0; start < output_tail.size();) {
      size_t nl = output_tail.find('\n', start);
      std::string_view l = std::string_view(output_tail).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      text += "  | " + std::string(l) + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  text += "the whole output: " + log_path + "\n";
  sink_(text);
}

void Reporter::end() {
  if (style_.mode == Mode::none) return;
  clear_line();
  // Cached modules are subtracted: 10 done with 4 cached reads "compiled 6 of 10 modules, 4
  // cached".
  std::string head = work_ == Work::upload
                         ? "sent " + std::to_string(done_) + " files, " + megabytes(bytes_) + ", in " + clock_text(elapsed())
                         : "compiled " + std::to_string(done_ - cached_) + " of " + std::to_string(total_) +
                               " modules, " + std::to_string(cached_) + " cached, in " + clock_text(elapsed());
  if (style_.color) head = std::string(kGreen) + head + kReset;
  std::string text = head;
  // A sorted copy keeps at most the three longest times, and only compile runs print them.
  std::vector<std::pair<double, std::string>> slow = times_;
  std::sort(slow.begin(), slow.end(), [](auto& a, auto& b) { return a.first > b.first; });
  if (slow.size() > 3) slow.resize(3);
  if (work_ == Work::compile && !slow.empty()) {
    text += "; slowest:";
    for (size_t i = 0; i < slow.size(); ++i)
      text += (i ? ", " : " ") + slow[i].second + " " + seconds_text(slow[i].first);
  }
  sink_(text + "\n");
}

}  // namespace kelvor::progress
