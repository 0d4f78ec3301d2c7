#include "app/app.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "app/text.hpp"

namespace marlix {

std::unique_ptr<App> NewApp(const ConfigPlaces& places) {
  // The object is not shared yet: its fields need no lock until it is.
  auto app = std::make_unique<App>();
  app->cfg.Relay = std::string(kDefaultServiceURL);
  app->places = places;

  auto dir = configDir(places);
  if (!dir) return app;  // nothing will be saved during this run

  migrateConfig(pathText(toPath(*dir) / "config.json"), places);
  auto loaded = loadConfigFile(*dir);
  app->cfg = std::move(loaded.cfg);
  app->cfgAt = std::move(loaded.datPath);

  if (trimSpace(app->cfg.Relay).empty()) app->cfg.Relay = std::string(kDefaultServiceURL);

  // A sign-in that was not to be remembered ends with the run that made it.
  if (!app->cfg.Remember && !app->cfg.Token.empty()) {
    app->cfg.Nickname.clear();
    app->cfg.Email.clear();
    app->cfg.Token.clear();
    app->saveConfig();
  }
  return app;
}

std::string App::relayURL() const { return marlix::relayURL(); }

std::string App::token() const {
  std::lock_guard lock(mu);
  return cfg.Token;
}

void App::saveConfig() {
  std::lock_guard lock(mu);
  saveLocked();
}

void App::saveLocked() {
  if (cfgAt.empty()) return;
  if (auto saved = saveConfigFile(cfgAt, cfg); !saved) logLine("save config: " + saved.error());
}

}  // namespace marlix
