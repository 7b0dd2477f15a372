#pragma once

// What the desktop program asks of the system it runs on: the computer's name, its
// data folder, the start-at-login entry, and its own start line for a restart.
//
//   auto name = zarnet::computer_name();               // "studio", or "This computer"
//   zarnet::StartAtLogin entry(*zarnet::StartAtLogin::default_file(), start.path);
//   entry.set(true);

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarnet/error.hpp"

namespace zarnet {

// Reads an environment variable: its value, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// The text without Unicode White_Space at either end; nothing when it is not UTF-8.
std::optional<std::string> trim_white_space(std::string_view text);

// The computer's name for the page: `HOSTNAME` trimmed, else the system's host
// name trimmed, else "This computer".
std::string computer_name(const Environment& env, const std::optional<std::string>& host_name);
std::string computer_name();

// The program's data folder: $XDG_DATA_HOME (else ~/.local/share) joined with the
// application's identifier. Without either, the temporary folder joined with
// `zarnet`, made private to this user and used only when it is a real folder of
// this user; nothing when even that cannot be had.
std::optional<std::filesystem::path> data_folder(const Environment& env);

// The per-user start-at-login entry: an XDG autostart file that starts the program
// with the single argument --hidden.
class StartAtLogin {
 public:
  StartAtLogin(std::filesystem::path file, std::string program) : file_(std::move(file)), program_(std::move(program)) {}

  // $XDG_CONFIG_HOME (else ~/.config) /autostart/com.zarnet.desktop.desktop.
  static std::optional<std::filesystem::path> default_file(const Environment& env);

  // The entry's text for a program path; nothing when the path cannot be written
  // into an entry (a line break, or not UTF-8).
  static std::optional<std::string> entry(std::string_view program);

  std::expected<bool, Error> enabled() const;
  std::expected<void, Error> set(bool on) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::string program_;
};

// The Exec value of a desktop entry that runs the program with these arguments
// (field codes such as %u pass through); nothing when the path cannot be written
// into an entry (a line break, or not UTF-8).
std::optional<std::string> exec_value(std::string_view program, std::string_view arguments);

// The program's desktop entry, which tells the system that it opens `zarnet:` links.
std::optional<std::string> scheme_handler_entry(std::string_view program);

// $XDG_DATA_HOME (else ~/.local/share) /applications/com.zarnet.desktop.desktop.
std::optional<std::filesystem::path> scheme_handler_file(const Environment& env);

// Writes the entry when it is missing or says something else; whether it wrote.
std::expected<bool, Error> write_entry(const std::filesystem::path& file, const std::string& text);

// How the program was started: the absolute path of its file, resolved at start
// (the file may be replaced by an update later), and its arguments as given.
struct StartLine {
  std::string path;
  std::vector<std::string> args;  // argv[0] first
};
StartLine start_line(int argc, char** argv);

// Runs the program's file again in this process with the same arguments. Returns
// only when that failed.
Error exec_again(const StartLine& start);

}  // namespace zarnet
