/*
 * Downloads the update manifest with libcurl and decodes it, following redirects by hand.
 * FetchManifest wraps FetchFrom, which runs CheckAddress and then GetOnce for each hop until a
 * response is no redirect or the limit is reached; only status 200 with a non-blank latest version
 * succeeds. The libcurl callbacks report through the Exchange they get as user pointer, which lets
 * GetOnce tell an oversized body from other failures. Addresses are put into messages with the
 * password masked, and FetchManifest goes over the final error text once more.
 */
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "update/internal.h"

namespace kelpotter::update::internal {
namespace {

// Without a deadline of the caller's the exchange still ends: a command
// must never wait long on an update check.
constexpr long kFallbackTimeoutMs = 10'000;
// Caps the connection phase even when the caller's deadline is further off; a shorter overall
// timeout lowers it.
constexpr long kMaxConnectMs = 5'000;

// Both CheckAddress and FetchFrom call this, possibly from several threads, so the once flag keeps
// the global setup to a single run.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Owns a string handed out by curl_url_get, which must be released with curl_free. A null p is
// fine, so a failed get needs no special handling.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// Takes a host name without port. "127.1" is refused because it has two parts rather than four,
// and so is a name such as "127.example", whose second piece is not numeric.
bool LoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted IPv4 address.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view rest = h; !rest.empty();) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    // The length limit and the digit test come before std::stoi, so it can neither throw nor
    // overflow.
    if (piece.empty() || piece.size() > 3 ||
        piece.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(piece)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // A trailing dot leaves nothing after the last piece and is refused here; otherwise the loop
    // would end with a count of four.
    if (rest.empty()) return false;
  }
  return parts == 4;
}

const char* ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// State of one request, shared between GetOnce and the callbacks. It must outlive the transfer,
// and ctx must be set before it starts because OnProgress dereferences it.
struct Exchange {
  const Context* ctx = nullptr;
  std::string body;
  bool too_large = false;
  std::string status_line;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Checked before appending, so body never grows past the limit: 1048576 bytes pass, one more
  // does not. Returning 0 for a non-empty chunk makes libcurl abort with a general write error,
  // and too_large records the real cause.
  if (x->body.size() + len > kMaxManifestBytes) {
    x->too_large = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // One transfer can bring several status lines, for example an interim 100 response before the
  // final one. Each overwrites the last, so the final one remains.
  if (line.starts_with("HTTP/")) x->status_line = std::string(base::TrimSpace(line));
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes libcurl abort the transfer, which is how a cancelled context stops a
  // request in progress.
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

// The password of the address's user information, as written; empty when
// there is none.
std::string_view AddressPassword(std::string_view address, size_t* at_start = nullptr,
                                 size_t* at_end = nullptr) {
  size_t scheme = address.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  std::string_view authority = address.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  size_t colon = authority.find(':');
  // A colon after the '@' introduces the port, as in "u@host:80", and means there is no password.
  if (colon == std::string_view::npos || colon > at) return {};
  if (at_start != nullptr) *at_start = start + colon + 1;
  if (at_end != nullptr) *at_end = start + at;
  return authority.substr(colon + 1, at - colon - 1);
}

// The address as a message shows it: its password replaced by "xxxxx", as
// in every connection string shown.
std::string ShownAddress(std::string_view address) {
  size_t from = 0, to = 0;
  if (AddressPassword(address, &from, &to).empty()) return std::string(address);
  return std::string(address.substr(0, from)) + "xxxxx" + std::string(address.substr(to));
}

std::string Quoted(std::string_view address) { return "Get " + base::Quote(ShownAddress(address)); }

// One GET without following redirects; the status code and, for a
// redirect, where it points.
Result<long> GetOnce(const ContextPtr& ctx, const std::string& address, bool loopback,
                     Exchange* x, std::string* location) {
  // A context that ended before the request started fails it as one that
  // ends during it does: the text does not depend on how soon that was.
  auto ended = [&] { return Fail(Quoted(address) + ": " + ctx->Err().error().Message()); };
  if (ctx->Done()) return ended();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Quoted(address) + ": cannot start an HTTP request");
  CURL* c = curl.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  long timeout_ms = kFallbackTimeoutMs;
  const auto deadline = ctx->Deadline();
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // libcurl takes a timeout of 0 as no limit, so a deadline that has just passed still gives 1
    // ms.
    timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
  }
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to FetchFrom, which checks each target before requesting it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kelp-otter-update-check");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, kMaxConnectMs));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, x);
  // Progress reporting is off by default, and OnProgress would not be called without this.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, x);
  // A loopback address never goes through a proxy; any other takes the
  // proxy settings of the environment (libcurl reads them itself).
  if (loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Certificate and host-name checks stay at libcurl's defaults: on.

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Tested first because the abort from OnBody otherwise shows up only as a failed write.
    if (x->too_large) {
      return Fail(Quoted(address) + ": update manifest larger than " +
                  std::to_string(kMaxManifestBytes) + " bytes");
    }
    // libcurl's timer, set from the caller's deadline, may ring a moment
    // before the deadline itself: that is the deadline passing.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline) std::this_thread::sleep_until(*deadline);
    if (ctx->Done()) return ended();
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return Fail(Quoted(address) + ": " + detail);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  char* redirect = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
  // The redirect string belongs to the curl handle, which is freed on return, so it is copied out.
  location->assign(redirect != nullptr ? redirect : "");
  return code;
}

}  // namespace

