// Request frame bodies from any peer through the request reader, the request-id check and every
// parameter record. Whatever the bytes, the reader either refuses them or yields a request whose
// `params` each record decodes or refuses with the one parameter error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/private_rpc/detail/rpc_protocol.hpp"

namespace {

using namespace tw::private_rpc;

template <class Record>
void decode_as(const tw::Json& params) {
  auto record = decode_params<Record>(params);
  if (!record && (record.error().code != codes::kInvalidParams || record.error().message != messages::kInvalidParams)) {
    __builtin_trap();
  }
  // A record is only ever read from an object or an array.
  if (record && !params.is_object() && !params.is_array()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = decode_request(body);
  if (!request) return 0;
  if (is_valid_request_id(request->request_id) &&
      (request->request_id.empty() || request->request_id.size() > kMaxRequestIdBytes)) {
    __builtin_trap();
  }
  const tw::Json& params = request->params;
  decode_as<ProjectIdParams>(params);
  decode_as<TaskIdParams>(params);
  decode_as<ThreadIdParams>(params);
  decode_as<CreateProjectParams>(params);
  decode_as<UpdateProjectParams>(params);
  decode_as<CreateTaskParams>(params);
  decode_as<UpdateTaskParams>(params);
  decode_as<ListCodexThreadsParams>(params);
  decode_as<AccessTokenApprovalParams>(params);
  const bool empty = ensure_empty_params(params).has_value();
  if (empty != (params.is_object() && params.empty())) __builtin_trap();
  // The answer to any request must encode.
  (void)error_value(codes::kInvalidRequest, messages::kInvalidRequest).dump();
  return 0;
}
