/*
 * Runs mime_type_for over a table in which a row pairs some bytes and a path with the type they
 * must give. A recognised signature usually wins over the name, as with PNG bytes under
 * picture.js, while svg goes by its extension. Unrecognised content takes the type of its
 * extension, and a name with no extension or an unlisted one ends as text/html. A small helper
 * turns the text of a row into the byte range the function takes.
 */
#include "app_config/mime_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using trelvanix::app_config::mime_type_for;

// The length travels with the pointer, so zero bytes inside the content reach the function as data
// instead of ending it.
std::string type(std::string_view content, std::string_view path) {
  return mime_type_for({reinterpret_cast<const uint8_t*>(content.data()), content.size()}, path);
}

TEST(MimeType, ContentDecidesWhereItIsRecognisedElseTheExtension) {
  struct Case {
    std::string_view content, path, expected;
  };
  using namespace std::string_view_literals;
  // Rows with zero bytes need the sv suffix: a string_view made from a plain literal stops at the
  // first zero, which would cut the wOF2 rows to 4 bytes and the icon row to none.
  const Case cases[] = {
      // fonts by content, whatever the name
      {"wOF2\0\1\0\0rest"sv, "assets/font-AbCd1234.woff2", "application/font-woff"},
      {"wOFF\0\1\0\0rest"sv, "assets/font.woff", "application/font-woff"},
      {"wOF2\0\1\0\0rest"sv, "assets/font.js", "application/font-woff"},
      // scripts have no signature: their extension gives the script type
      {"import{a as e}from\"./event-Dxy674Jv.js\";", "assets/main-CzJgkOkt.js", "text/javascript"},
      {"var e=1;export{e as default};", "assets/pdf.worker.min-CHFwMXne.mjs", "text/javascript"},
      {"(function(){})();", "assets/x.js", "text/javascript"},
      {"html,body{margin:0}", "assets/main-DcnuxasS.css", "text/css"},
      {"a{}", "x.less", "text/css"},
      {"a{}", "x.sass", "text/css"},
      {"a{}", "x.styl", "text/css"},
      // pages by content; a missing script path answered with the page is HTML
      {"<!doctype html>\n<html lang=\"pt-BR\">", "index.html", "text/html"},
      {"<!DOCTYPE html><html>", "assets/missing.js", "text/html"},
      {"  \n<html lang=\"pt-BR\">", "overlay", "text/html"},
      // svg always by extension, even with an XML start
      {"<?xml version=\"1.0\"?><svg/>", "icon.svg", "image/svg+xml"},
      {"<?xml version=\"1.0\"?><a/>", "data.xml", "text/xml"},
      {"\x89PNG\r\n\x1A\n...."sv, "picture.js", "image/png"},
      {"%PDF-1.7", "doc.bin", "application/pdf"},
      {"#!/bin/sh\necho", "run.txt", "text/x-shellscript"},
      {"\0\0\1\0\1\0"sv, "favicon.ico", "image/vnd.microsoft.icon"},
      // the extension table for unrecognised content
      {"a,b", "table.csv", "text/csv"},
      {"x", "favicon.ico", "image/vnd.microsoft.icon"},
      {"{}", "data.json", "application/json"},
      {"{}", "data.jsonld", "application/ld+json"},
      {"x", "clip.mp4", "video/mp4"},
      {"x", "blob.bin", "application/octet-stream"},
      {"x", "letter.rtf", "application/rtf"},
      {"plain words", "notes.txt", "text/plain"},
      {"plain words", "README", "text/html"},
      {"plain words", "archive.tar.zst", "text/html"},
      {"", "empty.js", "text/javascript"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the path is printed to help find the
  // row.
  for (const auto& c : cases) EXPECT_EQ(type(c.content, c.path), c.expected) << c.path;
}

}  // namespace
