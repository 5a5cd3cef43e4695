// Workspace replies edited by the fuzzer's bytes, three at a time (what, where, which byte), from
// one the desktop would write: the answer written straight from a reply is always the general
// way's, byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sidecar_service/app/direct_answer.hpp"
#include "sidecar_service/app/private_bridge.hpp"
#include "sidecar_service/app/task_routes.hpp"

namespace {

// Applies a series of small edits to one valid reply and hands the result to both ways of
// answering, trapping when they disagree so that the fuzzer reports the input. A body that the
// direct way declines ends the run early; otherwise the general way must read it as a success and
// write equal bytes.
constexpr std::string_view kSeed =
    R"({"ok":true,"result":{"projects":[{"basePrompt":"先读\nREADME","createdAt":"2026-08-11 09:30:00","id":"p1",)"
    R"("name":"项目 \"一\"","sessionCount":1,"taskCount":2,"updatedAt":"2026-08-11T11:30:00+02:00",)"
    R"("workspacePath":"/home/me/ws"}],"sessions":[{"createdAt":"2026-08-11 09:30:00","externalThreadId":"t1",)"
    R"("id":"s1","projectId":"p1","provider":"codex","status":"failed","taskId":"k1","title":"任务",)"
    R"("updatedAt":"","workspacePath":"/home/me/ws"}],"tasks":[{"attachments":[{"dataUrl":"data:image/png;base64,)"
    R"(iVBORw0KGgo=","id":"a1","mimeType":"image/png","name":"截图.png"}],"createdAt":"2026-08-11 09:30:00",)"
    R"("currentSessionId":"s1","externalThreadId":"","id":"k1","lastError":"Codex \\ 未连接","projectId":"p1",)"
    R"("prompt":"第一行\t第二行","resultJson":"{}","status":"failed","title":"标题","updatedAt":"2026-08-12 10:00:05"}]}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tw::sidecar_service;
  static const FieldSpec shape = FieldSpec::object("body", records::workspace_data_response()).req();
  std::string body(kSeed);
  // One or two bytes left over at the end make no edit, and an emptied body stops the loop because
  // it has no valid index.
  for (std::size_t i = 0; i + 2 < size && !body.empty(); i += 3) {
    // Scales one input byte to an index: in a body of 1000 bytes, 128 gives 500 and 255 gives 996,
    // so the index stays below the size.
    const std::size_t at = (static_cast<std::size_t>(data[i + 1]) * body.size()) / 256;
    const char byte = static_cast<char>(data[i + 2]);
    switch (data[i] % 4) {
      case 0:
        body[at] = byte;
        break;
      case 1:
        body.insert(at, 1, byte);
        break;
      case 2:
        body.erase(at, 1 + data[i + 2] % 4);
        break;
      default:
        // Doubles up to 31 bytes in place, which can repeat a short member or a run of brackets in
        // one edit.
        body.insert(at, body.substr(at, data[i + 2] % 32));
        break;
    }
  }
  const auto direct = write_answer_from_reply(body, shape, &task_answer_rewrite());
  if (!direct) {
    // Declining is allowed for edited text but not for the untouched seed; otherwise a direct way
    // that refused everything would pass.
    if (size == 0) __builtin_trap();  // the seed itself is the desktop's own form
    return 0;
  }
  auto reply = read_rpc_reply(body);
  if (reply.kind != RpcReply::Kind::success) __builtin_trap();
  const auto general = write_checked_answer(std::move(reply.result), shape, &task_answer_rewrite());
  if (!general || *general != *direct) __builtin_trap();
  return 0;
}
