/*
 * Packs small made-up pages with brotli, puts them in a table and checks which file, type, status
 * and headers answer a given address. Each test first adds its files, then calls table(), then
 * asks; the plain text kept at adding time is what the answer's body is compared with. A request
 * that matches no file falls back to the main page with status 200, and only when that page is
 * missing too does the answer become an error. The last test checks the path helpers on their own,
 * without a table.
 */
#include "app_config/asset_response.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compress.hpp"

namespace {

using namespace trelvanix::app_config;

// A small page table: files are their own names in a recognisable form.
class AssetAnswers : public ::testing::Test {
 protected:
  // Keeps the plain content under its path for later comparison. The path and the packed bytes go
  // to the same index of two vectors, which table() pairs up again; the path is moved last because
  // it is the map key before that.
  void add(std::string path, std::string content) {
    files_[path] = content;
    packed_.push_back(trelvanix::test::brotli(content));
    paths_.push_back(std::move(path));
  }
  // Leaves no entry in files_, since there is no content that such a file could be served with.
  void add_broken(std::string path) {
    packed_.push_back("\x1b\x03not a brotli stream");
    paths_.push_back(std::move(path));
  }
  // Clears the entries first, so that a second call gives a table of the current files instead of
  // adding them to the earlier ones.
  WebAssetTable table() {
    entries_.clear();
    for (size_t i = 0; i < paths_.size(); ++i) entries_.push_back({paths_[i], packed_[i]});
    return WebAssetTable(entries_);
  }
  void standard_pages() {
    add("/index.html", "<!doctype html>\n<html lang=\"pt-BR\"><title>main</title>");
    add("/overlay.html", "<!doctype html>\n<html lang=\"pt-BR\"><title>overlay</title>");
    add("/region-selector.html", "<!doctype html>\n<html><title>selector</title>");
    add("/assets/region-CFQwDZpY.js", "document.body.dataset.page='region';");
    add("/assets/pdf.worker.min-CHFwMXne.mjs", "self.onmessage=()=>{};");
    add("/assets/main-DcnuxasS.css", "html{margin:0}");
    // The length is given because the content holds zero bytes: without it the string would end
    // after "wOF2", 4 bytes instead of 12.
    add("/assets/montserrat-latin-wght-normal-l_AIctKy.woff2", std::string("wOF2\0\1\0\0font", 12));
    add("/docs/index.html", "<!doctype html><title>docs</title>");
    // The name holds the two UTF-8 bytes of an accented e, which a request writes as %C3%A9.
    add("/caf\xC3\xA9.html", "<!doctype html><title>cafe</title>");
    add("/icon.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  }

  std::map<std::string, std::string> files_;
  std::vector<std::string> paths_, packed_;
  std::vector<EmbeddedAsset> entries_;
};

// Copies by range, so zero bytes in a font are compared as well.
std::string body_of(const AssetResponse& r) {
  return std::string(r.body.begin(), r.body.end());
}

TEST_F(AssetAnswers, RequestsFindTheirFile) {
  standard_pages();
  auto pages = table();
  struct Case {
    std::string url, file, mime;
  };
  // A path may name a file exactly, without its ".html" ("/overlay") or by its folder ("/docs"
  // gives "/docs/index.html"). Query and fragment are cut off, escapes are decoded, and
  // backslashes count as slashes. The type belongs to the file that is served, so a missing script
  // answers as text/html.
  const Case cases[] = {
      {"trelvanix://localhost", "/index.html", "text/html"},
      {"trelvanix://localhost/", "/index.html", "text/html"},
      {"trelvanix://localhost/index.html?theme=dark#top", "/index.html", "text/html"},
      {"trelvanix://localhost/#/only-a-fragment", "/index.html", "text/html"},
      {"trelvanix://localhost/overlay", "/overlay.html", "text/html"},
      {"trelvanix://localhost/overlay.html/", "/overlay.html", "text/html"},
      {"trelvanix://localhost/overlay?deviceId=abc&mirrored=true", "/overlay.html", "text/html"},
      {"trelvanix://localhost/docs", "/docs/index.html", "text/html"},
      // "/assets/" loses its slash and its leading "/": "assets" is no file
      {"trelvanix://localhost/assets/", "/index.html", "text/html"},
      // a script that is not there gets the main page, as a page
      {"trelvanix://localhost/assets/missing-AbCdEfGh.js", "/index.html", "text/html"},
      {"trelvanix://localhost/assets%2Fregion-CFQwDZpY.js", "/assets/region-CFQwDZpY.js",
       "text/javascript"},
      {"trelvanix://localhost/assets%2fregion-CFQwDZpY.js", "/assets/region-CFQwDZpY.js",
       "text/javascript"},
      {"trelvanix://localhost/assets\\region-CFQwDZpY.js", "/assets/region-CFQwDZpY.js",
       "text/javascript"},
      {"trelvanix://localhost/./assets//region-CFQwDZpY.js", "/assets/region-CFQwDZpY.js",
       "text/javascript"},
      // ".." is not resolved, so it matches nothing
      {"trelvanix://localhost/assets/../overlay.html", "/index.html", "text/html"},
      {"trelvanix://localhost/..%2Foverlay.html", "/index.html", "text/html"},
      {"trelvanix://localhost/caf%C3%A9", "/caf\xC3\xA9.html", "text/html"},
      {"trelvanix://localhost/assets/pdf.worker.min-CHFwMXne.mjs",
       "/assets/pdf.worker.min-CHFwMXne.mjs", "text/javascript"},
      {"trelvanix://localhost/assets/main-DcnuxasS.css", "/assets/main-DcnuxasS.css", "text/css"},
      {"trelvanix://localhost/assets/montserrat-latin-wght-normal-l_AIctKy.woff2",
       "/assets/montserrat-latin-wght-normal-l_AIctKy.woff2", "application/font-woff"},
      {"trelvanix://localhost/icon.svg", "/icon.svg", "image/svg+xml"},
      // another origin counts as the empty path
      {"https://example.com/overlay.html", "/index.html", "text/html"},
      {"trelvanix://localhostevil/overlay.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = answer_asset_request(pages, c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.mime, c.mime) << c.url;
    // Looking up a name that was never added would insert an empty string, so the file column must
    // match a path from standard_pages() exactly.
    EXPECT_EQ(body_of(r), files_[c.file]) << c.url;
  }
}

TEST_F(AssetAnswers, OnlyTheTwoHeadersAreSent) {
  standard_pages();
  auto pages = table();
  auto r = answer_asset_request(pages, "trelvanix://localhost/assets/region-CFQwDZpY.js",
                                "trelvanix://localhost");
  // Compares the whole list, so an extra header or another order fails too. The origin passed as
  // third argument comes back as the allowed origin.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/javascript"},
                           {"Access-Control-Allow-Origin", "trelvanix://localhost"}}));
}

TEST_F(AssetAnswers, WithoutAMainPageTheAnswerIs500) {
  add("/overlay.html", "<!doctype html>");
  auto pages = table();
  struct Case {
    std::string url, text;
  };
  // The message names the decoded path without its leading slash or query: "/a%20b" becomes "a b".
  // An empty path is reported as index.html.
  for (const auto& c : std::vector<Case>{
           {"trelvanix://localhost/", "asset not found: index.html"},
           {"trelvanix://localhost/assets/missing.js?x=1", "asset not found: assets/missing.js"},
           {"trelvanix://localhost/a%20b", "asset not found: a b"},
       }) {
    auto r = answer_asset_request(pages, c.url);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.mime, "text/plain");
    EXPECT_EQ(body_of(r), c.text);
    // Error answers carry two headers as well.
    EXPECT_EQ(r.headers.size(), 2u);
  }
  // A file that is present is still served.
  EXPECT_EQ(answer_asset_request(pages, "trelvanix://localhost/overlay").status, 200);
}

