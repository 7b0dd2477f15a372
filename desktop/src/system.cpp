/*
 * Finds the program's folders from the environment, names the computer, writes the desktop entries
 * for start at login and for link schemes, and starts the program again. Folder lookups take an
 * Environment function instead of reading variables themselves, so the same code works on the real
 * environment or on a stand-alone set of values. The text of both kinds of entry goes through
 * exec_value, and write_entry puts it on disk by way of a temporary file. For a restart,
 * start_line must run early and its result be kept until exec_again uses it.
 */
#include "zarnet/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "zarnet/config.hpp"
#include "zarnet_platform/utf8.hpp"

namespace fs = std::filesystem;

namespace zarnet {

namespace {

// Takes a decoded code point, not a byte: 0x85 and 0xa0 also occur as continuation bytes, so a
// test on raw bytes would cut a letter such as U+00E0 (c3 a0) in half.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The length of the well-formed code point that starts at `at`.
std::size_t length_at(std::string_view text, std::size_t at) {
  // Reads the lead byte alone, so the text must already be checked as UTF-8 and `at` must stand on
  // a lead byte: 0xc2 gives 2, 0xe2 gives 3, 0xf0 gives 4.
  const auto lead = static_cast<unsigned char>(text[at]);
  return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

// Joins the payload bits of each byte. For c2 a0: 0xc2 & 0x1f is 2, shifted by 6 gives 0x80, and
// 0xa0 & 0x3f adds 0x20, which makes 0xa0.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    case 3: return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
    default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f);
  }
}

// Unset, empty and relative values all count as absent, so callers simply go on to their next
// choice.
std::optional<fs::path> absolute_env(const Environment& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

// The folder an XDG base variable names, else the same folder below HOME.
std::optional<fs::path> xdg_folder(const Environment& env, const char* name, std::string_view below_home) {
  if (auto base = absolute_env(env, name)) return base;
  if (auto home = absolute_env(env, "HOME")) return *home / below_home;
  return std::nullopt;
}

std::string system_error(int err) { return std::strerror(err); }

// The private temporary data folder, made 0700, accepted only when it is a real
// folder (no link) owned by this user with no access for anyone else.
std::optional<fs::path> private_temporary(const Environment& env) {
  fs::path base = absolute_env(env, "TMPDIR").value_or("/tmp");
  fs::path folder = base / "zarnet";
  // EEXIST is no failure here: a folder from an earlier run is welcome, and the checks below
  // decide whether what stands there can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat does not follow a link, so a link shows as a link and fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  // The mask 077 covers every group and other bit: a folder with mode 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  return folder;
}

}  // namespace

// A variable that is set but empty gives an empty string, which differs from the nullopt of an
// unset one.
std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Text that is not valid UTF-8 gives nullopt; text of white space alone gives an empty string.
// Callers must tell the two apart where it matters.
std::optional<std::string> trim_white_space(std::string_view text) {
  if (!zarnet_platform::utf8::valid(text)) return std::nullopt;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto length = length_at(text, begin);
    if (!white_space(decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so the last character is
    // decoded whole. For text ending in e3 80 80, start moves back two bytes and decode sees
    // U+3000.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    if (!white_space(decode(text, start, end - start))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// HOSTNAME goes before the system's own name. A source that is missing, blank or not UTF-8 is
// passed over, so the result is never empty.
std::string computer_name(const Environment& env, const std::optional<std::string>& host_name) {
  for (const auto& source : {env("HOSTNAME"), host_name}) {
    if (!source) continue;
    auto trimmed = trim_white_space(*source);
    if (trimmed && !trimmed->empty()) return *trimmed;
  }
  return "This computer";
}

std::string computer_name() {
  // gethostname is told of one byte less than there is; that last byte stays zero and ends the
  // string even if the name fills the rest.
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  std::optional<std::string> host;
  if (::gethostname(buffer.data(), buffer.size() - 1) == 0) host = std::string(buffer.data());
  return computer_name(process_environment, host);
}

std::optional<fs::path> data_folder(const Environment& env) {
  if (auto data = xdg_folder(env, "XDG_DATA_HOME", ".local/share")) return *data / config::identifier;
  return private_temporary(env);
}

// Has no temporary fallback, unlike data_folder: an entry is of use only where the desktop looks
// for it.
std::optional<fs::path> StartAtLogin::default_file(const Environment& env) {
  auto base = xdg_folder(env, "XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / "autostart" / fmt::format("{}.desktop", config::identifier);
}

// A line break would end the Exec key and begin another line of the entry, so such a path is
// refused. The arguments are appended as they are, which keeps %u working as a field code; callers
// must pass text that needs no escaping.
std::optional<std::string> exec_value(std::string_view program, std::string_view arguments) {
  if (!zarnet_platform::utf8::valid(program) || program.find_first_of("\n\r") != std::string_view::npos) {
    return std::nullopt;
  }
  // Quoted for the Exec key: inside the quotes ", `, $ and \ take a backslash, and
  // every backslash is doubled again as the file's string escape; % is doubled as
  // the field-code escape.
  std::string exec = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$') {
      // Two backslashes reach the file: a path's $ is written as \\$, the string escape turns that
      // into \$, and the quoting rule gives back $.
      exec += "\\\\";
      exec += c;
    } else if (c == '\\') {
      // Four backslashes reach the file for one in the path: the string escape halves them to two,
      // the quoting rule to one.
      exec += "\\\\\\\\";
    } else if (c == '%') {
      exec += "%%";
    } else {
      exec += c;
    }
  }
  exec += "\" ";
  exec += arguments;
  return exec;
}

std::optional<std::string> StartAtLogin::entry(std::string_view program) {
  auto exec = exec_value(program, "--hidden");
  if (!exec) return std::nullopt;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      config::product_name, *exec);
}

std::optional<std::string> scheme_handler_entry(std::string_view program) {
  auto exec = exec_value(program, "%u");
  if (!exec) return std::nullopt;
  std::string schemes;
  for (auto scheme : config::deep_link_schemes) schemes += fmt::format("x-scheme-handler/{};", scheme);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "MimeType={}\n",
      config::product_name, *exec, schemes);
}

