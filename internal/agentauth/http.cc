#include "internal/agentauth/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "internal/base/json.h"

namespace vexa::agentauth {

using base::Fail;
using base::Result;

using base::EqualFoldASCII;

void HeaderList::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderList::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderList::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFoldASCII(f.first, name); }),
                fields_.end());
}

std::string HeaderList::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return f.second;
  }
  return "";
}

bool HeaderList::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) return true;
  }
  return false;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  const base::Context* context = nullptr;
  size_t limit = 0;
  HttpResponse response;
  bool headers_done = false;
  bool limit_hit = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  size_t len = size * n;
  size_t room = x->limit - std::min(x->limit, x->response.body.size());
  if (len > room) {
    x->response.body.append(data, room);
    x->limit_hit = true;
    return 0;  // stops the transfer; the body is complete up to the limit
  }
  x->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response starts (after an interim 1xx answer): forget the earlier headers.
    x->response.headers = HeaderList();
    x->headers_done = false;
  } else if (line.empty()) {
    x->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->response.headers.Add(line.substr(0, colon), value);
  }
  return size * n;
}

int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(userdata);
  return x->context->Done() ? 1 : 0;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlClient : public HttpClient {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {
    GlobalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
  }
  ~CurlClient() override {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }

  Result<HttpResponse> Do(const HttpRequest& request, size_t body_limit) override;

  void CloseIdleConnections() override {
    // The connection cache belongs to the multi handle; a fresh one starts without connections.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = curl_multi_init();
  }

 private:
  ClientOptions options_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

Result<HttpResponse> CurlClient::Do(const HttpRequest& request, size_t body_limit) {
  if (easy_ == nullptr || multi_ == nullptr) return Fail("http client unavailable");
  if (auto e = request.context.Err()) return Fail(*e);

  auto timeout = options_.timeout;
  if (auto left = request.context.Remaining()) timeout = std::min(timeout, *left);
  auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (timeout_ms <= 0) return Fail("context deadline exceeded");

  Exchange x;
  x.context = &request.context;
  x.limit = body_limit;

  CURL* h = easy_;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // No proxy, whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    return Fail("unsupported method");
  }

  struct curl_slist* list = nullptr;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers.fields()) {
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(list);
      return Fail("invalid header field");
    }
    if (EqualFoldASCII(name, "Accept")) has_accept = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");  // send the body at once, no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  curl_multi_add_handle(multi_, h);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  std::vector<int> wake = request.context.WakeFds();
  std::vector<curl_waitfd> extra;
  for (int fd : wake) extra.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      break;
    }
    if (request.context.Done()) {
      cancelled = true;
      break;
    }
    int numfds = 0;
    curl_multi_poll(multi_, extra.data(), static_cast<unsigned>(extra.size()), 1000, &numfds);
    if (request.context.Done()) {
      cancelled = true;
      break;
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi_, h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  bool failed = cancelled || (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && x.limit_hit));
  if (failed && !x.headers_done) {
    // A context that ended (cancelled, or its deadline cut the time limit short) is the cause.
    if (auto e = request.context.Err()) return Fail(*e);
    return Fail(std::string("http exchange failed: ") + curl_easy_strerror(result));
  }
  x.response.status = static_cast<int>(status);
  if (IsRedirect(x.response.status) && x.response.headers.Has("Location")) {
    return Fail("redirects refused");
  }
  x.response.body_failed = failed;
  return std::move(x.response);
}

}  // namespace

std::unique_ptr<HttpClient> Client(const ClientOptions& options) {
  return std::make_unique<CurlClient>(options);
}

}  // namespace vexa::agentauth
