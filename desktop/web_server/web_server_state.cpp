#include "desktop/web_server/web_server_state.hpp"

namespace tw::web_server {

Result<std::string> RuntimeWebServer::start(const framework::AppHandle&) {
  if (!server.lock()) return fail("内置 Web 服务状态锁已损坏");
  return std::string();
}

Status RuntimeWebServer::shutdown() {
  auto lock = server.lock();
  if (!lock) return fail("内置 Web 服务状态锁已损坏");
  (*lock)->reset();
  return {};
}

}  // namespace tw::web_server
