// Reply frames from the desktop's private RPC, through the strict envelope reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/framed_socket.hpp"
#include "sidecar_service/app/private_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = tw::sidecar_service::read_rpc_reply(body);
  if (reply.kind == tw::sidecar_service::RpcReply::Kind::business_error) {
    const int status = tw::sidecar_service::status_for_desktop_code(reply.code);
    // A business error must map to a status from 400 to 503; the trap turns a breach into a crash
    // the fuzzer reports.
    if (status < 400 || status > 503) __builtin_trap();
    // Of the codes starting with RPC_, only RPC_BUSY may arrive as a business error.
    if (reply.code.rfind("RPC_", 0) == 0 && reply.code != "RPC_BUSY") __builtin_trap();
  }
  // The decoder gets no size, hence the check.
  if (size >= 4) (void)tw::framed::decode_length(data);
  return 0;
}
