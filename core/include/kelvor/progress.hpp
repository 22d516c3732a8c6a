#pragma once
// Progress of a build for a person: on a terminal one status line that
// rewrites itself, elsewhere one plain line per finished module, and a
// summary at the end. Text goes to a sink (the caller's standard error).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::progress {

enum class Mode { none, plain, bar };

struct Style {
  Mode mode = Mode::plain;
  bool color = false;     // ANSI colours (off with NO_COLOR)
  bool controls = true;   // cursor controls to clear a line (off with TERM=dumb)
};

// Mode from the setting ("auto", "bar", "plain", "none"; anything else is
// "auto"), whether the stream is a terminal, TERM and whether NO_COLOR is set.
Style choose(std::string_view setting, bool is_terminal, std::string_view term, bool no_color);

// What is being done: modules compiled, or files sent to a build server.
enum class Work { compile, upload };

class Reporter {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::chrono::steady_clock;

  Reporter(Style style, Sink sink, Work work = Work::compile);

  void begin(size_t total, uint64_t total_bytes = 0);  // modules to compile / files and bytes to send
  void started(const std::string& module);             // a compile began
  void finished(const std::string& module, double seconds, bool cached, uint64_t bytes = 0);
  // A compile failed: the last lines of its output and where the whole log is.
  void failed(const std::string& module, const std::string& output_tail, const std::string& log_path);
  void end();                                     // the summary (after success)
  // Takes the status line away so that other output can be written on the
  // same terminal; the next event draws it again below that output.
  void hide() { clear_line(); }

  // "0:41", "1:02:03"
  static std::string clock_text(double seconds);

 private:
  void redraw();
  void clear_line();
  double elapsed() const;

  Style style_;
  Sink sink_;
  Work work_;
  uint64_t total_bytes_ = 0, bytes_ = 0;
  Clock::time_point t0_;
  size_t total_ = 0, done_ = 0, cached_ = 0;
  std::vector<std::string> running_;
  std::vector<std::pair<double, std::string>> times_;  // compiled (not cached) modules
  bool line_shown_ = false;
};

// A child's output for a failure report: the size of the file it appends to
// when it starts (0 when there is none yet), and what follows that offset.
uint64_t file_size(const std::string& path);
std::string read_from(const std::string& path, uint64_t offset);

// The last `lines` lines of `text`.
std::string tail_lines(std::string_view text, size_t lines);

}  // namespace kelvor::progress
