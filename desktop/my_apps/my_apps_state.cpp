#include "desktop/my_apps/my_apps_state.hpp"

namespace tw::my_apps {

Status RuntimeMyApps::initialize(const framework::AppHandle&) {
  if (!maps.lock()) return fail("我的应用状态锁已损坏");
  return {};
}

Status RuntimeMyApps::shutdown() {
  if (!maps.lock()) return fail("我的应用状态锁已损坏");
  return {};
}

}  // namespace tw::my_apps
