/*
 * Checks for an update, downloads and installs it, and reports each step as a copy of one shared
 * state. run_check first claims the state by marking it "checking", so a second call during a
 * running check returns the current state. Later steps go through change, which edits under the
 * state lock and emits after letting it go. stop cancels the updater that is at work, and makes a
 * check that has not yet reached that point fail.
 */
#include "zarnet/updates.hpp"

#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarnet/config.hpp"
#include "zarnet/updater.hpp"

namespace zarnet::updates {

namespace {

constexpr std::string_view ending = "the program is ending";

// Gives a JSON value as text: an empty optional becomes null, a number 5 stays 5, and a string
// goes through the JSON library so that its quotes and backslashes are escaped.
template <typename T>
std::string or_null(const std::optional<T>& value) {
  if (!value) return "null";
  if constexpr (std::is_same_v<T, std::string>) {
    return nlohmann::json(*value).dump();
  } else {
    return fmt::format("{}", *value);
  }
}

// Leaves status and current_version alone; the caller sets the status that fits.
void clear(UpdateState& s) {
  s.version.reset();
  s.downloaded.reset();
  s.total.reset();
  s.error.reset();
}

}  // namespace

std::string UpdateState::json() const {
  // Doubled braces are literal ones to fmt. The values arrive as finished JSON text, so none may
  // be quoted here again.
  return fmt::format(R"({{"currentVersion":{},"status":{},"version":{},"downloaded":{},"total":{},"error":{}}})",
                     nlohmann::json(current_version).dump(), nlohmann::json(status).dump(), or_null(version),
                     or_null(downloaded), or_null(total), or_null(error));
}

std::expected<std::unique_ptr<Updater>, std::string> system_updater() {
  if (config::updater_endpoint().empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  std::error_code ec;
  // With the error code, a failed lookup becomes a returned message instead of an exception.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(std::string("the program's own folder cannot be found"));
  UpdaterSettings settings;
  settings.endpoint = std::string(config::updater_endpoint());
  settings.pubkey = std::string(config::updater_pubkey());
  settings.current = std::string(config::version);
  settings.folder = self.parent_path();
  return std::make_unique<HttpUpdater>(std::move(settings));
}

UpdateState Updates::snapshot() {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::optional<Clock::time_point> Updates::last_check() {
  std::lock_guard lock(check_mutex_);
  return last_check_;
}

// edit runs with state_mutex_ held, so it must not call snapshot() or change(). emit_ gets the
// copy after the lock is released, so a slow listener does not hold up readers of the state.
UpdateState Updates::change(const std::function<void(UpdateState&)>& edit) {
  UpdateState copy;
  {
    std::lock_guard lock(state_mutex_);
    edit(state_);
    copy = state_;
  }
  emit_(copy);
  return copy;
}

UpdateState Updates::run_check(bool manual) {
  UpdateState copy;
  {
    std::lock_guard lock(state_mutex_);
    // Test and claim share one lock, so of two calls at once only one goes on. "ready" counts as
    // busy too: an update already installed is not fetched again.
    if (state_.status == "checking" || state_.status == "downloading" || state_.status == "ready") return state_;
    clear(state_);
    state_.status = "checking";
    copy = state_;
  }
  {
    std::lock_guard lock(check_mutex_);
    last_check_ = now_();
  }
  emit_(copy);

  auto updater = make_();
  if (!updater) return fail(manual, updater.error());
  {
    std::lock_guard lock(running_mutex_);
    // A stop() that came before running_ was set had nothing to cancel; the flag it left ends the
    // check here.
    if (stopped_) return fail(manual, std::string(ending));
    running_ = updater->get();
  }
  // Let go before the updater is destroyed: stop() may be calling it meanwhile.
  struct Running {
    Updates& self;
    ~Running() {
      std::lock_guard lock(self.running_mutex_);
      self.running_ = nullptr;
    }
  } running{*this};
  // running is declared after updater and so destroyed before it, on each return below.
  auto found = (*updater)->check();
  if (!found) return fail(manual, found.error());
  // Success with an empty optional means that there is no newer version, which is not an error.
  if (!*found) {
    return change([](UpdateState& s) {
      clear(s);
      s.status = "upToDate";
    });
  }
  std::string failure;
  // Kept apart from the text, so a failure with an empty message still counts as one.
  bool failed = false;
  auto done = install(**found, **updater, failure, failed);
  if (failed) return fail(manual, failure);
  return done;
}

void Updates::stop() {
  std::lock_guard lock(running_mutex_);
  stopped_ = true;
  // Called with the lock held: the check must take the same lock to reset running_, so the updater
  // cannot be destroyed during this call.
  if (running_ != nullptr) running_->cancel();
}

UpdateState Updates::install(const Found& update, Updater& updater, std::string& failure, bool& failed) {
  const std::string version = update.version;
  change([&](UpdateState& s) {
    s.status = "downloading";
    s.version = version;
    s.downloaded = 0;
    s.total.reset();
    s.error.reset();
  });
  std::uint64_t received = 0;
  std::uint64_t last_reported = 0;
  std::optional<std::uint64_t> last_total;
  const auto chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Stops at the maximum instead of wrapping: 10 more bytes at max - 5 give max.
    received = length > max - received ? max : received + length;
    const std::uint64_t since = received > last_reported ? received - last_reported : 0;
    // Limits the events to one per report_step bytes, plus one when the total is reached or
    // changes. A first chunk that brings a total is therefore reported however small it is.
    if (since >= report_step || received == total.value_or(max) || total != last_total) {
      last_reported = received;
      last_total = total;
      change([&](UpdateState& s) {
        s.downloaded = received;
        s.total = total;
      });
    }
  };
  if (auto got = updater.download(update, chunk); !got) {
    failure = got.error();
    failed = true;
    // The empty state is never shown; run_check sees failed and returns the error state.
    return {};
  }
  if (auto installed = updater.install(); !installed) {
    failure = installed.error();
    failed = true;
    return {};
  }
  return change([&](UpdateState& s) {
    s.status = "ready";
    s.version = version;
    // Bytes that came after the last report are counted here; total keeps its last reported value.
    s.downloaded = received;
    s.error.reset();
  });
}

// An automatic check that fails before a download starts goes quietly back to "idle". A manual
// one, or any failure once the status is "downloading", ends in "error" with the message, and the
// version found stays in the state.
UpdateState Updates::fail(bool manual, const std::string& message) {
  return change([&](UpdateState& s) {
    if (!manual && s.status == "checking") {
      clear(s);
      s.status = "idle";
      return;
    }
    s.status = "error";
    s.downloaded.reset();
    s.total.reset();
    s.error = message;
  });
}

}  // namespace zarnet::updates
