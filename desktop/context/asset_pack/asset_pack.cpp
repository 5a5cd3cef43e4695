/*
 * Turns a folder of build output into generated C++ source that holds the packed files
 * brotli-compressed, along with the hashes of the inline scripts in the HTML pages. pack_folder
 * fills a Pack, which the budget check, the table writer, the dependency list and the mirror then
 * read without changing it. Files are sorted by key, so equal input gives equal text and
 * write_if_changed can leave the output alone. The mirror reads the source files again, so they
 * must still be in place after packing.
 */
#include "desktop/context/asset_pack/asset_pack.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace tw::context::asset_pack {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// If `end` is still npos afterwards, the input ran out before the tag closed, and inline_scripts
// stops there.
struct OpenTag {
  std::size_t end = std::string_view::npos;  // just past '>'
  bool has_src = false;
};

// Reads the attributes of a start tag from just after its name, quotes respected.
OpenTag read_start_tag(std::string_view html, std::size_t pos) {
  OpenTag tag;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    // Only white space or slashes were left, so the tag never closes.
    if (pos >= html.size()) break;
    if (html[pos] == '>') {
      tag.end = pos + 1;
      return tag;
    }
    // Each round consumes at least one character, either of the name or the '=' when the name is
    // empty, so the loop ends on malformed input too.
    const std::size_t name_start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/')
      ++pos;
    // The whole name has to match: "data-src" does not count, while "SRC" and a bare "src" without
    // a value do.
    if (text::ascii_lower(html.substr(name_start, pos - name_start)) == "src") tag.has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        // A quoted value is jumped over as a whole. In <script title='>'> the first '>' lies
        // between the quotes and must not end the tag. A quote that never closes uses up the rest
        // of the input.
        const std::size_t close = html.find(html[pos], pos + 1);
        pos = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return tag;
}

bool is_metadata_file(const std::string& name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini" || name.starts_with("._");
}

// Goes by the key's ending in any letter case, so "/PAGE.HTM" is searched for scripts just as
// "/index.html" is.
bool is_html(std::string_view key) {
  const std::string k = text::ascii_lower(key);
  return k.ends_with(".html") || k.ends_with(".htm");
}

// Holds the file in memory both plain and compressed while it works. The type is judged by the
// source's own name and bytes, not by the key it is stored under.
Result<PackedFile> pack_file(std::string key, const fs::path& source, bool budgeted) {
  auto bytes = files::read_all(source);
  if (!bytes) return fail("cannot read " + source.string() + ": " + bytes.error().text);
  auto compressed = brotli_compress(*bytes);
  if (!compressed) return fail(compressed.error());
  PackedFile f;
  f.mime_type = mime_type_for(source.filename().string(), *bytes);
  f.key = std::move(key);
  f.brotli = std::move(*compressed);
  f.size = bytes->size();
  f.budgeted = budgeted;
  f.source = source;
  return f;
}

// A C++ string literal holding `bytes` exactly, split over lines of adjacent literals. Octal
// escapes always take three digits, so no following character can extend one; '?' is escaped so
// that no sequence reads as a trigraph.
void append_literal(std::string& out, std::string_view bytes) {
  constexpr std::size_t kLine = 96;
  std::size_t column = 0;
  out += '"';
  for (const char ch : bytes) {
    // Unsigned, because a negative char would shift into wrong octal digits. For 0x89, which is
    // 137, the digits are 137 >> 6 = 2, (137 >> 3) & 7 = 1 and 137 & 7 = 1, written \211.
    const auto c = static_cast<unsigned char>(ch);
    // Checked before a byte is added, so a line can reach 99 columns when an escape of four
    // characters starts at column 95.
    if (column >= kLine) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      ++column;
    } else {
      const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
      // The array has no closing NUL, so its size must be passed along.
      out.append(digits, sizeof digits);
      column += 4;
    }
  }
  out += '"';
}

std::string literal(std::string_view bytes) {
  std::string out;
  append_literal(out, bytes);
  return out;
}

