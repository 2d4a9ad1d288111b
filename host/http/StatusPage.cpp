/*
 * Serves one HTML page under a security policy that names its inline scripts and styles by hash.
 * The policy is worked out once, at construction, from the same string that is served, so its
 * hashes match the bytes sent; Serve only copies both into the answer. A changed page needs a new
 * StatusPage.
 */
#include "http/StatusPage.h"

#include "base/Sha256.h"
#include "http/StatusPageHtml.h"

namespace kelvaro::host {
namespace {

// The SHA-256 of text in base64, as a policy names an inline script.
std::string HashSource(std::string_view text) {
  Sha256 hash;
  hash.Update(text);
  const std::string hex = hash.HexDigest();
  std::string bytes;
  // The base64 is made from the 32 raw bytes of the digest, so each pair of hex digits is turned
  // back into one byte, "ff" into 255.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make four digits of 6 bits. 32 bytes are ten full groups and two bytes over, so
  // out has 44 characters and ends in one '='.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += left > 1 ? kDigits[(n >> 6) & 63] : '=';
    out += left > 2 ? kDigits[n & 63] : '=';
  }
  return "'sha256-" + out + "'";
}

// The hashes of every inline element of a tag ("<script>" ... "</script>"),
// each written exactly so: the page's own, with no attributes.
std::string HashesOf(std::string_view html, std::string_view open, std::string_view close) {
  std::string hashes;
  for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    const std::size_t from = at + open.size();
    const std::size_t to = html.find(close, from);
    // An element left open adds no hash and ends the search.
    if (to == std::string_view::npos) break;
    hashes += " " + HashSource(html.substr(from, to - from));
    at = to + close.size();
  }
  return hashes.empty() ? " 'none'" : hashes;
}

}  // namespace

std::string PageSecurityPolicy(std::string_view html) {
  return "default-src 'self'; script-src" + HashesOf(html, "<script>", "</script>") + "; style-src" +
         HashesOf(html, "<style>", "</style>") +
         "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

StatusPage::StatusPage() : StatusPage(std::string(kStatusPageHtml, kStatusPageHtmlSize)) {}

// policy_ is computed from html_, as html has been moved from by then; html_ must stay declared
// before policy_, since members are initialised in that order.
StatusPage::StatusPage(std::string html) : html_(std::move(html)), policy_(PageSecurityPolicy(html_)) {}

std::optional<HttpAnswer> StatusPage::Serve(const HttpRequest& request) {
  if (request.path != "/" && request.path != "/index.html") return std::nullopt;
  if (request.method != "GET" && request.method != "HEAD") return WrongMethod("GET, HEAD");
  HttpAnswer answer;
  answer.contentType = "text/html; charset=utf-8";
  answer.body = html_;
  answer.headers.emplace_back("Content-Security-Policy", policy_);
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Referrer-Policy", "no-referrer");
  answer.headers.emplace_back("X-Frame-Options", "DENY");
  return answer;
}

}  // namespace kelvaro::host
