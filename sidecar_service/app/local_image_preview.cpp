/*
 * Answers a request for an image on the local disk in three stages: the caller is checked, the
 * path is resolved and opened, and the bytes are streamed in pieces. The caller check comes first,
 * so a refused request never touches the file system. Opening yields a descriptor together with
 * the size and media type, and from then on only that descriptor is used, so a later rename of the
 * path does not change what is sent. The descriptor is shared with the streaming coroutine, which
 * outlives the handler.
 */
#include "sidecar_service/app/local_image_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "sidecar_service/app/auth.hpp"
#include "sidecar_service/app/service.hpp"

namespace tw::sidecar_service {

namespace asio = boost::asio;

namespace records {

// Static because the route table keeps this record's address.
const ModelSpec& local_image_preview_query() {
  static const ModelSpec m{"LocalImagePreviewQuery",
                           {FieldSpec::text("path").req().length(1, 4096).about("图片的本机路径，可用 ~ 表示用户主目录。")},
                           ""};
  return m;
}

}  // namespace records

namespace {

ApiError page_forbidden() { return {401, "LOCAL_IMAGE_PREVIEW_FORBIDDEN", "本机图片预览只允许本机页面访问。"}; }
ApiError not_found() { return {404, "LOCAL_IMAGE_NOT_FOUND", "本机图片不存在。"}; }
ApiError path_forbidden() { return {403, "LOCAL_IMAGE_PATH_FORBIDDEN", "本机图片路径不在允许范围内。"}; }
ApiError unsupported() { return {415, "LOCAL_IMAGE_TYPE_UNSUPPORTED", "只支持预览常见图片文件。"}; }

struct ImageType {
  std::string_view extension;
  std::string_view media_type;
};
constexpr std::array<ImageType, 7> kImageTypes = {{{".svg", "image/svg+xml"},
                                                   {".gif", "image/gif"},
                                                   {".png", "image/png"},
                                                   {".bmp", "image/bmp"},
                                                   {".jpg", "image/jpeg"},
                                                   {".jpeg", "image/jpeg"},
                                                   {".webp", "image/webp"}}};
constexpr std::string_view kSvgType = "image/svg+xml";

// Judged by the last dot and without regard to case: "a.PNG" gives image/png, "a.png.txt" gives
// nothing. The content is not looked at.
std::optional<std::string_view> media_type_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = tw::text::ascii_lower(name.substr(dot));
  for (const auto& t : kImageTypes) {
    if (ext == t.extension) return t.media_type;
  }
  return std::nullopt;
}

// The scheme and authority of a URL: what a "referer" says of the page's origin.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, authority_end));
}

// The result is absolute, with links, "." and ".." resolved. Nothing is returned when a component
// is missing or cannot be reached.
std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Empty pieces are dropped, so "//a/b/" gives "a" and "b", and "/" gives none. The views point
// into `path`, which must outlive them. "." and ".." stay as ordinary components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// By whole components: "/home/ann" holds "/home/ann/a.png" but not "/home/anna/a.png".
bool within(std::string_view path, std::string_view folder) {
  const auto p = components(path);
  const auto f = components(folder);
  // A folder of "/" has no components and so holds every path. Since ".." is not interpreted here,
  // both arguments must already be resolved.
  if (p.size() < f.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (p[i] != f[i]) return false;
  }
  return true;
}

constexpr std::size_t kFilePiece = 64 * 1024;

// Takes the pointer by value: the coroutine's own copy keeps the descriptor open across its
// suspensions.
asio::awaitable<void> send_file(BodyStream& out, std::shared_ptr<const UniqueFd> file, std::uint64_t size) {
  std::uint64_t left = size;
  while (left > 0 && out.open()) {
    // A size of 150000 goes out as pieces of 65536, 65536 and 18928 bytes when the reads come back
    // full. `left` also stops the loop at the announced length if the file has grown since.
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePiece)), '\0');
    const ssize_t n = ::read(file->get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank while it was sent ends the answer short; the connection closes with it.
    if (n <= 0) co_return;
    // A read may return less than asked; only the bytes really read are sent and counted.
    piece.resize(static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
    const bool ok = co_await out.write(std::move(piece));
    if (!ok) co_return;
  }
}

// A missing header and an empty one both give an empty view. Otherwise the view points into `h`
// and is valid only as long as those fields are.
std::string_view header_value(const http::fields& h, std::string_view name) {
  const auto it = h.find(name);
  if (it == h.end()) return {};
  return {it->value().data(), it->value().size()};
}

asio::awaitable<ApiResult<RawReply>> preview(RouteContext& ctx) {
  // Another account of the machine reaches the loopback too; only the desktop's own user may see
  // the home folder's files.
  if (!is_local_page_request(ctx.peer, ctx.relayed, header_value(ctx.request, "origin"),
                             header_value(ctx.request, "referer")) ||
      ctx.peer_user == nullptr || !ctx.peer_user->same_user()) {
    co_return api_fail(page_forbidden());
  }
  auto file = open_preview_file(ctx.query["path"].get<std::string>(), ctx.service.settings->home_folder);
  if (!file) co_return api_fail(std::move(file.error()));
  // The descriptor can only be moved, so it goes behind a shared pointer that the stream's lambda
  // can copy.
  auto held = std::make_shared<const UniqueFd>(std::move(file->fd));
  RawReply reply;
  reply.content_type = file->media_type;
  // The media type comes from the file's name, so nosniff keeps the browser from guessing another
  // one from the content.
  reply.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  // An SVG can carry script; as its own document it runs in a sandbox without the page's origin.
  if (file->media_type == kSvgType) reply.headers.emplace_back("Content-Security-Policy", "sandbox");
  reply.stream_length = file->size;
  const std::uint64_t size = file->size;
  reply.stream = [held, size](BodyStream& out) { return send_file(out, held, size); };
  co_return reply;
}

}  // namespace

