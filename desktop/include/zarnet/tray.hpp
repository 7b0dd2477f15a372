#pragma once

// The program's tray icon: a StatusNotifierItem on the session bus with its menu
// exported over the dbusmenu interface, so any tray host shows it.
//
//   zarnet::Tray tray({.on_open = show, .on_quit = quit, .on_activate = show});
//
// The item registers with the host's watcher (org.kde.StatusNotifierWatcher), and
// again whenever a watcher appears; without a watcher or a bus the tray is simply
// not seen. The host's primary click (Activate, on the left button's release) calls
// `on_activate`; the secondary click, scrolling and the context-menu request do
// nothing, since the host opens the menu itself. Made and used on the main thread.

#include <functional>
#include <memory>
#include <string>

namespace zarnet {

struct TrayActions {
  std::function<void()> on_open;
  std::function<void()> on_quit;
  std::function<void()> on_activate;
};

class Tray {
 public:
  explicit Tray(TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The item's bus name, empty until it is on the bus.
  std::string bus_name() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarnet
