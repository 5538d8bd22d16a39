/*
 * Builds the application context from the embedded page table and compares its constants with the
 * values the program is expected to carry, then tries the version and address parsers on good and
 * malformed text. The checks read the context through references, so it stays alive for the whole
 * test. A deliberate change to the configuration has to be repeated here.
 */
#include "app_config/app_context.hpp"

#include <gtest/gtest.h>

#include "app_config/asset_response.hpp"

namespace {

using namespace trelvanix::app_config;

TEST(AppContext, HoldsTheConstantConfiguration) {
  auto context = build_app_context(WebAssetTable(embedded_assets()));
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "Trelvanix");
  EXPECT_EQ(config.version, "2.0.0");
  EXPECT_EQ(config.identifier.size(), 24u);
  EXPECT_FALSE(config.global_bridge_object);
  EXPECT_FALSE(config.tray_icon);
  EXPECT_FALSE(config.security.content_security_policy.has_value());
  EXPECT_FALSE(config.security.isolation);
  EXPECT_TRUE(config.plugins.empty());
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.icons, std::vector<std::string>{"icons/icon.ico"});

  // Stops the test on a wrong count, because front() on an empty vector is undefined.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Trelvanix 2.0");
  EXPECT_TRUE(main.center);
  EXPECT_EQ(main.width, 1440);
  EXPECT_EQ(main.height, 900);
  EXPECT_EQ(main.min_width, 1040);
  EXPECT_EQ(main.min_height, 720);
  EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
  EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focus);
  EXPECT_FALSE(main.maximized || main.fullscreen || main.transparent || main.always_on_top);
  EXPECT_FALSE(main.content_protected);
  EXPECT_FALSE(main.incognito);

  EXPECT_EQ(context.package_data.name, "Trelvanix");
  EXPECT_EQ(context.package_data.package_name, "trelvanix");
  EXPECT_EQ(context.package_data.description, "Gravador de tela simples, prático e offline");
  const auto& version = context.package_data.version;
  EXPECT_EQ(std::tie(version.major, version.minor, version.patch), std::tuple(2u, 0u, 0u));
  EXPECT_TRUE(version.pre.empty() && version.build.empty());

  EXPECT_FALSE(context.app_icon.has_value());
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 256u);
  EXPECT_EQ(context.default_window_icon->height, 256u);
  // 256 x 256 pixels of 4 bytes each make 262144. The size is asserted because the loop below
  // indexes up to it.
  ASSERT_EQ(context.default_window_icon->rgba.size(), 262144u);
  // Refers to the program's constant pixels rather than a copy.
  EXPECT_EQ(context.default_window_icon->rgba.data(), default_window_icon_pixels().data());
  // Starts at byte 3 and steps by 4, so it visits the alpha byte of each pixel: the icon is fully
  // opaque. ASSERT stops at the first bad pixel instead of reporting thousands.
  for (size_t i = 3; i < 262144; i += 4) ASSERT_EQ(context.default_window_icon->rgba[i], 255);

  EXPECT_EQ(context.window_capability.allowed.size(), 104u);
  ASSERT_NE(context.assets, nullptr);
  EXPECT_EQ(context.assets->size(), embedded_assets().size());
}

TEST(AppContext, VersionsAndAddressesParse) {
  // The text between "-" and "+" is the pre-release part, the text after "+" the build part;
  // neither keeps its sign.
  auto v = parse_semantic_version("2.0.0-beta.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.7");
  // In order: no patch number, a leading zero, a letter for a number, nothing at all, an empty
  // pre-release part and an empty minor number.
  for (auto bad : {"2.0", "02.0.0", "2.0.x", "", "2.0.0-", "2..0"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
  EXPECT_TRUE(parse_url("http://localhost:1420"));
  // An address needs both a scheme with "://" and a host; a port alone does not stand in for the
  // host.
  EXPECT_FALSE(parse_url("localhost:1420"));
  EXPECT_FALSE(parse_url("http://:1420"));
}

}  // namespace
