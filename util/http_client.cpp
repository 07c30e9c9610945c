/*
 * Sends one HTTP request per call on a fresh libcurl easy handle. http_send configures the handle
 * from HttpRequest, and collect_body and collect_header fill the HttpResponse through callbacks
 * while check_cancel polls the caller's flag. Transport failures become HttpTransportError, with
 * flags that classify the libcurl result; HTTP error statuses come back as ordinary responses.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "util/text.h"

namespace brivet {
namespace {

void global_init() {
  static std::once_flag once;
  // call_once makes curl_global_init run a single time, by whichever thread sends first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;  // 0: none
  bool overflowed = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  // With a limit of 1000, 900 bytes held and a 200-byte chunk, the sum is 1100, so the chunk is
  // refused.
  if (sink.limit && sink.body->size() + size * count > sink.limit) {
    sink.overflowed = true;
    // Returning fewer bytes than offered makes libcurl fail with a write error; the flag lets
    // http_send report the size instead.
    return 0;  // aborts the transfer
  }
  sink.body->append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  // Lines without a colon, such as the status line and the blank line ending the headers, are
  // skipped; a repeated header name keeps only its last value.
  if (colon != std::string::npos) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
    headers[text::lower(line.substr(0, colon))] = text::trim(line.substr(colon + 1));
  }
  return size * count;
}

// Ends the transfer once the request's cancel flag is set (libcurl calls
// this about once a second at least, more often while data flows).
int check_cancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which http_send reports
  // as cancelled.
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

std::string url_escape(std::string_view text) {
  global_init();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

HttpResponse http_send(const HttpRequest& request) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) throw HttpTransportError("cannot create an HTTP handle");
  HttpResponse response;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    // libcurl reads the body through this pointer without copying it, so request.body must stay
    // unchanged until curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // NOSIGNAL stops libcurl from using signals for its time-outs, which threads sharing the process
  // need.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  BodySink sink{&response.body, request.max_body_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.read_timeout.count() > 0) {
    // Less than one byte a second for the whole read time-out ends the call.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds, at least one: 2500 ms gives 2 s and 500 ms gives 1 s.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, request.read_timeout.count() / 1000)));
  }
  if (request.cancel) {
    // The transfer-info callback is only called while progress reporting is on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The handle and the header list are released before any throw, so neither leaks.
  if (rc != CURLE_OK) {
    // The overflow flag is checked first because a refused chunk surfaces only as a plain write
    // error.
    const std::string what = sink.overflowed ? "reply body larger than " + std::to_string(sink.limit) + " bytes"
                             : rc == CURLE_ABORTED_BY_CALLBACK ? std::string("cancelled")
                                                               : std::string(curl_easy_strerror(rc));
    HttpTransportError error(what + " (" + request.url + ")");
    error.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    error.cancelled = rc == CURLE_ABORTED_BY_CALLBACK;
    error.connection_failed =
        rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
    throw error;
  }
  return response;
}

HttpResponse http_post_json(const std::string& url, const Json& body, std::map<std::string, std::string> headers,
                            std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  // emplace leaves a Content-Type that the caller already gave as it is.
  headers.emplace("Content-Type", "application/json");
  request.headers = std::move(headers);
  request.body = dump_json(body, -1);
  request.timeout = timeout;
  return http_send(request);
}

}  // namespace brivet
