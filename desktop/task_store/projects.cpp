// Projects: create, update and soft delete, with the name and capacity rules held by the immediate
// transaction that tests and writes.

#include "common/text.hpp"
#include "desktop/task_store/detail/store_internal.hpp"
#include "desktop/task_store/task_store.hpp"

namespace tw::task_store {

using detail::guarded;
using detail::Transaction;

namespace {

// Lengths are counted with text::char_count on text the callers have already trimmed. The limits
// are inclusive, so with a limit of 100 a name of 100 characters passes and 101 fails. When both
// texts are too long, the name's error is the one returned.
Status check_name_and_prompt_lengths(std::string_view name, std::string_view base_prompt) {
  if (text::char_count(name) > kProjectNameMaxChars) {
    return fail(limit_error(texts::kProjectNameTooLongBefore, kProjectNameMaxChars, texts::kProjectNameTooLongAfter));
  }
  if (text::char_count(base_prompt) > kProjectBasePromptMaxChars) {
    return fail(
        limit_error(texts::kBasePromptTooLongBefore, kProjectBasePromptMaxChars, texts::kBasePromptTooLongAfter));
  }
  return {};
}

}  // namespace

// An empty excluded_id compares against every live project, as creation needs; update passes its
// own id so that a project may keep its name. The answer holds until the write only if the caller
// already has the immediate transaction open.
Status ensure_project_name_unique(Connection& connection, std::string_view name, std::string_view excluded_id) {
  return guarded([&]() -> Status {
    detail::Query st(connection,
                     "SELECT EXISTS(SELECT 1 FROM project WHERE name = ?1 AND deleted_at IS NULL AND (?2 = '' OR "
                     "id <> ?2))");
    detail::bind_text(*st, 1, name);
    detail::bind_text(*st, 2, excluded_id);
    st->executeStep();
    // SELECT EXISTS yields exactly one row holding 0 or 1, so the result of the step needs no
    // test.
    if (detail::int_column(*st, 0) != 0) return fail(texts::kProjectNameExists);
    return {};
  });
}

// A soft-deleted project counts as missing here, with the same error text as an id that was never
// stored.
Status ensure_project_exists(Connection& connection, std::string_view project_id) {
  return guarded([&]() -> Status {
    detail::Query st(connection, "SELECT 1 FROM project WHERE id = ?1 AND deleted_at IS NULL");
    detail::bind_text(*st, 1, project_id);
    if (!st->executeStep()) return fail(std::string(texts::kProjectMissing));
    return {};
  });
}

// A missing or deleted project is a successful result holding an empty optional; an error means
// that the database failed. Callers have to test both levels.
Result<std::optional<ProjectRecord>> load_project_with_connection(Connection& connection, std::string_view project_id) {
  return guarded([&]() -> Result<std::optional<ProjectRecord>> {
    detail::Query st(connection, "SELECT " + std::string(detail::kProjectColumns) +
                                     " FROM project p WHERE p.id = ?1 AND p.deleted_at IS NULL LIMIT 1");
    detail::bind_text(*st, 1, project_id);
    if (!st->executeStep()) return std::optional<ProjectRecord>();
    return std::optional<ProjectRecord>(detail::read_project_row(*st));
  });
}

Result<WorkspaceDataResponse> create_project(const StoreLocation& where, CreateProjectRequest request) {
  std::string name(text::trim(request.name));
  std::string base_prompt(text::trim(request.base_prompt));
  // The workspace is resolved before the name is tested, so a relative path with an empty name
  // reports the path. update_project tests in the opposite order.
  auto workspace = canonical_workspace_path(text::trim(request.workspace_path));
  if (!workspace) return fail(std::move(workspace).error());
  if (name.empty()) return fail(texts::kProjectNameRequiredCoded);
  if (auto st = check_name_and_prompt_lengths(name, base_prompt); !st) return fail(std::move(st).error());

  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  std::string id = new_id(kProjectIdPrefix);
  auto written = guarded([&]() -> Status {
    // The write lock is taken before the count. With a deferred transaction, two writers could
    // both count 199 live projects before either inserted. Returning early from here on leaves the
    // transaction uncommitted, and its destructor rolls back.
    Transaction tx(connection, Transaction::Kind::immediate);
    {
      detail::Query count(connection, "SELECT COUNT(*) FROM project WHERE deleted_at IS NULL");
      count->executeStep();
      // The test runs before the insert, hence >=: at 199 the new row becomes number 200, at 200
      // it is refused. Soft-deleted rows take up no place.
      if (detail::int_column(*count, 0) >= kLiveProjectsMax) {
        return fail(limit_error(texts::kProjectLimitBefore, kLiveProjectsMax, texts::kProjectLimitAfter));
      }
    }
    if (auto st = ensure_project_name_unique(connection, name, ""); !st) return st;
    detail::changed_rows(connection, "INSERT INTO project (id, name, workspace_path, base_prompt) VALUES (?1, ?2, ?3, ?4)",
                         {id, name, *workspace, base_prompt});
    tx.commit();
    return {};
  });
  if (!written) return fail(std::move(written).error());
  // This reads after the commit, so an error from here does not mean that the project was not
  // stored.
  return load_workspace_data_with_connection(connection, id);
}

Result<WorkspaceDataResponse> update_project(const StoreLocation& where, UpdateProjectRequest request) {
  std::string id(text::trim(request.id));
  std::string name(text::trim(request.name));
  std::string base_prompt(text::trim(request.base_prompt));
  if (id.empty()) return fail(std::string(texts::kProjectIdRequired));
  if (name.empty()) return fail(std::string(texts::kProjectNameRequired));
  if (auto st = check_name_and_prompt_lengths(name, base_prompt); !st) return fail(std::move(st).error());
  auto workspace = canonical_workspace_path(text::trim(request.workspace_path));
  if (!workspace) return fail(std::move(workspace).error());

  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  auto written = guarded([&]() -> Status {
    Transaction tx(connection, Transaction::Kind::immediate);
    // This runs before the row is known to exist, so an unknown id combined with a taken name
    // reports the name.
    if (auto st = ensure_project_name_unique(connection, name, id); !st) return st;
    // SQLite counts matched rows even when the values stay the same, so saving an unchanged
    // project still gives 1. An unknown or deleted id gives 0 and the transaction rolls back.
    if (detail::changed_rows(connection,
                             "UPDATE project SET name = ?1, workspace_path = ?2, base_prompt = ?3, updated_at = "
                             "CURRENT_TIMESTAMP WHERE id = ?4 AND deleted_at IS NULL",
                             {name, *workspace, base_prompt, id}) != 1) {
      return fail(std::string(texts::kProjectMissingOrDeleted));
    }
    tx.commit();
    return {};
  });
  if (!written) return fail(std::move(written).error());
  return load_workspace_data_with_connection(connection, id);
}

Result<WorkspaceDataResponse> delete_project(const StoreLocation& where, std::string_view project_id) {
  std::string id(text::trim(project_id));
  if (id.empty()) return fail(std::string(texts::kProjectIdRequired));
  auto lease = detail::lease_prepared_database(where);
  if (!lease) return fail(std::move(lease).error());
  Connection& connection = lease->connection();
  auto written = guarded([&]() -> Status {
    Transaction tx(connection, Transaction::Kind::immediate);
    // Only the project row is marked; its tasks and sessions are not touched. The deleted_at
    // condition makes a second delete match nothing, which keeps the first deletion time and
    // returns the error.
    if (detail::changed_rows(connection,
                             "UPDATE project SET deleted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP "
                             "WHERE id = ?1 AND deleted_at IS NULL",
                             {id}) != 1) {
      return fail(std::string(texts::kProjectMissingOrDeleted));
    }
    tx.commit();
    return {};
  });
  if (!written) return fail(std::move(written).error());
  return load_workspace_data_with_connection(connection, std::nullopt);
}

}  // namespace tw::task_store
