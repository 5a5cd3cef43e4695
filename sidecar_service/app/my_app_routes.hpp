#pragma once
// The routes of my apps: the desktop unpacks, serves and opens the apps, so each route checks its
// input, makes one private RPC call and checks the desktop's answer against its record.

#include <vector>

#include "sidecar_service/app/models.hpp"

namespace tw::sidecar_service {

struct Route;

void append_my_app_routes(std::vector<Route>& routes);

namespace records {
const ModelSpec& my_app_create_request();
const ModelSpec& my_app_update_request();
const ModelSpec& my_app_open_request();
const ModelSpec& my_app_response();
const ModelSpec& my_app_port_response();
const ModelSpec& operation_response();
const ModelSpec& app_id_path();
}  // namespace records

}  // namespace tw::sidecar_service