std::optional<fs::path> scheme_handler_file(const Environment& env) {
  auto base = xdg_folder(env, "XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / "applications" / fmt::format("{}.desktop", config::identifier);
}

// Gives true when the file was written and false when it already held this text, so callers can
// tell whether anything changed.
std::expected<bool, Error> write_entry(const fs::path& file, const std::string& text) {
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    const std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (old == text) return false;
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(Error{error::Kind::Entry, ec.message()});
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, because buffered bytes may reach the disk only now and a failure
    // then shows in the stream's state.
    out.close();
    if (!out) return std::unexpected(Error{error::Kind::Entry, "cannot write " + tmp.filename().string()});
  }
  // The temporary file is in the same folder, so the rename replaces the entry in one step and a
  // reader finds either the old text or the new, never half of it.
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(Error{error::Kind::Entry, ec.message()});
  }
  return true;
}

std::expected<bool, Error> StartAtLogin::enabled() const {
  std::error_code ec;
  const auto status = fs::symlink_status(file_, ec);
  // A missing file is a plain "off"; other failures leave the state unknown and are reported.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(Error{error::Kind::StartAtLogin, ec.message()});
  }
  return fs::is_regular_file(status);
}

std::expected<void, Error> StartAtLogin::set(bool on) const {
  std::error_code ec;
  if (!on) {
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    fs::remove(file_, ec);
    if (ec) return std::unexpected(Error{error::Kind::StartAtLogin, ec.message()});
    return {};
  }
  auto text = entry(program_);
  if (!text) return std::unexpected(Error{error::Kind::StartAtLogin, "the program's path cannot be written into it"});
  auto written = write_entry(file_, *text);
  // The detail is kept but the kind changes from Entry to StartAtLogin, so callers of set() meet
  // one kind of error.
  if (!written) return std::unexpected(Error{error::Kind::StartAtLogin, written.error().detail});
  return {};
}

StartLine start_line(int argc, char** argv) {
  StartLine start;
  for (int i = 0; i < argc; ++i) start.args.emplace_back(argv[i]);
  // The file that runs now, by its path: after an update replaced the file, the
  // path names the new one, which is the one to start again.
  std::error_code ec;
  // Must be read before an update: once the running file has been replaced, Linux adds "
  // (deleted)" to this link's text and the path no longer names a file.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    start.path = exe.string();
  } else if (argc > 0) {
    // Joins a relative argv[0] to the current folder; PATH is not searched.
    start.path = fs::absolute(argv[0], ec).string();
  }
  return start;
}

// Returns only on failure, since a successful execv replaces the process. The descriptors are
// marked close-on-exec rather than closed, so they stay usable if the exec fails.
Error exec_again(const StartLine& start) {
  std::vector<char*> argv;
  // The pointers lead into start, which must stay unchanged until execv. The cast only meets
  // execv's signature; it does not write to the strings.
  for (const auto& arg : start.args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(start.path.c_str()));
  argv.push_back(nullptr);
  // The new program starts with its standard streams only, not with whatever this
  // one's libraries or its own start left open.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(start.path.c_str(), argv.data());
  return Error{error::Kind::Restart, system_error(errno)};
}

}  // namespace zarnet