std::string escape_dependency(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

std::string mime_type_for(std::string_view file_name, std::string_view bytes) {
  using namespace std::string_view_literals;
  // Each extension has its only dot at the front, so no more than one row can match and their
  // order does not matter: "a.js.map" ends in ".map" and not in ".js".
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".map", "application/json"},    {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".webp", "image/webp"},         {".avif", "image/avif"},
      {".svg", "image/svg+xml"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},          {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},            {".otf", "font/otf"},
      {".wasm", "application/wasm"},   {".txt", "text/plain"},
      {".zip", "application/zip"},     {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},          {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},           {".webm", "video/webm"},
  };
  const std::string name = text::ascii_lower(file_name);
  for (const auto& [extension, type] : kByExtension)
    if (name.ends_with(extension)) return std::string(type);

  // The sv suffix keeps NUL bytes. Without it "\0asm" would become an empty view, and any file
  // that reached that row would match it.
  static constexpr std::pair<std::string_view, std::string_view> kByMagic[] = {
      {"\x89PNG\r\n\x1a\n"sv, "image/png"}, {"\xff\xd8\xff"sv, "image/jpeg"}, {"GIF8"sv, "image/gif"},
      {"PK\x03\x04"sv, "application/zip"},  {"wOF2"sv, "font/woff2"},         {"\0asm"sv, "application/wasm"},
  };
  for (const auto& [magic, type] : kByMagic)
    if (bytes.starts_with(magic)) return std::string(type);
  // Markup is looked for in the first 256 bytes only, lower-cased so that "<!DOCTYPE" matches too.
  // An XML declaration is not enough for an SVG: "<svg" must also occur within this head.
  const std::string head = text::ascii_lower(text::trim(bytes.substr(0, 256)));
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  if (head.starts_with("<svg") || (head.starts_with("<?xml") && head.find("<svg") != std::string::npos))
    return "image/svg+xml";
  // A NUL is valid UTF-8, so it has to be ruled out separately; the bytes "\0\1" end up as
  // application/octet-stream.
  if (text::is_valid_utf8(bytes) && bytes.find('\0') == std::string_view::npos) return "text/plain";
  return "application/octet-stream";
}

// Moves `pos` over comments and script elements in turn. The texts are returned byte for byte in
// page order, since trimming or folding them would change their hashes.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  // Tags are found in a case-folded copy; ASCII folding keeps every position.
  const std::string folded = text::ascii_lower(html);
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t comment = html.find("<!--", pos);
    const std::size_t open = folded.find("<script", pos);
    if (open == std::string_view::npos) break;
    // A comment that opens first hides any script inside it, and one that never closes hides the
    // rest of the page.
    if (comment != std::string_view::npos && comment < open) {
      const std::size_t end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    // 7 is the length of "<script".
    const std::size_t after_name = open + 7;
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
        html[after_name] != '/') {
      pos = after_name;  // "<scripts", "<script-x": another element
      continue;
    }
    const OpenTag tag = read_start_tag(html, after_name);
    if (tag.end == std::string_view::npos) break;
    const std::size_t close = folded.find("</script", tag.end);
    // An element without an end tag runs to the end of the page.
    const std::size_t text_end = close == std::string_view::npos ? html.size() : close;
    // An empty element still gives an empty string, so the results match the inline elements one
    // for one.
    if (!tag.has_src) out.emplace_back(html.substr(tag.end, text_end - tag.end));
    // Going on from the end tag keeps a "<!--" or "<script" within the script's text from being
    // taken for markup.
    pos = text_end;
  }
  return out;
}

// Encodes the 32 raw bytes of the digest, not their hex form, which makes 44 characters including
// the padding.
std::string script_hash(std::string_view script) {
  const auto digest = crypto::sha256(script);
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> brotli_compress(std::string_view bytes) {
  // An upper bound for the stream, so one call to the encoder is enough. It is 0 when the bound
  // does not fit in a size_t.
  std::size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
  if (capacity == 0) return fail("a file of " + std::to_string(bytes.size()) + " bytes is too large to compress");
  std::string out(capacity, '\0');
  // `capacity` goes in as the room available and comes out as the number of bytes written, which
  // the resize below relies on.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &capacity,
                             reinterpret_cast<uint8_t*>(out.data())))
    return fail("brotli could not compress " + std::to_string(bytes.size()) + " bytes");
  out.resize(capacity);
  return out;
}

