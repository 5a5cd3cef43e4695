/*
 * Gives the task store its fixed wording as compile-time constants, so operations refer to a
 * message, error code or event name by identifier. A CodedText pairs a stable code with its text,
 * while a plain string_view carries text alone. Names ending in Before and After are the two
 * halves of one sentence, with a value written between them. Only <string_view> is included here,
 * so CodedText must already be declared when this header is read.
 */
#pragma once
// Every user text of the task store, once, by name.

#include <string_view>

namespace tw::task_store::texts {

// database and schema
inline constexpr std::string_view kAppDataDirFailed = "读取应用数据目录失败：";
inline constexpr std::string_view kCreateDataDirFailed = "创建数据目录失败：";
// Ends in a full-width colon because database_error appends the library's text directly; with
// kQueryReturnedNoRows, no_rows_error gives "任务管理数据库操作失败：Query returned no rows".
inline constexpr std::string_view kDatabaseFailed = "任务管理数据库操作失败：";
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";
// Shares TASK_SCHEMA_METADATA_INVALID with the mismatch and both migration texts below, so the
// code alone does not tell these four cases apart; only the wording does.
inline constexpr CodedText kSchemaMetadataMissing{"TASK_SCHEMA_METADATA_INVALID",
                                                  "任务管理数据库缺少首发 schema 元数据"};
inline constexpr CodedText kSchemaVersionUnsupported{"TASK_SCHEMA_VERSION_UNSUPPORTED",
                                                     "任务管理数据库版本高于当前应用"};
inline constexpr CodedText kSchemaMetadataMismatch{"TASK_SCHEMA_METADATA_INVALID",
                                                   "任务管理数据库首发 schema 元数据不匹配"};
inline constexpr CodedText kSoftDeleteMigrationMismatch{"TASK_SCHEMA_METADATA_INVALID",
                                                        "任务管理数据库首发 schema 迁移元数据不匹配"};
inline constexpr CodedText kBasePromptMigrationMismatch{"TASK_SCHEMA_METADATA_INVALID",
                                                        "任务管理数据库基础提示词迁移元数据异常"};
inline constexpr CodedText kSchemaStructureInvalid{"TASK_SCHEMA_STRUCTURE_INVALID",
                                                   "任务管理数据库结构与当前首发 schema 不一致"};

// schema version record
inline constexpr std::string_view kSchemaName = "初始化会话与任务管理表";
// The numbers follow the order in which the schema grew: the initial batch, then the project soft
// delete, then the project base prompt, the same two steps the migrate_legacy functions are named
// for.
inline constexpr std::string_view kTag001 = "001-session-task-schema";
inline constexpr std::string_view kTag002 = "002-session-task-project-soft-delete";
inline constexpr std::string_view kTag003 = "003-session-task-project-base-prompt";

// validation
inline constexpr CodedText kTitleRequired{"TASK_TITLE_REQUIRED", "任务标题不能为空"};
// The trailing space here and the leading space in the After piece surround the number, since
// limit_error puts only the decimal limit between them. With kTaskTitleMaxChars the result is
// "任务标题不能超过 200 个字符", carrying the code TASK_TITLE_TOO_LONG.
inline constexpr std::string_view kTitleTooLongBefore = "任务标题不能超过 ";
inline constexpr CodedText kTitleTooLongAfter{"TASK_TITLE_TOO_LONG", " 个字符"};
inline constexpr CodedText kPromptRequired{"TASK_PROMPT_REQUIRED", "任务内容不能为空"};
inline constexpr std::string_view kPromptTooLongBefore = "任务内容不能超过 ";
inline constexpr CodedText kPromptTooLongAfter{"TASK_PROMPT_TOO_LONG", " 个字符"};
inline constexpr std::string_view kAttachmentCountBefore = "任务附件不能超过 ";
inline constexpr CodedText kAttachmentCountAfter{"TASK_ATTACHMENT_COUNT_TOO_LONG", " 个"};
inline constexpr CodedText kAttachmentNameRequired{"TASK_ATTACHMENT_NAME_REQUIRED", "任务附件名称不能为空"};
// The limit is written into the text instead of being inserted, so it must be changed together
// with kAttachmentNameMaxChars, which is 120.
inline constexpr CodedText kAttachmentNameTooLong{"TASK_ATTACHMENT_NAME_TOO_LONG", "任务附件名称不能超过 120 个字符"};
inline constexpr CodedText kAttachmentMimeUnsupported{"TASK_ATTACHMENT_MIME_UNSUPPORTED",
                                                      "任务附件只支持 PNG、JPEG 或 WebP 图片"};
inline constexpr CodedText kAttachmentDataUrlInvalid{"TASK_ATTACHMENT_DATA_URL_INVALID", "任务附件 data URL 格式无效"};
inline constexpr std::string_view kAttachmentDataBefore = "单个任务附件不能超过 ";
inline constexpr CodedText kAttachmentDataAfter{"TASK_ATTACHMENT_DATA_TOO_LONG", " 个字符"};
// Uses the same code as kAttachmentDataUrlInvalid; a caller that branches on the code treats both
// as one failure.
inline constexpr CodedText kAttachmentSerializeFailed{"TASK_ATTACHMENT_DATA_URL_INVALID", "任务附件序列化失败"};
inline constexpr CodedText kWorkspaceRequired{"TASK_PROJECT_WORKSPACE_REQUIRED", "工作空间不能为空"};
inline constexpr CodedText kWorkspaceAbsoluteRequired{"TASK_PROJECT_WORKSPACE_ABSOLUTE_REQUIRED",
                                                      "工作空间必须是绝对路径"};
inline constexpr CodedText kWorkspaceUnavailable{"TASK_PROJECT_WORKSPACE_UNAVAILABLE", "工作空间不存在或不可访问"};
inline constexpr CodedText kWorkspaceDirRequired{"TASK_PROJECT_WORKSPACE_DIR_REQUIRED", "工作空间必须是已存在的目录"};
inline constexpr std::string_view kBasePromptLabel = "项目基础提示词：";
inline constexpr std::string_view kTaskContentLabel = "任务内容：";

// projects
inline constexpr CodedText kProjectNameRequiredCoded{"TASK_PROJECT_NAME_REQUIRED", "项目名称不能为空"};
// The same wording as kProjectNameRequiredCoded but without a code, so an edit to one has to be
// repeated in the other.
inline constexpr std::string_view kProjectNameRequired = "项目名称不能为空";
inline constexpr std::string_view kProjectIdRequired = "项目 ID 不能为空";
inline constexpr std::string_view kProjectNameTooLongBefore = "项目名称不能超过 ";
inline constexpr CodedText kProjectNameTooLongAfter{"TASK_PROJECT_NAME_TOO_LONG", " 个字符"};
inline constexpr std::string_view kBasePromptTooLongBefore = "项目基础提示词不能超过 ";
inline constexpr CodedText kBasePromptTooLongAfter{"TASK_PROJECT_BASE_PROMPT_TOO_LONG", " 个字符"};
inline constexpr std::string_view kProjectLimitBefore = "项目数量不能超过 ";
inline constexpr CodedText kProjectLimitAfter{"TASK_PROJECT_LIMIT_REACHED", " 个"};
inline constexpr CodedText kProjectNameExists{"TASK_PROJECT_NAME_EXISTS", "项目名称已存在"};
inline constexpr std::string_view kProjectMissingOrDeleted = "项目不存在或已被删除";
inline constexpr std::string_view kProjectMissing = "项目不存在";

// task lifecycle
inline constexpr std::string_view kSelectProject = "请选择项目";
// A blank id and an id with no task behind it both carry TASK_NOT_FOUND, so callers can handle
// them alike while the user still reads which one it was.
inline constexpr CodedText kTaskIdRequired{"TASK_NOT_FOUND", "任务 ID 不能为空"};
inline constexpr CodedText kTaskNotFound{"TASK_NOT_FOUND", "任务不存在或已被删除"};
inline constexpr CodedText kUpdateStatusForbidden{"TASK_UPDATE_STATUS_FORBIDDEN", "只有已创建或等待中的任务可以修改"};
// A CAS text reports a compare-and-set that did not hit the state it expected. Under
// compare_and_set_step such a refusal rolls the whole step back and nothing is retried.
inline constexpr std::string_view kUpdateCasMissed = "任务更新 CAS 未命中，已拒绝覆盖当前任务";
inline constexpr CodedText kDeleteStatusForbidden{"TASK_DELETE_STATUS_FORBIDDEN", "进行中的任务不能删除"};
inline constexpr std::string_view kDeleteCasMissed = "任务删除 CAS 未命中，已拒绝删除当前任务";
inline constexpr CodedText kSendUncertainRefused{"CODEX_SEND_UNCERTAIN",
                                                 "任务发送结果不确定，必须先人工对账，禁止再次入队"};
inline constexpr std::string_view kQueueStatusForbidden = "当前状态不能进入排队中";
inline constexpr std::string_view kCompleteStatusForbidden = "只有待验收任务可以标记为已完成";
// Completion involves the session as well as the task. Refusing when the session's change misses
// keeps the two from diverging, because the rollback also undoes a task change already made in
// that step.
inline constexpr std::string_view kCompleteSessionCasMissed = "会话验收状态 CAS 未命中，已拒绝部分完成";
inline constexpr std::string_view kStatusCasMissed = "任务状态 CAS 未命中，已拒绝重复或迟到更新";

// event messages
inline constexpr std::string_view kEventCreated = "任务已创建";
inline constexpr std::string_view kEventTaskUpdated = "任务名称和描述已更新";
// From here to kEventOtherStatus are the wordings by new status for status_change_message, for
// example "queued" with this one; the last is the general text for a status without its own.
inline constexpr std::string_view kEventQueued = "任务已进入排队中";
inline constexpr std::string_view kEventRunning = "任务开始执行";
inline constexpr std::string_view kEventWaitingAcceptance = "任务执行完成，等待验收";
inline constexpr std::string_view kEventCompleted = "任务已完成";
inline constexpr std::string_view kEventFailed = "任务执行失败";
inline constexpr std::string_view kEventOtherStatus = "任务状态已更新";
inline constexpr std::string_view kEventSubmissionStarted = "已持久化 Codex Desktop 提交时间水位，后续禁止自动重放";
inline constexpr std::string_view kEventThreadBound = "已持久化 Codex 任务专用 thread 和请求关联 ID";
inline constexpr std::string_view kEventExecutionBound = "已绑定 Codex thread 与 turn，继续等待可靠终态";
inline constexpr std::string_view kEventTurnCompleted = "Codex turn 已可靠完成，等待人工验收";
inline constexpr std::string_view kEventTurnInterruptedAcceptable = "Codex turn 已返回可验收内容，等待人工验收";
inline constexpr std::string_view kEventTurnFailed = "Codex turn 执行失败";
inline constexpr std::string_view kEventSendUncertain = "Codex Desktop 提交结果不确定，禁止自动重排";

// execution records
inline constexpr std::string_view kRunningClaimed = "任务已被其它调度器领取，已拒绝重复执行";
inline constexpr std::string_view kSubmissionArgsInvalid = "Codex Desktop 提交阶段参数无效";
inline constexpr std::string_view kSubmissionKnownIdsInvalid = "Codex Desktop 提交旧 thread 快照无效";
inline constexpr std::string_view kSubmissionSerializeFailed = "Codex Desktop 提交恢复状态序列化失败";
inline constexpr std::string_view kSubmissionCasMissed = "Codex Desktop 提交阶段 CAS 未命中";
// These four concern reading back an interrupted send. The watermark, the old thread snapshot and
// the request id correspond to submitted_at_ms, known_thread_ids and client_message_id in
// PendingSubmissionRecord.
inline constexpr std::string_view kPendingStateInvalid = "CDP 提交恢复状态无效";
inline constexpr std::string_view kPendingWatermarkInvalid = "CDP 提交恢复时间水位无效";
inline constexpr std::string_view kPendingKnownIdsInvalid = "CDP 提交恢复旧 thread 快照无效";
inline constexpr std::string_view kPendingClientIdMissing = "CDP 提交恢复请求关联 ID 缺失";
inline constexpr std::string_view kSendUncertainCasMissed = "发送不确定状态 CAS 未命中，已拒绝部分更新";
inline constexpr std::string_view kBindThreadIdsBlank = "绑定 Codex thread 时外部标识不能为空";
inline constexpr std::string_view kBindThreadCasMissed = "Codex thread 绑定 CAS 未命中";
inline constexpr std::string_view kBindExecutionIdsBlank = "绑定任务执行时本地或 Codex 标识不能为空";
inline constexpr std::string_view kBindExecutionCasMissed = "任务执行绑定已过期，已拒绝覆盖当前会话";
// This limit counts bytes, not characters: kTaskResultMaxBytes is 32768, which holds at most 10922
// Chinese characters of three UTF-8 bytes each.
inline constexpr std::string_view kResultTooLargeBefore = "任务结果超过 ";
inline constexpr CodedText kResultTooLargeAfter{"TASK_RESULT_TOO_LARGE", " 字节上限"};
inline constexpr CodedText kResultInvalid{"TASK_RESULT_INVALID", "任务结果不是有效 JSON"};
// The value between these halves is a status text, not a number, and neither half has a code, so
// limit_error does not fit; "inProgress" would read "Codex turn 状态 inProgress 不是可靠终态".
inline constexpr std::string_view kTurnStatusBefore = "Codex turn 状态 ";
inline constexpr std::string_view kTurnStatusAfter = " 不是可靠终态";
inline constexpr std::string_view kFinishCasMissed = "任务终态 CAS 未命中，已拒绝重复或迟到的完成通知";
inline constexpr std::string_view kFailedCasMissed = "任务失败状态 CAS 未命中，已拒绝重复或迟到更新";
inline constexpr CodedText kSnapshotProjectMismatch{"TASK_PROJECT_MISMATCH", "任务与事件项目不匹配"};
inline constexpr CodedText kSnapshotProjectMissing{"TASK_PROJECT_NOT_FOUND", "任务项目不存在或已被删除"};
// Not a message but the front of a link; it ends in a slash so that a thread id can follow
// directly.
inline constexpr std::string_view kThreadUrlPrefix = "codex://threads/";

// workspace query
inline constexpr std::string_view kCapacityBefore = "项目数量超过 ";
inline constexpr CodedText kCapacityAfter{"TASK_PROJECT_CAPACITY_INVALID", " 个首发上限"};
inline constexpr CodedText kSelectedProjectMissing{"TASK_PROJECT_NOT_FOUND", "指定项目不存在或已被删除"};
inline constexpr CodedText kWorkspaceSerializeFailed{"TASK_WORKSPACE_SERIALIZATION_FAILED", "任务工作区聚合序列化失败"};
// The budget is also in bytes: kWorkspaceResponseMaxBytes is 7340032, or 7 × 1024 × 1024, the same
// unit in which aggregate_json_size measures the JSON.
inline constexpr std::string_view kWorkspaceTooLargeBefore = "任务工作区聚合超过 ";
inline constexpr CodedText kWorkspaceTooLargeAfter{"TASK_WORKSPACE_RESPONSE_TOO_LARGE", " 字节预算"};
// The two payload faults have no code of their own; row_attachments counts such a fault as a
// database failure, while decode_attachment_payload returns the payload's own text.
inline constexpr std::string_view kAttachmentPayloadDamaged = "任务附件载荷损坏";
inline constexpr std::string_view kAttachmentPayloadInvalid = "任务附件载荷结构无效";

// events
inline constexpr std::string_view kTaskUpdatedEvent = "session-task-updated";
inline constexpr std::string_view kReconcileErrorEvent = "session-task-reconcile-error";
// This and the next constant are bare codes rather than sentences, in the form
// record_desktop_task_error takes as its code argument.
inline constexpr std::string_view kIncrementalReadFailed = "TASK_INCREMENTAL_READ_FAILED";
inline constexpr std::string_view kProtocolFailedCode = "CODEX_CDP_PROTOCOL_FAILED";
// The marker is what protocol_failure_stage looks for in a failure text, and the open and close
// pieces wrap a stage for display. A failure containing "阶段：connect" has the stage "connect",
// shown as "（阶段：connect）". The opening piece contains the marker, so a change to the marker's
// wording concerns both.
inline constexpr std::string_view kStageMarker = "阶段：";
inline constexpr std::string_view kStageOpen = "（阶段：";
inline constexpr std::string_view kStageClose = "）";

}  // namespace tw::task_store::texts
