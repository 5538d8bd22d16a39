/*
 * Builds the constant application context handed to the shell, and holds the two small parsers it
 * needs. parse_url and parse_semantic_version take text apart from the outside in and return an
 * error text on the first part they reject. build_app_context feeds them fixed strings through
 * or_fatal, which turns such an error into a fatal one, so a context that is returned has its URL
 * and version parsed. The page table passes through untouched into the context, which then owns
 * it.
 */
#include "app_config/app_context.hpp"

#include <charconv>

#include "platform/runtime/runtime.hpp"

namespace trelvanix::app_config {

namespace {

// Relies on fatal_error not returning: the dereference after it has no guard of its own, and
// reading an empty expected is undefined.
template <class T>
T or_fatal(std::expected<T, std::string> value) {
  if (!value) platform::runtime::fatal_error(std::move(value.error()));
  return std::move(*value);
}

std::expected<uint64_t, std::string> version_number(std::string_view text, std::string_view what) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  // A lone "0" is allowed, while "01" is refused.
  if (text.size() > 1 && text.front() == '0') {
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "1x". A number too large for 64 bits also lands
  // here through ec and gets the same message. Signs fail too, as from_chars takes none for an
  // unsigned type.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("unexpected character in " + std::string(what) + " version number");
  }
  return value;
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainLabel);
  w.create = true;
  w.url = "index.html";
  w.center = true;
  w.width = 1440;
  w.height = 900;
  w.min_width = 1040;
  w.min_height = 720;
  w.title = "Trelvanix 2.0";
  return w;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  Url url;
  url.text = std::string(text);
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected("relative URL without a base");
  url.scheme = std::string(text.substr(0, colon));
  for (char c : url.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::unexpected("invalid scheme");
    }
  }
  std::string_view rest = text.substr(colon + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos) {
    uint16_t port = 0;
    auto digits = authority.substr(port_colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // A colon with no digits after it and a port above 65535 are both errors, since from_chars
    // reports them in ec.
    if (ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected("invalid port number");
    url.port = port;
    authority = authority.substr(0, port_colon);
  }
  // Tested after the port is cut off, so an authority of ":1420" counts as an empty host.
  if (authority.empty()) return std::unexpected("empty host");
  url.host = std::string(authority);
  return url;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // Build metadata goes first because it may itself hold a '-': "1.2.3+a-b" has build "a-b" and no
  // pre-release. Both suffixes are gone before the dots are searched, so dots inside them do not
  // matter.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::unexpected("empty identifier segment in build metadata");
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::unexpected("empty identifier segment in pre-release identifier");
    text = text.substr(0, dash);
  }
  size_t d1 = text.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos)
    return std::unexpected("unexpected end of input while parsing version");
  auto major = version_number(text.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = version_number(text.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = version_number(text.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

AppContext build_app_context(WebAssetTable assets) {
  ApplicationConfig config;
  config.product_name = "Trelvanix";
  config.version = "2.0.0";
  config.identifier = "br.com.trelvanix.desktop";
  config.windows.push_back(main_window());
  config.dev_url = or_fatal(parse_url("http://localhost:1420"));
  config.frontend_dist = "../dist";
  config.icons = {"icons/icon.ico"};

  AppContext context;
  context.config = std::move(config);
  // Held on the heap as const, so the table's address stays the same when the context is moved.
  context.assets = std::make_unique<const WebAssetTable>(std::move(assets));
  context.package_data = PackageData{
      .name = "Trelvanix",
      .version = or_fatal(parse_semantic_version("2.0.0")),
      .authors = "Equipe Trelvanix",
      .description = "Gravador de tela simples, prático e offline",
      .package_name = "trelvanix",
  };
  context.window_capability = or_fatal(build_window_capability());
  // The size must agree with the pixel data: 256 x 256 at four bytes each is 262144 bytes.
  context.default_window_icon = WindowIcon{default_window_icon_pixels(), 256, 256};
  return context;
}

}  // namespace trelvanix::app_config