TEST_F(AssetAnswers, AStreamThatDoesNotUnpackCountsAsMissing) {
  // "/overlay" would match this file first; as it does not unpack, the search goes on to
  // "/overlay/index.html".
  add_broken("/overlay.html");
  add("/overlay/index.html", "<!doctype html><title>nested</title>");
  add("/index.html", "<!doctype html><title>main</title>");
  auto pages = table();
  EXPECT_EQ(body_of(answer_asset_request(pages, "trelvanix://localhost/overlay")),
            files_["/overlay/index.html"]);
  EXPECT_FALSE(pages.get("/overlay.html").has_value());
  // Three files were added, but the list leaves out the broken one.
  EXPECT_EQ(pages.list().size(), 2u);

  // Starts a new set of files whose main page is broken, so no fallback is left. The first table
  // is not used after this point.
  paths_.clear();
  packed_.clear();
  add_broken("/index.html");
  auto broken = table();
  auto r = answer_asset_request(broken, "trelvanix://localhost/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r), "asset not found: index.html");
}

// A key gets single forward slashes and loses its "." parts, while ".." stays as an ordinary name.
// An empty request means the main page, but "//" shrinks to "/" and does not.
TEST(AssetPaths, KeysFollowTheSeparatorRules) {
  struct Case {
    std::string request, key;
  };
  for (const auto& c : std::vector<Case>{{"", "/index.html"},
                                         {"/overlay", "/overlay"},
                                         {"/a/./b//c", "/a/b/c"},
                                         {"/a\\b", "/a/b"},
                                         {"/a/../b", "/a/../b"},
                                         {"//", "/"}}) {
    EXPECT_EQ(asset_key(c.request), c.key) << c.request;
  }
  // An escape without two hex digits stays as it was written.
  EXPECT_EQ(asset_request_path("trelvanix://localhost/a%ZZb%"), "/a%ZZb%");
  // The byte FF is not valid UTF-8, so it becomes the replacement character U+FFFD, three bytes
  // long.
  EXPECT_EQ(asset_request_path("trelvanix://localhost/%FF"), "/\xEF\xBF\xBD");
}

}  // namespace
