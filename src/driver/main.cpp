// main of tov-ar, tov-ranlib and tov-nm; the deliverable's own settings come
// from its target definitions.
#include "driver/driver.h"
#include "driver/settings.h"

namespace tov::driver {

const settings& built_settings() {
  static constexpr settings this_build{
      TOV_BUILD_TARGET_TRIPLE, TOV_BUILD_TARGET_VERSION,    TOV_INSTALL_BINDIR,  TOV_INSTALL_LIBDIR,
      TOV_INSTALL_LIBEXECDIR,  TOV_TOOLDIR_OFFSET,          TOV_LTO_PLUGIN_FILE, TOV_WRAPPER_NAME,
      TOV_WRAPPED_TOOL,        TOV_DASH_FIRST_ARGUMENT != 0};
  return this_build;
}

}  // namespace tov::driver

int main(int argc, char** argv) {
  return tov::driver::wrapper_main(tov::driver::built_settings(), argc, argv);
}
