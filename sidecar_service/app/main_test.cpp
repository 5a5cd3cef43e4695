#include "sidecar_service/app/main.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/unique_fd.hpp"

namespace tw::sidecar_service {
namespace {

// Feeds `bytes` through a pipe (closed afterwards unless told otherwise) and reads the frame.
Result<SidecarBootstrap> read_through_pipe(const std::string& bytes, bool close_after = true, double deadline = 5.0) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t w = ::write(write_end.get(), bytes.data() + off, bytes.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    if (close_after) write_end.reset();
  });
  auto r = read_sidecar_bootstrap(read_end.get(), deadline);
  writer.join();
  return r;
}

TEST(BootstrapFrame, RefusalsInTheirOrder) {
  std::string big = "{\"modelCatalog\":null,\"privateRpc\":\"";
  big.append(1048577 - big.size() - 3, 'x');
  big += "\"}\n";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "sidecar stdin bootstrap 不能为空"},
      {big, "sidecar stdin bootstrap 超过 1 MiB 限制"},
      {"{\"modelCatalog\":null,\"privateRpc\":null}", "sidecar stdin bootstrap 必须以单个换行结束"},
      {"{\"modelCatalog\":null,\n\"privateRpc\":null}\n", "sidecar stdin bootstrap 必须以单个换行结束"},
      {"{\"modelCatalog\":null,\"privateRpc\":null}\n\n", "sidecar stdin bootstrap 必须以单个换行结束"},
      {"{\"modelCatalog\":nul}\n", "sidecar stdin bootstrap 必须是 UTF-8 JSON 对象"},
      {"{\"modelCatalog\":\"\xc3\x28\",\"privateRpc\":null}\n", "sidecar stdin bootstrap 必须是 UTF-8 JSON 对象"},
      {"[1,2]\n", "sidecar stdin bootstrap 字段结构无效"},
      {"{\"modelCatalog\":null}\n", "sidecar stdin bootstrap 字段结构无效"},
      {"{\"modelCatalog\":null,\"privateRpc\":null,\"x\":0}\n", "sidecar stdin bootstrap 字段结构无效"},
  };
  for (const auto& [bytes, text] : rows) {
    auto r = read_through_pipe(bytes);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, text);
  }
  // Exactly 1 MiB, line feed included, is accepted.
  std::string exact = "{\"modelCatalog\":null,\"privateRpc\":\"";
  exact.append(1048576 - exact.size() - 3, 'y');
  exact += "\"}\n";
  auto r = read_through_pipe(exact);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->model_catalog.is_null());
}

TEST(BootstrapFrame, OpenPipeWithoutDataTimesOut) {
  auto r = read_through_pipe("", false, 0.2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sidecar stdin bootstrap 读取超时");
}

TEST(BootstrapFrame, ClosedDescriptorIsUnusable) {
  auto r = read_bootstrap_frame(987, 0.2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "sidecar stdin bootstrap 管道不可用");
}

}  // namespace
}  // namespace tw::sidecar_service
