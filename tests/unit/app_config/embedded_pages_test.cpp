// The page table the build embedded: every file unpacks and is served with the
// right type, and the entry pages have the form the windows rely on.
#include <gtest/gtest.h>

#include <regex>

#include "app_config/asset_response.hpp"

namespace {

using namespace trelvanix::app_config;

// Built on the first call and shared by the tests below.
const WebAssetTable& pages() {
  static const WebAssetTable table(embedded_assets());
  return table;
}

// A missing file and one that does not unpack both give an empty string, so callers have to check
// for that or look for text that must be there.
std::string page(const std::string& path) {
  auto bytes = pages().get(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(EmbeddedPages, EveryFileUnpacksAndIsServedWithItsType) {
  auto files = pages().list();
  // The list leaves out files that do not unpack, so equal counts prove that each one did.
  ASSERT_EQ(files.size(), embedded_assets().size());
  size_t scripts = 0;
  for (const auto& [path, bytes] : files) {
    // Paths start with "/", so they can follow the origin directly.
    auto answer = answer_asset_request(pages(), std::string(kAppOrigin) + path);
    EXPECT_EQ(answer.status, 200) << path;
    // Status 200 alone proves little, because an unknown path gets the main page with 200 too;
    // equal bytes show that the right file came back.
    EXPECT_EQ(answer.body, bytes) << path;
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
      EXPECT_EQ(answer.mime, "text/javascript") << path;
      ++scripts;
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(answer.mime, "text/css") << path;
    } else if (path.ends_with(".html")) {
      EXPECT_EQ(answer.mime, "text/html") << path;
    } else if (path.ends_with(".woff2")) {
      EXPECT_EQ(answer.mime, "application/font-woff") << path;
    }
  }
  // Keeps the script check from passing merely because the table holds no scripts.
  EXPECT_GT(scripts, 0u);
}

// Names a page refers to must be in the table, hashed by the build.
void expect_asset(const std::string& path) {
  // The whole path must match: a lowercase name, a hyphen, exactly eight hash characters and the
  // ending, as in "/assets/main-DcnuxasS.css". The hash itself may contain hyphens.
  EXPECT_TRUE(
      std::regex_match(path, std::regex(R"re(/assets/[a-z.]+-[A-Za-z0-9_-]{8}\.(js|css))re")))
      << path;
  EXPECT_TRUE(pages().get(path).has_value()) << path;
}

TEST(EmbeddedPages, EntryPagesShareOneForm) {
  struct Entry {
    std::string path, title, theme, script, style, root;
    std::vector<std::string> preloads;
  };
  // An empty theme means the page must have no theme colour. The script and style columns hold the
  // part of the file name before the hash; two pages share the "window" style.
  const Entry entries[] = {
      {"/index.html",
       "Trelvanix 2.0",
       "#071725",
       "main",
       "main",
       "<div id=\"app\"></div>",
       {"event"}},
      {"/overlay.html",
       "Webcam Trelvanix",
       "",
       "overlay",
       "window",
       "<div id=\"overlay-app\"></div>",
       {"event", "window"}},
      {"/region-selector.html",
       "Selecionar área - Trelvanix",
       "",
       "region",
       "window",
       "<div id=\"selector-root\"></div>",
       {"event", "window"}},
  };
  // Group 1 is the full path for the table lookup, group 2 the name without its hash for the
  // comparison with the preloads column.
  const std::regex preload(
      R"re(<link rel="modulepreload" crossorigin href="(/assets/([a-z]+)-[^"]+\.js)">)re");
  for (const auto& e : entries) {
    std::string html = page(e.path);
    ASSERT_FALSE(html.empty()) << e.path;
    EXPECT_NE(html.find("<html lang=\"pt-BR\">"), std::string::npos) << e.path;
    EXPECT_NE(html.find("<meta charset=\"UTF-8\""), std::string::npos) << e.path;
    EXPECT_NE(html.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
    EXPECT_NE(html.find("<title>" + e.title + "</title>"), std::string::npos) << e.path;
    // Compares two booleans, so it fails both when an expected colour is missing and when an
    // unexpected one appears.
    EXPECT_EQ(html.find("theme-color") != std::string::npos, !e.theme.empty()) << e.path;
    if (!e.theme.empty()) {
      EXPECT_NE(html.find("content=\"" + e.theme + "\""), std::string::npos);
    }
    EXPECT_NE(html.find(e.root), std::string::npos) << e.path;
    // Matches only a script tag without attributes; the module script has some and is checked
    // below.
    EXPECT_EQ(html.find("<script>"), std::string::npos) << "no inline script in " << e.path;
    EXPECT_EQ(html.find("<style"), std::string::npos) << "no inline style in " << e.path;

    std::smatch m;
    // The entry's name is placed inside the pattern, so "main" looks for "/assets/main-" and so
    // on. It has to be an ASSERT, as m[1] holds no path without a match.
    ASSERT_TRUE(
        std::regex_search(html, m,
                          std::regex(R"re(<script type="module" crossorigin src="(/assets/)re" +
                                     e.script + R"re(-[^"]+\.js)"></script>)re")))
        << e.path;
    expect_asset(m[1].str());
    ASSERT_TRUE(
        std::regex_search(html, m,
                          std::regex(R"re(<link rel="stylesheet" crossorigin href="(/assets/)re" +
                                     e.style + R"re(-[^"]+\.css)">)re")))
        << e.path;
    expect_asset(m[1].str());
    std::vector<std::string> preloads;
    for (std::sregex_iterator it(html.begin(), html.end(), preload), end; it != end; ++it) {
      preloads.push_back((*it)[2].str());
      expect_asset((*it)[1].str());
    }
    // Order and repeats count: {"window", "event"} would fail.
    EXPECT_EQ(preloads, e.preloads) << e.path;
  }

  // The outline page is checked apart because it has no script at all. If it were missing, page()
  // would give an empty string and the first search would fail.
  std::string outline = page("/region-outline.html");
  EXPECT_NE(outline.find("<title>Área selecionada</title>"), std::string::npos);
  EXPECT_NE(outline.find("<div class=\"region-outline\"></div>"), std::string::npos);
  EXPECT_NE(outline.find("rel=\"stylesheet\" crossorigin href=\"/assets/outline-"),
            std::string::npos);
  // Without the closing bracket this finds script tags with attributes too.
  EXPECT_EQ(outline.find("<script"), std::string::npos);
  EXPECT_EQ(outline.find("modulepreload"), std::string::npos);
}

}  // namespace