// A result of false is still permission to fetch: it means https on a host that is not loopback.
// Refusals come back as errors. GetOnce uses the value to decide about the proxy.
Result<bool> CheckAddress(std::string_view address) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail("parse " + base::Quote(ShownAddress(address)) + ": out of memory");
  std::string text(address);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Fail("parse " + base::Quote(ShownAddress(address)) + ": " + curl_url_strerror(rc));
  }
  CurlString scheme, host;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) {
    return Fail("parse " + base::Quote(ShownAddress(address)) + ": missing protocol scheme");
  }
  std::string s = base::ToLower(scheme.p);
  if (s != "https" && s != "http") {
    return Fail(Quoted(address) + ": unsupported protocol scheme " + base::Quote(s));
  }
  if (curl_url_get(url.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || *host.p == '\0') {
    return Fail("parse " + base::Quote(ShownAddress(address)) + ": no host");
  }
  bool loopback = LoopbackHost(host.p);
  if (s == "https" || loopback) return loopback;
  return Fail(Quoted(address) + ": update manifests are fetched over https only");
}

std::string StatusText(long code, std::string_view status_line) {
  // "HTTP/1.1 404 Not Found": the reason is what follows the code.
  std::string reason;
  if (size_t sp = status_line.find(' '); sp != std::string_view::npos) {
    std::string_view rest = status_line.substr(sp + 1);
    if (size_t sp2 = rest.find(' '); sp2 != std::string_view::npos) {
      reason = std::string(base::TrimSpace(rest.substr(sp2 + 1)));
    }
  }
  // "HTTP/2 404" has no second space, so the reason is still empty and the table supplies "Not
  // Found". A code missing from the table is shown as the bare number.
  if (reason.empty()) reason = ReasonPhrase(code);
  std::string out = std::to_string(code);
  if (!reason.empty()) out += " " + reason;
  return out;
}

namespace {

Result<FetchedManifest> FetchFrom(const ContextPtr& ctx, std::string_view address);

}  // namespace

Result<FetchedManifest> FetchManifest(const ContextPtr& ctx, std::string_view address) {
  auto fetched = FetchFrom(ctx, address);
  if (fetched) return fetched;
  // The address's password, as written and decoded, never reaches a
  // message, wherever a library may have repeated it.
  std::string message = fetched.error().Message();
  std::string_view password = AddressPassword(address);
  std::string decoded;
  // The password is a view into the address without a terminator, so its length is passed along. A
  // length of 0 would make libcurl measure up to the end of the address instead.
  if (!password.empty()) {
    int n = 0;
    if (char* d = curl_easy_unescape(nullptr, password.data(), static_cast<int>(password.size()),
                                     &n)) {
      decoded.assign(d, static_cast<size_t>(n));
      curl_free(d);
    }
  }
  for (std::string_view secret : {std::string_view(decoded), password}) {
    if (secret.empty()) continue;
    // The search resumes after the five inserted characters. Otherwise a password such as "x"
    // would be found in its own replacement forever.
    for (size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + 5)) {
      message.replace(at, secret.size(), "xxxxx");
    }
  }
  if (message == fetched.error().Message()) return fetched;
  return Fail(std::move(message), fetched.error().Kind());
}

namespace {

Result<FetchedManifest> FetchFrom(const ContextPtr& ctx, std::string_view address) {
  GlobalInit();
  std::string current(address);
  Exchange x;
  x.ctx = ctx.get();
  long code = 0;
  for (int redirects = 0;; ++redirects) {
    // Every hop is checked, so a redirect cannot lead to plain http.
    KO_TRY(bool loopback, CheckAddress(current));
    // Starts each hop empty; otherwise a redirect's body would precede the manifest and count
    // towards its size limit.
    x = Exchange{};
    x.ctx = ctx.get();
    std::string location;
    KO_TRY(code, GetOnce(ctx, current, loopback, &x, &location));
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    // A redirect status without a target also ends the loop and is then reported as an unexpected
    // status.
    if (!redirect || location.empty()) break;
    // With a limit of 10, the tenth redirect is still followed and the eleventh fails, so at most
    // eleven requests are made.
    if (redirects >= kMaxRedirects) {
      return Fail(Quoted(current) + ": stopped after " + std::to_string(kMaxRedirects) +
                  " redirects");
    }
    // libcurl has already resolved a relative Location against the requested address, so this is
    // absolute.
    current = location;
  }
  if (code != 200) {
    return Fail("unexpected update manifest status: " + StatusText(code, x.status_line));
  }
  KO_TRY(Manifest m, DecodeManifest(x.body));
  if (base::TrimSpace(m.Latest).empty()) return Fail("update manifest missing latest version");
  return FetchedManifest{std::move(m), LocalNow()};
}

}  // namespace

}  // namespace kelpotter::update::internal
