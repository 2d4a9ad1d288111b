// The status page at /: one HTML file with its style and script, built
// into the program.  The page itself needs no token (it holds no facts);
// it asks for the token once and sends it with every call to the API.
// It is served under a Content-Security-Policy that allows nothing but
// this host and the page's own script and style, named by their hashes:
// nothing from another host, no script injected into it.
#pragma once

#include <string>
#include <string_view>

#include "http/HttpEndpoints.h"

namespace kelvaro::host {

// The policy for a page: 'self' for all, and for its inline <script> and
// <style> their SHA-256 alone.
std::string PageSecurityPolicy(std::string_view html);

class StatusPage : public HttpEndpoints {
 public:
  StatusPage();  // the built-in page
  explicit StatusPage(std::string html);

  std::optional<HttpAnswer> Serve(const HttpRequest& request) override;
  std::vector<std::string> Paths() const override { return {"GET /"}; }

 private:
  std::string html_;
  std::string policy_;
};

}  // namespace kelvaro::host
