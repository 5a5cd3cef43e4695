#include "desktop/framework/framework.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/files.hpp"
#include "desktop/framework/executor.hpp"

namespace tw::framework {

class AppCore {
 public:
  explicit AppCore(std::unique_ptr<Backend> b) : backend(std::move(b)) {}

  std::unique_ptr<Backend> backend;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::type_index> state_order;
  AppContext context;
  SetupHook setup;
  WindowEventHook window_hook;
  CommandHandler command_handler;
  std::function<void(const AppHandle&, const std::string&)> menu_hook;
  WorkFailureHook work_failure_hook;
  bool opener_plugin = false;
  std::atomic<bool> run_ended{false};
  // The data folder has been made the user's alone; asked for on every store operation, it is
  // narrowed once, not each time.
  std::atomic<bool> data_dir_private{false};

  std::mutex shortcut_mutex;
  std::function<void(const AppHandle&, const std::string&, ShortcutState)> shortcut_handler;
  bool shortcut_plugin = false;

  // Set by end_run; -1: the run ends as the loop says.
  std::atomic<int> ended_with{-1};

  std::shared_ptr<Executor> executor = std::make_shared<Executor>();
};

namespace {

// Answers the call once: with what the handler gives, or, when the handler's last copy of the
// reply goes without an answer (the work that held it threw), with kNoReplyText.
class ReplyOnce {
 public:
  explicit ReplyOnce(std::function<void(CommandReply)> reply) : reply_(std::move(reply)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    // A reply that throws here is the backend's fault; it must not end the thread that let go.
    try {
      answer(unexpected<Json>(Json(std::string(kNoReplyText))));
    } catch (...) {
      // Nothing is left to tell.
    }
  }
  void answer(CommandReply r) {
    if (given_.exchange(true)) return;
    reply_(std::move(r));
  }

 private:
  std::function<void(CommandReply)> reply_;
  std::atomic<bool> given_{false};
};

// Hands work that threw to the application's hook; holds the application weakly, as the executor
// belongs to it.
class AppWorkFailures final : public WorkFailureSink {
 public:
  AppWorkFailures(std::weak_ptr<AppCore> core, WorkFailureHook hook) : core_(std::move(core)), hook_(std::move(hook)) {}
  void work_failed(std::string_view work, std::string_view what) noexcept override {
    (void)what;  // the application's log keeps no raw failure texts
    auto core = core_.lock();
    if (!core) return;
    try {
      hook_(AppHandle(core), work);
    } catch (...) {
      // The report of a failure must not fail its thread.
    }
  }

