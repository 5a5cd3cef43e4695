#pragma once
// The Codex page driver as other modules use it: the typed failure of a page operation, the
// narrow interface through which it learns where Codex keeps its files, the checks of the DevTools
// addresses it talks to, and putting one task into a new Codex chat. The DevTools session, the page
// scripts and the workspace state reading stay inside.

#include "desktop/codex_cdp/detail/cdp_failure.hpp"
#include "desktop/codex_cdp/detail/codex_home.hpp"
#include "desktop/codex_cdp/detail/devtools_url.hpp"
#include "desktop/codex_cdp/detail/new_chat.hpp"
