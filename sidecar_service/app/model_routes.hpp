#pragma once
// The model routes: the catalog list, its reload by the desktop, speech to text and text processing.

#include <vector>

#include "sidecar_service/app/models.hpp"

namespace tw::sidecar_service {

struct Route;

void append_model_routes(std::vector<Route>& routes);

namespace records {
const ModelSpec& model_catalog_response();
const ModelSpec& audio_transcription_request();
const ModelSpec& audio_transcription_response();
const ModelSpec& text_process_request();
const ModelSpec& text_process_response();
const ModelSpec& model_catalog_reload_response();
}  // namespace records

}  // namespace tw::sidecar_service
