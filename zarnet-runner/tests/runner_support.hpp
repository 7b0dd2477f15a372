#pragma once
// What the runner's own tests share: a fresh folder, the log lines written meanwhile,
// a variable set for one test, and a probe program that records what it was given.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "zarnet_platform/log.hpp"

namespace zarnet_runner::testing {

class TempFolder {
 public:
  explicit TempFolder(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zarnet-runner-test-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& file, const std::string& bytes, bool executable = false) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  if (executable) std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// Every log line written while it lives, uncoloured, at INFO and above.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) {
    zarnet_platform::log::install({zarnet_platform::log::Filter::info(), false, file_});
  }
  ~CapturedLog() {
    zarnet_platform::log::install({zarnet_platform::log::Filter::info(), false, stderr});
    std::fclose(file_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }

 private:
  std::FILE* file_;
};

// Sets (or with nothing, unsets) a variable of this process for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A program that writes its environment (one NAME=value a line, sorted), its working
// folder and its first line of input to the file named by ZARNET_PROBE_OUT, or to
// `seen` in its working folder.
inline void write_probe(const std::filesystem::path& file) {
  write_file(file,
             "#!/usr/bin/perl\n"
             "my $out = $ENV{ZARNET_PROBE_OUT} // 'seen';\n"
             "open(my $f, '>', $out) or die \"probe: $!\";\n"
             "print $f map { \"$_=$ENV{$_}\\n\" } sort keys %ENV;\n"
             "print $f 'cwd=', readlink('/proc/self/cwd'), \"\\n\";\n"
             "my $line = <STDIN>;\n"
             "print $f 'stdin=', $line // '';\n"
             "close($f);\n",
             true);
}

}  // namespace zarnet_runner::testing