bool is_local_page_request(const asio::ip::address& peer, bool relayed, std::string_view origin,
                           std::string_view referer) {
  if (relayed) return false;
  bool loopback = peer.is_loopback();
  // An IPv4 client on a dual-stack socket appears as a v4-mapped IPv6 address, which the IPv6
  // loopback test does not recognise; it is unwrapped and tested as IPv4.
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    loopback = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback();
  }
  if (!loopback) return false;
  // The referer counts only when the origin is blank, so it cannot override an origin that was
  // sent. With neither, the request is refused.
  std::string_view source = tw::text::trim(origin);
  if (source.empty()) source = tw::text::trim(referer);
  if (source.empty()) return false;
  return is_internal_origin(origin_of(source));
}

ApiResult<PreviewFile> open_preview_file(std::string_view requested, const std::string& home) {
  std::string path(requested);
  // Only the bare "~" and "~/" are expanded: "~/a.png" becomes home plus "/a.png". A form such as
  // "~ann/a.png" stays as it is and fails the absolute path test below.
  if (path == "~" || path.starts_with("~/")) {
    if (home.empty()) return api_fail(path_forbidden());
    path = home + path.substr(1);
  }
  if (path.empty() || path.front() != '/') return api_fail(path_forbidden());
  const auto segs = components(path);
  // The last component is examined itself, never through a link; everything above it is resolved
  // to its real form.
  std::string parent_text = "/";
  std::string name;
  // For "/home/ann/pics/a.png" the parent is "/home/ann/pics/" and the name "a.png". A path ending
  // in "." or "..", or the root itself, names a folder: it is resolved whole and `name` stays
  // empty, which ends in 415 if it lies inside home.
  if (!segs.empty() && segs.back() != "." && segs.back() != "..") {
    name = std::string(segs.back());
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      parent_text += segs[i];
      parent_text += '/';
    }
  } else {
    parent_text = path;
  }
  const auto parent = real_path(parent_text);
  if (!parent) return api_fail(not_found());
  // The root already ends in a slash, so adding another would give "//a.png".
  const std::string candidate = name.empty() ? *parent : (*parent == "/" ? "/" : *parent + "/") + name;
  struct stat st{};
  // lstat describes a link itself rather than its target, which the S_ISLNK test below depends on.
  if (::lstat(candidate.c_str(), &st) != 0) return api_fail(not_found());
  // Home is resolved as well, because the candidate's parent is in real form; if home were reached
  // through a link, the two would not compare equal. An empty or unresolvable home refuses every
  // path.
  const auto real_home = home.empty() ? std::nullopt : real_path(home);
  if (!real_home || !within(candidate, *real_home)) return api_fail(path_forbidden());
  if (S_ISLNK(st.st_mode)) return api_fail(path_forbidden());
  const auto media = media_type_of(name);
  if (name.empty() || !S_ISREG(st.st_mode) || !media) return api_fail(unsupported());
  // The file is opened relative to this folder's descriptor, so the name is looked up in the
  // folder opened here even if its path is changed in between.
  UniqueFd dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return api_fail(not_found());
  // O_NONBLOCK: a FIFO put in the file's place after the check must not hold the loop.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Saved before the folder is closed, since closing may overwrite errno. ELOOP is what O_NOFOLLOW
  // reports when the name has become a link since lstat.
  const int open_errno = errno;
  dir.reset();
  if (!fd) return api_fail(open_errno == ELOOP ? path_forbidden() : not_found());
  struct stat opened{};
  // Type and size are taken again from the open descriptor, because the name may have come to mean
  // another file after lstat.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return api_fail(unsupported());
  return PreviewFile{std::move(fd), static_cast<std::uint64_t>(opened.st_size), std::string(*media)};
}

void append_local_image_routes(std::vector<Route>& r) {
  // The codes listed here are the ones the handler's own failures carry; a new failure above needs
  // its entry here too.
  r.push_back({.method = http::verb::get, .path = "/v1/local-images/preview", .query = &records::local_image_preview_query(),
               .tag = "会话管理", .summary = "本机图片预览",
               .description = "返回用户主目录内的常见图片文件，供桌面端自己的页面显示会话消息中引用的本机图片。"
                              "只接受本机回环连接上来自桌面端页面的请求；经公网隧道转发的请求一律拒绝。",
               .error_codes = {{401, "LOCAL_IMAGE_PREVIEW_FORBIDDEN", "从桌面端页面打开预览。"},
                               {403, "LOCAL_IMAGE_PATH_FORBIDDEN", "只能预览用户主目录内的文件。"},
                               {404, "LOCAL_IMAGE_NOT_FOUND", "确认文件仍然存在。"},
                               {415, "LOCAL_IMAGE_TYPE_UNSUPPORTED", "只支持 svg、gif、png、bmp、jpg、jpeg、webp。"}},
               .raw = preview});
}

}  // namespace tw::sidecar_service
