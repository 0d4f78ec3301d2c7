#pragma once
// The application object: the client's whole mutable state and every
// operation the page can call.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "app/result.hpp"
#include "app/service.hpp"
#include "app/views.hpp"
#include "lan/link.hpp"
#include "shell/shell_context.hpp"

namespace marlix {

/// The texts of the tray icon: its tooltip and menu header, and the menu's
/// two items.
struct TrayTexts {
  std::string title;
  std::string openLabel;
  std::string quitLabel;
};

/// The notification-area icon as the application object uses it. The desktop
/// client fills it from its tray package; left empty (the console client,
/// most tests) the icon cannot be started, and hiding keeps the window shown.
struct TrayPackage {
  /// Shows the icon and returns once it is shown or has failed; the callback
  /// gets 0 (open) or 1 (quit) on the tray's own thread.
  std::function<std::expected<void, std::string>(const TrayTexts& texts, const std::string& iconPath,
                                                 std::function<void(int)> onAction)>
      start;
  /// Removes the icon; nothing when it was never shown.
  std::function<void()> stop;
  /// "icon.ico" on Windows, "icon.png" on Linux.
  std::string iconFileName;
  /// The built-in icon in that format, in static storage.
  std::string_view builtinIcon;
};

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Bound operations: accounts and start-up state.
  BootView Bootstrap();
  Status SetNickname(std::string nickname);
  Status SetRelay(std::string relay);
  Status Login(std::string account, std::string password, bool remember);
  Result<EmailCodeView> SendEmailCode(std::string email);
  Status Register(std::string userName, std::string email, std::string password, std::string code);
  Status Logout();
  std::int64_t PingRelay();

  // Bound operations: profiles.
  Result<ProfileView> GetProfile();
  Result<ProfileView> SaveProfile(std::string name, std::string avatar);
  Result<ProfileView> SaveName(std::string name);
  Result<ProfileView> SetBio(std::string bio);
  std::string AvatarURL(std::string path);
  Result<UserProfileView> UserProfile(std::string user);

  // Bound operations: rooms.
  Result<RoomView> CreateRoom(std::string name, std::string kind, bool isPrivate, std::int64_t gamePort,
                              std::int64_t joinPort);
  Result<RoomView> JoinRoom(std::string roomId);
  Result<RoomView> RoomState();
  Status LeaveRoom();

  // Bound operations: room list, moderation and the blacklist.
  Result<std::vector<RoomListItem>> ListRooms();
  Result<RoomView> KickMember(std::string roomId, std::string targetUser);
  Result<RoomView> BanInRoom(std::string roomId, std::string targetUser);
  Status UnbanInRoom(std::string roomId, std::string targetUser);
  Result<std::optional<std::vector<RoomBanItem>>> RoomBanList(std::string roomId);
  Status AddBlacklist(std::string targetUser, std::string scope, std::string roomId);
  Status RemoveBlacklist(std::string targetUser, std::string scope, std::string roomId);
  Result<std::optional<std::vector<BanItem>>> Blacklist();

  // Bound operations: the window and the notification area.
  Status HideToTray();
  Status ShowFromTray();
  Status QuitApp();

  // Bound operation: local game-port suggestions.
  std::vector<std::int64_t> LocalGamePorts();

  /// The shell's start-up hook, called on a thread of its own once the window
  /// exists: stores the handle, then, once per process, restarts the client
  /// elevated when it lacks administrator rights and quits this instance when
  /// the restart was accepted. inputs is for tests; nullopt reads the process.
  void startup(shell::ShellContext* context, std::optional<StartupInputs> inputs = std::nullopt) noexcept;
  /// The shell's shut-down hook, called on the main thread after its loop has
  /// ended: leaves the current room, whatever the outcome.
  void shutdown(shell::ShellContext* context) noexcept;

  /// Starts the tray icon, once per process: later calls return at once, or
  /// wait while the first is still starting it. When it cannot start, the
  /// window is shown and the tray is not tried again.
  void ensureTray();
  /// The icon file for the tray: the user's own beside the executable, else
  /// the built-in one written once into the configuration folder; empty when
  /// there is no folder to write it to.
  std::string trayIconPath();

  /// Whether the signed-in user hosts the room; false without a room. Takes mu.
  bool hostOf(const srvRoom* room) const;
  /// The page's view of a room, without address, note or latency.
  RoomView toView(const srvRoom& room, bool isHost);

  /// The service base URL.
  std::string relayURL() const;
  /// The stored sign-in token; takes mu, so never call it with mu held.
  std::string token() const;
  /// The save made while the object is built; takes mu.
  void saveConfig();

  /// The shell's handle; set once when the window exists, null before.
  std::atomic<shell::ShellContext*> ctx{nullptr};
  /// Once-only guard of the start-up elevation check.
  std::atomic<bool> elevatedOnce{false};

  /// Where the executable and the configuration live; set by NewApp.
  ConfigPlaces places;
  /// The tray icon's functions; set before the object is shared.
  TrayPackage tray;
  /// Once-only guard of ensureTray: held for the whole first run, so that
  /// concurrent callers wait for it.
  std::mutex trayMu;
  bool trayTried = false;  // guarded by trayMu
  /// Set when the icon was shown; read without trayMu.
  std::atomic<bool> trayRunning{false};

  /// Time limits of service calls; fixed before the object is shared.
  ServiceTiming timing;

  /// Guards cfg, cfgAt, username, the room fields and the link fields. Held only for short reads and writes and
  /// while writing the configuration file, never across a service request.
  /// Not re-entrant.
  mutable std::mutex mu;
  config cfg;
  /// Path of "config.dat"; empty when no folder could be used (nothing is
  /// saved then).
  std::string cfgAt;
  /// User name of the signed-in account as the service reports it.
  std::string username;
  /// The room the user is in, as last handed to the page; null outside a
  /// room. Replaced whole, never changed in place.
  std::shared_ptr<const RoomView> room;
  /// Counts every time the user enters or leaves a room (not heartbeats), so
  /// that a late answer can tell whether it still belongs to the room held.
  std::uint64_t roomEpoch = 0;
  /// Join address tested by JoinRoom.
  std::string target;
  /// The room's address last given to the page.
  std::string vipAt;
  /// The host link of the last room this client created; never cleared.
  std::string linkHost;
  std::string linkKey;
  std::int64_t linkLocal = 0;
  std::string linkRoomID;

  /// The relay's port for host links; tests point it at a fake relay.
  std::int64_t linkPort = lan::kRelayLinkPort;

 private:
  /// Writes cfg to cfgAt when there is a path; mu must be held. A failed save
  /// is logged and otherwise ignored.
  void saveLocked();
};

/// Builds the application object with its configuration loaded.
std::unique_ptr<App> NewApp(const ConfigPlaces& places = ConfigPlaces::fromSystem());

}  // namespace marlix
