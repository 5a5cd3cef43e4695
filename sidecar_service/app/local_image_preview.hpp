#pragma once
// The local image preview: image files of the user's home folder, shown by the desktop's own pages
// when thread messages name them by local path. Answered by the sidecar itself, never through the
// public tunnel's port.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/unique_fd.hpp"
#include "sidecar_service/app/errors.hpp"
#include "sidecar_service/app/models.hpp"

namespace tw::sidecar_service {

struct Route;

// Whether a request may see local files: a loopback peer, not relayed, from a page of the desktop
// (the "origin" header, or the origin of the "referer" when there is none).
bool is_local_page_request(const boost::asio::ip::address& peer, bool relayed, std::string_view origin,
                           std::string_view referer);

// An image file opened for reading: the descriptor, its size and its media type.
struct PreviewFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::string media_type;
};

// Resolves `requested` ("~" expanded) inside `home` and opens it: 404 when it does not exist, 403
// outside home or when its last component is a symbolic link, 415 when it is not a regular file
// with an image extension. The caller closes the descriptor.
ApiResult<PreviewFile> open_preview_file(std::string_view requested, const std::string& home);

void append_local_image_routes(std::vector<Route>& routes);

namespace records {
const ModelSpec& local_image_preview_query();
}  // namespace records

}  // namespace tw::sidecar_service
