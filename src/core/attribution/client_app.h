#pragma once

#include <optional>
#include <string>

namespace wirelark {

// The local application a loopback client connection belongs to.
struct ClientApp {
  // The desktop entry's name, else the executable's file name.
  std::string name;
  // The desktop-file ID (without ".desktop") when the executable matches an installed desktop
  // entry, else the executable's absolute path. Rules name applications by this identifier.
  std::string id;
  // The matching ".desktop" file; absent for a bare executable.
  std::optional<std::string> bundlePath;
  // The connection comes from the proxy's own process.
  bool isOwnProcess = false;
  // A system process: an executable under the system's private program folders, or a service
  // that systemd runs in the system slice. Not stored; the window decides from the identifier.
  bool isSystemProcess = false;

  bool operator==(const ClientApp&) const = default;
};

}  // namespace wirelark
