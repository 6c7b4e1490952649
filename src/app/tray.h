// The tray icon: its service on the session bus and its status thread.
#pragma once

namespace glimmerframe {

// The running tray service, as the App and the tray status thread reach it.
struct TrayHandle {};

}  // namespace glimmerframe
