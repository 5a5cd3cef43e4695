#pragma once
// The voice input, as the rest of the desktop uses it: the one header other modules include. Its
// parts live in detail/ and may be rearranged without touching their users:
// - the front door (triggers): a pressed shortcut or a Ctrl-only key starts, stops or redirects a
//   run; the UI command that runs a dictation for a window;
// - one dictation run (pipeline) and what the shell lends it, built once at start-up;
// - the shortcut profiles and their registration, the recorder state that makes runs exclusive;
// - the paste into the application in front, the reading of the selected text, the permissions;
// - the floating bar's events, the hub's notices, the sounds and the logs (feedback);
// - the stored voice settings and dictation history (polish state);
// - the client of the sidecar's two model routes (voice api).
// The Ctrl-only key monitor's key handling and the cut of error details stay inside the module.

#include "desktop/voice/detail/feedback.hpp"
#include "desktop/voice/detail/paste.hpp"
#include "desktop/voice/detail/permissions.hpp"
#include "desktop/voice/detail/pipeline.hpp"
#include "desktop/voice/detail/polish_state.hpp"
#include "desktop/voice/detail/recorder.hpp"
#include "desktop/voice/detail/selection.hpp"
#include "desktop/voice/detail/shortcuts.hpp"
#include "desktop/voice/detail/triggers.hpp"
#include "desktop/voice/detail/voice_api.hpp"
