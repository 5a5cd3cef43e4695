/*
 * Builds the JavaScript that reads and operates the Codex page; nothing is executed here, each
 * function just returns source text. call() wraps one arrow function together with a shared
 * prelude of DOM helpers, so the scripts agree on what counts as a visible composer, a project row
 * or an attachment image. State between scripts lives in the page alone: create_file_input leaves
 * an element that drop_files and remove_file_input find again by the same id. Every script
 * evaluates to a promise, so the evaluation has to await it.
 */
#include "desktop/codex_cdp/detail/page_scripts.hpp"

namespace tw::codex_cdp::page_scripts {

namespace {

// The page vocabulary the scripts rely on, defined once.
constexpr std::string_view kPrelude = R"JS(
const visibleComposers = () => Array.from(document.querySelectorAll('[data-codex-composer="true"][contenteditable="true"]'))
  .filter((el) => el.getClientRects().length > 0);
const projectRows = () => Array.from(document.querySelectorAll('[data-app-action-sidebar-project-row]'));
const labelOf = (row) => {
  const own = row.getAttribute('data-app-action-sidebar-project-label');
  if (own) return own;
  const el = row.querySelector('[data-app-action-sidebar-project-label]');
  if (!el) return '';
  const value = el.getAttribute('data-app-action-sidebar-project-label');
  return value ? value : (el.textContent || '').trim();
};
const isActiveRow = (row) => row.getAttribute('aria-current') === 'page' ||
  row.getAttribute('data-app-action-sidebar-project-active') === 'true';
const newChatButtonOf = (row) => Array.from(row.querySelectorAll('button')).find((b) => {
  const label = (b.getAttribute('aria-label') || '').toLowerCase();
  return label.includes('开始新聊天') || label.includes('start new chat');
});
const attachmentImages = () => Array.from(document.querySelectorAll('img')).filter((img) => {
  const src = img.getAttribute('src') || '';
  if (src.startsWith('blob:') || src.startsWith('app://fs/')) return true;
  const alt = img.getAttribute('alt');
  return (alt === 'User attachment' || alt === '用户附件') && img.closest('.composer-attachment-surface') !== null;
});
const removeButtonOf = (img) => {
  const surface = img.closest('.composer-attachment-surface[role="button"]');
  if (!surface) return undefined;
  return Array.from(surface.querySelectorAll('button')).find((b) => {
    const label = b.getAttribute('aria-label') || '';
    return label.startsWith('Remove') || label.startsWith('移除');
  });
};
const uploadInProgress = () => {
  const text = document.body ? (document.body.innerText || '') : '';
  return text.includes('正在上传') || text.includes('Uploading');
};
const activeThreadId = () => {
  const el = document.querySelector('[data-app-action-sidebar-thread-active="true"]');
  const value = el ? el.getAttribute('data-app-action-sidebar-thread-id') : null;
  if (value) return value;
  const parts = window.location.pathname.split('/');
  if (parts.length > 2 && parts[1] === 'local') return parts[2] || '';
  return '';
};
const composerText = (el) => {
  const lines = Array.from(el.children).filter((child) => child.matches('p,div') || child.getClientRects().length > 0);
  if (lines.length === 0) return el.textContent || '';
  return lines.map((child) => child.textContent || '').join('\n');
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
)JS";

}  // namespace

// For function `(x) => x` and argument `"a"` the result ends in `return await ((x) => x)("a");`
// inside an async function that is called at once. The await lets plain and async functions be
// passed alike. Arguments are pasted in as source, so they must already be JSON text; that keeps
// quotes and line breaks of a prompt inside their string literal.
std::string call(std::string_view function_text, std::string_view json_args) {
  std::string script = "(async () => {";
  script += kPrelude;
  script += "return await (";
  script += function_text;
  script += ")(";
  script += json_args;
  script += ");\n})()";
  return script;
}

// Requires exactly one visible composer: none or two gives false, as the text could not be
// attributed. Whitespace alone counts as empty.
std::string composer_cleared() {
  return call(R"JS(() => {
  const composers = visibleComposers();
  return composers.length === 1 && (composers[0].textContent || '').trim() === '';
})JS");
}

// Without an active sidebar row the id comes from the path, so /local/abc gives `abc`. Provisional
// ids are kept here, unlike in active_thread_id.
std::string route_snapshot() {
  return call(R"JS(() => ({
  route: window.location.pathname + window.location.search + window.location.hash,
  activeThreadId: activeThreadId(),
}))JS");
}

// False means there is no bridge. True means only that the message call settled, not that Codex
// selected the workspace; the state file has to confirm that. A rejected call rejects the script,
// and one that never settles keeps it pending.
std::string switch_workspace(std::string_view workspace_json) {
  return call(R"JS(async (root) => {
  const bridge = window.electronBridge;
  if (!bridge || typeof bridge.sendMessageFromView !== 'function') return false;
  await bridge.sendMessageFromView({ type: 'electron-set-active-workspace-root', root });
  return true;
})JS",
              workspace_json);
}

// The draft is untrimmed, and null unless exactly one composer is visible.
std::string composer_count() {
  return call(R"JS(() => {
  const composers = visibleComposers();
  return { count: composers.length, draft: composers.length === 1 ? (composers[0].textContent || '') : null };
})JS");
}

