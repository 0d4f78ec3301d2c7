// Arbitrary bytes as the configuration file: decryptConfig on them as a
// "config.dat", parseConfigInto on them as the decrypted (or the older plain)
// configuration text. Around that, properties the store relies on: what
// encryptConfig seals decryptConfig opens to the same bytes, any change or
// cut of a sealed file fails, and a configuration read from any text is
// written back by configJSON as a text that reads to the same configuration.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/config.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    std::abort();
  }
}

void readText(std::string_view text) {
  marlix::config cfg;
  marlix::parseConfigInto(text, cfg);
  // Every key is written, so the starting values of the second read do not
  // matter.
  marlix::config again{"x", "y", "z", "w", !cfg.Remember};
  marlix::parseConfigInto(marlix::configJSON(cfg), again);
  check(again == cfg, "configJSON does not read back to the same configuration");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto plain = marlix::decryptConfig(input)) readText(*plain);
  readText(input);

  auto sealed = marlix::encryptConfig(input);
  check(sealed.has_value(), "encryptConfig failed");
  auto opened = marlix::decryptConfig(*sealed);
  check(opened && *opened == input, "a sealed configuration does not open to its text");
  std::string changed = *sealed;
  const std::size_t at = size == 0 ? 0 : (data[0] * 131u + size) % changed.size();
  changed[at] = static_cast<char>(changed[at] ^ (1 << (size % 8)));
  check(!marlix::decryptConfig(changed), "a changed sealed configuration opened");
  check(!marlix::decryptConfig(std::string_view(*sealed).substr(0, sealed->size() - 1 - size % sealed->size())),
        "a cut sealed configuration opened");
  return 0;
}