Result<Pack> pack_folder(const fs::path& root, const std::optional<fs::path>& extension_archive) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("the folder to embed does not exist: " + root.string());
  Pack pack;
  pack.inputs.push_back(root);
  std::vector<std::pair<std::string, fs::path>> found;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
    const fs::directory_entry& entry = *it;
    // symlink_status does not follow links, so a link is neither a folder nor a regular file here
    // and stays out of the pack, wherever it points.
    const auto status = entry.symlink_status(ec);
    if (ec) return fail("cannot read " + entry.path().string() + ": " + ec.message());
    if (fs::is_directory(status)) {
      pack.inputs.push_back(entry.path());
      continue;
    }
    if (!fs::is_regular_file(status) || is_metadata_file(entry.path().filename().string())) continue;
    // The file assets/a.js below the root gets the key "/assets/a.js", with forward slashes on any
    // platform.
    found.emplace_back("/" + entry.path().lexically_relative(root).generic_string(), entry.path());
  }
  if (extension_archive) {
    // The folder's own copy goes first, so that the key stays unique.
    std::erase_if(found, [](const auto& f) { return f.first == kExtensionArchiveKey; });
    found.emplace_back(std::string(kExtensionArchiveKey), *extension_archive);
  }
  // Folders are listed in no particular order; sorting by key is what makes the generated source
  // repeatable.
  std::sort(found.begin(), found.end());

  std::set<std::string> seen_hashes;
  for (auto& [key, source] : found) {
    // A file of this key found in the folder counts like any other when no archive path was given.
    const bool budgeted = !(extension_archive && key == kExtensionArchiveKey);
    auto file = pack_file(key, source, budgeted);
    if (!file) return fail(file.error());
    pack.inputs.push_back(source);
    if (is_html(key)) {
      auto html = files::read_all(source);
      if (!html) return fail("cannot read " + source.string() + ": " + html.error().text);
      PageScripts page{key, {}};
      for (const auto& script : inline_scripts(*html)) {
        std::string hash = script_hash(script);
        // Two equal scripts on one page give two entries in the page's list but one in
        // `all_hashes`. The insert must come before the move below, which empties `hash`.
        if (seen_hashes.insert(hash).second) pack.all_hashes.push_back(hash);
        page.hashes.push_back(std::move(hash));
      }
      pack.pages.push_back(std::move(page));
    }
    pack.files.push_back(std::move(*file));
  }
  return pack;
}

std::size_t budgeted_bytes(const Pack& pack) {
  std::size_t total = 0;
  for (const auto& f : pack.files)
    if (f.budgeted) total += f.brotli.size();
  return total;
}

Status check_budget(const Pack& pack, std::size_t budget) {
  const std::size_t total = budgeted_bytes(pack);
  if (total <= budget) return {};
  return fail("the embedded interface assets take " + std::to_string(total) +
              " compressed bytes, over the budget of " + std::to_string(budget) +
              " bytes (the extension archive not counted)");
}