// Both navigations are deferred with setTimeout so that the script can return its answer before
// the page changes under it. The fallback also covers a row that has no new-chat button, and
// `navigation` tells the caller which way was taken.
std::string open_new_chat(std::string_view label_json) {
  // Of two rows with the same label the first is taken; a wrong one shows in Codex's state file,
  // which the submission reads once the new chat is open.
  return call(R"JS((label) => {
  const row = projectRows().find((candidate) => labelOf(candidate) === label);
  const button = row ? newChatButtonOf(row) : undefined;
  if (button) {
    setTimeout(() => button.click(), 0);
    return { ok: true, navigation: 'project-button' };
  }
  setTimeout(() => window.postMessage(
    { type: 'navigate-to-route', path: '/', state: { focusComposerNonce: Date.now() } },
    window.location.origin), 250);
  return { ok: true, navigation: 'workspace-root' };
})JS",
              label_json);
}

// With label_required, the active project row must carry the label as well; label `"app"` then
// makes the arguments `"app", true`. Focus is set only after the checks pass, so a composer
// holding text is left alone.
std::string composer_ready(std::string_view label_json, bool label_required) {
  std::string args(label_json);
  args += label_required ? ", true" : ", false";
  return call(R"JS((label, required) => {
  if (required) {
    const active = projectRows().find(isActiveRow);
    const activeLabel = active ? labelOf(active) : '';
    if (activeLabel !== label) return false;
  }
  const composers = visibleComposers();
  if (composers.length !== 1) return false;
  if ((composers[0].textContent || '').trim() !== '') return false;
  composers[0].focus();
  return document.activeElement === composers[0];
})JS",
              args);
}

// Clicks each remove button once, then looks up to 20 times with 19 pauses of 100 ms, about 1.9 s.
// An image without such a button is not clicked, and if it stays the result is false.
std::string clear_leftover_attachments() {
  return call(R"JS(async () => {
  if (visibleComposers().length === 0) return false;
  for (const img of attachmentImages()) {
    const button = removeButtonOf(img);
    if (button) button.click();
  }
  for (let i = 0; i < 20; i++) {
    if (attachmentImages().length === 0) return true;
    if (i < 19) await sleep(100);
  }
  return attachmentImages().length === 0;
})JS");
}

// An element left under the same id is replaced, so files chosen earlier cannot be dropped again.
// The images are counted before any drop because wait_for_previews compares against a total: 1
// before plus 2 new files means 3.
std::string create_file_input(std::string_view input_id_json) {
  return call(R"JS((id) => {
  const old = document.getElementById(id);
  if (old) old.remove();
  if (visibleComposers().length === 0) return { ok: false, attachmentImagesBefore: 0 };
  const count = attachmentImages().length;
  const input = document.createElement('input');
  input.type = 'file';
  input.id = id;
  input.multiple = true;
  input.style.display = 'none';
  document.body.appendChild(input);
  return { ok: true, attachmentImagesBefore: count };
})JS",
              input_id_json);
}

// Needs the input already filled with files. Their copies are offered to the composer as a drag
// sequence at its centre; left 100 and width 50 give x = 125. True says the events were
// dispatched, not that the page took the files, which wait_for_previews has to show.
std::string drop_files(std::string_view input_id_json) {
  return call(R"JS((id) => {
  const input = document.getElementById(id);
  const composers = visibleComposers();
  if (!input || composers.length === 0) return false;
  const files = input.files ? Array.from(input.files) : [];
  const transfer = new DataTransfer();
  for (const file of files) transfer.items.add(file);
  if (files.length === 0 || transfer.files.length !== files.length) return false;
  const composer = composers[0];
  composer.focus();
  const rect = composer.getBoundingClientRect();
  const clientX = Math.round(rect.left + rect.width / 2);
  const clientY = Math.round(rect.top + rect.height / 2);
  for (const type of ['dragenter', 'dragover', 'drop']) {
    composer.dispatchEvent(new DragEvent(type, {
      bubbles: true, cancelable: true, composed: true, dataTransfer: transfer, shiftKey: true, clientX, clientY,
    }));
  }
  return true;
})JS",
              input_id_json);
}

// Enough images are not sufficient while the page still shows an upload text. The loop makes 50
// checks with 49 pauses of 100 ms, about 4.9 s, followed by one last check.
std::string wait_for_previews(std::uint64_t expected) {
  return call(R"JS(async (expected) => {
  const settled = () => attachmentImages().length >= expected && !uploadInProgress();
  for (let i = 0; i < 50; i++) {
    if (settled()) return true;
    if (i < 49) await sleep(100);
  }
  return settled();
})JS",
              std::to_string(expected));
}

// Also true when the input is already gone, so the cleanup can be repeated.
std::string remove_file_input(std::string_view input_id_json) {
  return call(R"JS((id) => {
  const input = document.getElementById(id);
  if (input) input.remove();
  return true;
})JS",
              input_id_json);
}

// An exact, untrimmed comparison. Paragraphs `a` and `b` in the composer read as `a\nb`, which is
// how a prompt of several lines can match.
std::string composer_text_equals(std::string_view prompt_json) {
  return call(R"JS((prompt) => {
  const composers = visibleComposers();
  return composers.length === 1 && composerText(composers[0]) === prompt;
})JS",
              prompt_json);
}

// Collapsing the range to its end puts the caret behind existing content, so text inserted next is
// appended.
std::string focus_composer_end() {
  return call(R"JS(() => {
  const composers = visibleComposers();
  if (composers.length !== 1) return false;
  const composer = composers[0];
  composer.focus();
  const range = document.createRange();
  range.selectNodeContents(composer);
  range.collapse(false);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  return document.activeElement === composer;
})JS");
}

// A provisional id such as `local:client-new-thread:7` reads as empty, the same as no id, so the
// caller can keep asking. Other ids are returned untrimmed.
std::string active_thread_id() {
  return call(R"JS(() => {
  const id = activeThreadId();
  if (!id || id.startsWith('local:client-new-thread:')) return '';
  return id;
})JS");
}

}  // namespace tw::codex_cdp::page_scripts