 private:
  std::weak_ptr<AppCore> core_;
  WorkFailureHook hook_;
};

}  // namespace

// ---- AppHandle --------------------------------------------------------------------------------

bool AppHandle::run_ended() const { return core_ && core_->run_ended.load(); }

void* AppHandle::state_ptr(const std::type_info& type) const {
  if (!core_) return nullptr;
  auto it = core_->states.find(std::type_index(type));
  return it == core_->states.end() ? nullptr : it->second.get();
}

void AppHandle::missing_state(const char* type_name) {
  std::fprintf(stderr, "state not managed: %s\n", type_name);
  std::abort();
}

Result<fs::path> AppHandle::app_data_dir() const {
  auto dir = core_->backend->app_data_dir(core_->context.identifier);
  if (!dir) return dir;
  // Everything of the user's goes in here: the folder is theirs alone, however it was found.
  if (!core_->data_dir_private.load(std::memory_order_acquire)) {
    if (auto made = files::ensure_private_dirs(*dir); !made) return fail(made.error());
    core_->data_dir_private.store(true, std::memory_order_release);
  }
  return dir;
}

const AppContext& AppHandle::context() const { return core_->context; }

Status AppHandle::emit(const std::string& event, const OrderedJson& payload) const {
  return core_->backend->emit(std::nullopt, event, payload);
}

Status AppHandle::emit_to(const std::string& label, const std::string& event, const OrderedJson& payload) const {
  return core_->backend->emit(label, event, payload);
}

Backend& AppHandle::backend() const { return *core_->backend; }

Status AppHandle::add_global_shortcut_plugin(
    std::function<void(const AppHandle&, const std::string&, ShortcutState)> handler) const {
  std::lock_guard lk(core_->shortcut_mutex);
  if (core_->shortcut_plugin) return fail("全局快捷键插件已注册");
  if (auto r = core_->backend->unregister_all_shortcuts(); !r) return r;
  core_->shortcut_handler = std::move(handler);
  core_->shortcut_plugin = true;
  return {};
}

bool AppHandle::global_shortcut_plugin_added() const {
  std::lock_guard lk(core_->shortcut_mutex);
  return core_->shortcut_plugin;
}

void AppHandle::exit(int code) const { core_->backend->request_exit(code); }

void AppHandle::end_run(int status) const {
  core_->ended_with = status;
  core_->backend->request_exit(status);
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const { core_->backend->post_to_main(std::move(fn)); }

void AppHandle::spawn(std::function<void()> fn) const { spawn_blocking(std::move(fn)); }

void AppHandle::spawn_blocking(std::function<void()> fn) const {
  // The pool refuses only when no thread at all can be had, or after the end of the run: the work
  // still runs, here, so that a command's reply is never lost.
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (!core_->executor->spawn_blocking([shared] { (*shared)(); })) (*shared)();
}

Status AppHandle::start_service_thread(const std::string& name, std::function<void(std::stop_token)> body) const {
  return core_->executor->start_service_thread(name, std::move(body));
}

std::stop_token AppHandle::stop_token() const { return core_->executor->stop_token(); }

const Clock& AppHandle::clock() const { return core_->executor->clock(); }

// ---- AppBuilder -------------------------------------------------------------------------------

AppBuilder::AppBuilder(std::unique_ptr<Backend> backend) : core_(std::make_shared<AppCore>(std::move(backend))) {}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

void AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> object) {
  if (core_->states.contains(type)) {
    std::fprintf(stderr, "state managed twice: %s\n", type.name());
    std::abort();
  }
  core_->states.emplace(type, std::move(object));
  core_->state_order.push_back(type);
}

Backend& AppBuilder::backend() { return *core_->backend; }

std::vector<std::type_index> AppBuilder::managed_order() const { return core_->state_order; }

AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::plugin_opener() {
  core_->opener_plugin = true;
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  core_->window_hook = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::use_executor(std::shared_ptr<Executor> executor) {
  core_->executor = std::move(executor);
  return *this;
}
AppBuilder& AppBuilder::on_work_failure(WorkFailureHook hook) {
  core_->work_failure_hook = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(std::function<void(const AppHandle&, const std::string&)> hook) {
  core_->menu_hook = std::move(hook);
  return *this;
}

Result<App> AppBuilder::build(AppContext context) {
  core_->context = std::move(context);
  for (const auto& w : core_->context.windows) {
    if (auto r = core_->backend->create_window(w); !r) return fail("创建窗口 " + w.label + " 失败：" + r.error().text);
  }
  // The backend's hooks hold the core weakly: the core owns the backend.
  std::weak_ptr<AppCore> weak = core_;
  Backend& b = *core_->backend;
  b.on_window_event = [weak](const std::string& label, WindowEvent& event) {
    auto core = weak.lock();
    if (core && core->window_hook) core->window_hook(AppHandle(core), label, event);
  };
  b.on_command = [weak](CommandCall call, std::function<void(CommandReply)> reply) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    auto core = weak.lock();
    if (!core || !core->command_handler) {
      once->answer(unexpected<Json>(Json("命令通道不可用")));
      return;
    }
    core->command_handler(AppHandle(core), std::move(call), [once](CommandReply r) { once->answer(std::move(r)); });
  };
  if (core_->work_failure_hook) {
    core_->executor->report_failures_to(std::make_shared<AppWorkFailures>(weak, core_->work_failure_hook));
  }
  b.on_menu = [weak](const std::string& id) {
    auto core = weak.lock();
    if (core && core->menu_hook) core->menu_hook(AppHandle(core), id);
  };
  b.on_shortcut = [weak](const std::string& shortcut, ShortcutState state) {
    auto core = weak.lock();
    if (!core) return;
    std::function<void(const AppHandle&, const std::string&, ShortcutState)> handler;
    {
      std::lock_guard lk(core->shortcut_mutex);
      if (!core->shortcut_plugin) return;
      handler = core->shortcut_handler;
    }
    if (handler) handler(AppHandle(core), shortcut, state);
  };
  return App(core_);
}

// ---- App --------------------------------------------------------------------------------------

App::~App() {
  if (core_) core_->executor->stop();
}

int App::run(RunEventHook on_run_event) {
  auto core = core_;
  Backend& b = *core->backend;
  std::atomic<bool> setup_failed{false};
  b.post_to_main([core, &setup_failed, &b]() {
    if (!core->setup) return;
    auto r = core->setup(AppHandle(core));
    if (!r) {
      setup_failed = true;
      // A start-up that ended the run itself has said why already.
      if (core->ended_with.load() >= 0) return;
      std::fprintf(stderr, "tidewell: setup failed: %s\n", r.error().text.c_str());
      b.request_exit(1);
    }
  });
  int code = b.run_loop([core, &setup_failed, hook = std::move(on_run_event)](RunEvent event) {
    // A failed setup, or a run ended by the application, goes without the run events of an
    // orderly exit.
    if (setup_failed || core->ended_with.load() >= 0) return;
    if (hook) hook(AppHandle(core), event);
  });
  core->run_ended = true;
  core->executor->stop();
  if (const int ended = core->ended_with.load(); ended >= 0) return ended;
  return setup_failed ? 1 : code;
}

Result<fs::path> default_app_data_dir(const std::string& identifier, const Environment& env) {
  if (auto xdg = env.non_empty("XDG_DATA_HOME"); xdg && xdg->front() == '/') return fs::path(*xdg) / identifier;
  auto home = env.non_empty("HOME");
  if (!home) return fail("无法读取 HOME 环境变量");
  return fs::path(*home) / ".local" / "share" / identifier;
}

}  // namespace tw::framework