// Writes the hash arrays first, then the files, then the pages and last the accessor function,
// because each array must be defined before something names it.
std::string table_source(const Pack& pack, std::string_view origin) {
  std::string out;
  out += "// Generated at build time from ";
  out += origin;
  out += "; rebuilt whenever that folder changes.\n";
  out += "#include \"desktop/context/embedded_assets.hpp\"\n\n";
  // Compressed files easily make literals longer than the length a compiler has to support, which
  // this warning would report.
  out += "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n";
  out += "namespace tw::context {\n\nnamespace {\n\n";
  // Appends the array to `out` at once and returns the expression that refers to it. An empty list
  // gives "{}" and no array, as C++ has no arrays of length zero.
  auto hash_list = [&](const std::string& name, const std::vector<std::string>& hashes) {
    if (hashes.empty()) return std::string("{}");
    out += "constexpr std::string_view " + name + "[] = {";
    for (const auto& h : hashes) out += literal(h) + ", ";
    out += "};\n";
    return "std::span<const std::string_view>(" + name + ")";
  };
  // Has to happen before kPages is written, since its rows name these arrays.
  std::vector<std::string> page_lists;
  for (std::size_t i = 0; i < pack.pages.size(); ++i)
    page_lists.push_back(hash_list("kPageHashes" + std::to_string(i), pack.pages[i].hashes));
  const std::string all = hash_list("kAllHashes", pack.all_hashes);

  std::string files = "{}";
  if (!pack.files.empty()) {
    out += "constexpr EmbeddedFile kFiles[] = {\n";
    for (const auto& f : pack.files) {
      out += "  {" + literal(f.key) + ", " + literal(f.mime_type) + ",\n    std::string_view(";
      append_literal(out, f.brotli);
      // The compressed length is spelled out because the bytes may contain NULs, where a view made
      // from the bare literal would stop. The second number is the size before compression.
      out += ",\n    " + std::to_string(f.brotli.size()) + "), " + std::to_string(f.size) + "},\n";
    }
    out += "};\n";
    files = "std::span<const EmbeddedFile>(kFiles)";
  }
  std::string pages = "{}";
  if (!pack.pages.empty()) {
    out += "constexpr EmbeddedPage kPages[] = {\n";
    for (std::size_t i = 0; i < pack.pages.size(); ++i)
      out += "  {" + literal(pack.pages[i].key) + ", " + page_lists[i] + "},\n";
    out += "};\n";
    pages = "std::span<const EmbeddedPage>(kPages)";
  }
  out += "\n}  // namespace\n\nconst EmbeddedAssetTable& embedded_asset_table() {\n";
  out += "  static constexpr EmbeddedAssetTable table{" + files + ", " + pages + ", " + all + "};\n";
  out += "  return table;\n}\n\n}  // namespace tw::context\n";
  return out;
}

std::string dependency_file(std::string_view target, const Pack& pack) {
  std::string out = escape_dependency(std::string(target)) + ":";
  for (const auto& p : pack.inputs) out += " \\\n  " + escape_dependency(p.string());
  out += "\n";
  return out;
}

// Compares whole contents. A file that cannot be read counts as different and is written anew.
Status write_if_changed(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    if (auto current = files::read_all(path); current && *current == content) return {};
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  if (auto r = files::write_atomic(path, content); !r) return fail("cannot write " + path.string() + ": " + r.error().text);
  return {};
}

// Whatever else lies below `destination` is deleted, so it must be a folder kept for this purpose
// alone. Wanted files are written before the leftovers go.
Status mirror_into(const Pack& pack, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail("cannot create " + destination.string() + ": " + ec.message());
  std::set<fs::path> wanted;
  for (const auto& f : pack.files) {
    // Without its leading slash, because joining an absolute path would replace `destination`
    // altogether.
    const fs::path target = destination / fs::path(f.key.substr(1));
    wanted.insert(target);
    // The pack keeps only the compressed bytes, so the plain ones are read from the source again.
    auto bytes = files::read_all(f.source);
    if (!bytes) return fail("cannot read " + f.source.string() + ": " + bytes.error().text);
    if (auto r = write_if_changed(target, *bytes); !r) return r;
  }
  // Files of an earlier build, deepest first so that emptied folders can go too.
  std::vector<fs::path> present;
  for (auto it = fs::recursive_directory_iterator(destination, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    present.push_back(it->path());
  if (ec) return fail("cannot list " + destination.string() + ": " + ec.message());
  // A folder sorts before its contents, so the reverse order reaches "old/a.js" before "old".
  std::sort(present.rbegin(), present.rend());
  for (const auto& p : present) {
    if (wanted.contains(p)) continue;
    // Folders are never in `wanted`; one that holds a wanted file is not empty and therefore
    // stays. A link to a folder is not taken for a folder, so only the link is removed.
    if (fs::is_directory(fs::symlink_status(p, ec))) {
      if (fs::is_empty(p, ec)) fs::remove(p, ec);
    } else {
      fs::remove(p, ec);
    }
    if (ec) return fail("cannot remove " + p.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace tw::context::asset_pack
