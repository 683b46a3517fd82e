/*
 * Runs HTTP requests as blocking libcurl transfers on a worker pool and hands each result back to
 * an awaiting coroutine. send copies the request and the client's options into a shared Transfer,
 * posts perform to the pool, and resumes on the caller's executor once perform returns. While
 * curl_easy_perform runs, the callbacks onBody, onHeader and onProgress read and write that same
 * Transfer. perform leaves a status, a transportError or the aborted mark, and send turns these
 * into a response, HttpTransportError or CancelledError.
 */
#include "platform/linux/identity/CurlHttpClient.h"

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/Redaction.h"
#include "identity/Url.h"

namespace kv {

namespace {

// State shared between send on the caller's executor and perform on a pool thread. abort is the
// only field written from one side while the other runs, which is why it alone is atomic. send
// reads the other fields only after the completion handler has been posted back.
struct Transfer {
  HttpRequest request;
  Seconds timeout;
  std::optional<std::string> caFile;
  std::size_t maxBodyBytes = 0;
  // Lets perform tell a write error caused by the size limit apart from any other write error.
  bool bodyTooLarge = false;
  std::atomic<bool> abort{false};
  HttpResponse response;
  std::optional<std::string> transportError;
  bool aborted = false;
};

// The limit test subtracts rather than adds, so it cannot overflow. The body never grows past
// maxBodyBytes, so the difference never wraps. With a limit of 8, 6 bytes held and a 3-byte chunk,
// 3 > 2 and the transfer stops.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->maxBodyBytes - t->response.body.size()) {
    t->bodyTooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

// Called once per header line, including the status line and the blank line that ends the headers.
// Lines without a colon add nothing, and returning the full length keeps the transfer going.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new response (after 100 Continue, say)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
      return std::string(s);
    };
    // Name and value are cut at the first colon and trimmed, so "Content-Type: text/plain\r\n"
    // gives ("Content-Type", "text/plain"). Repeated headers stay as separate entries.
    t->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. That is how a cancellation
// reaches a transfer that is blocked inside curl_easy_perform.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abort.load() ? 1 : 0;
}

std::string tooLargeText(std::size_t limit) {
  return "the response body is larger than the limit of " + std::to_string(limit) + " bytes";
}

void perform(Transfer& t) {
  static std::once_flag once;
  // call_once makes concurrent first sends from several pool threads run the global init exactly
  // once, before any easy handle exists.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Tokens travel in these requests: only https, or plain http to this computer.
  auto url = Url::parse(t.request.url);
  // The check comes before a handle is made, so a refused URL never opens a connection.
  if (!url || !url->isSecureTransport()) {
    t.transportError = "refused: plain http is allowed only to this computer (or the URL is not a web address)";
    return;
  }

  CURL* curl = curl_easy_init();
  if (!curl) {
    t.transportError = "could not create an HTTP transfer";
    return;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : t.request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (t.request.ignoreCachedResponse) headers = curl_slist_append(headers, "Cache-Control: no-cache");
  // curl adds "Expect: 100-continue" to larger POSTs; our peers do not need the extra round trip.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, t.request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which it needs when transfers run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A 3xx reaches the caller as an ordinary response.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (t.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, t.caFile->c_str());
  // Lets libcurl refuse early a body whose announced length is over the limit. onBody catches
  // bodies sent without a length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBodyBytes));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // A value of 0 would mean no timeout to libcurl, hence the floor of 1 ms. For example, 2.5 s
  // gives 2500 ms, and 0 or a negative timeout gives 1 ms.
  long ms = static_cast<long>(std::ceil(std::max(0.001, t.timeout.count()) * 1000.0));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  if (t.request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (t.request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
  }
  // A body is also sent for methods other than POST when one is present. A POST without a body
  // still sends a zero-length one.
  if (!t.request.body.empty() || t.request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t.request.body.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  // Statuses such as 404 still end with CURLE_OK and reach the caller as a response.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
  } else if (code == CURLE_ABORTED_BY_CALLBACK && t.abort.load()) {
    t.aborted = true;
  } else if (t.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    t.transportError = tooLargeText(t.maxBodyBytes);
  } else {
    std::string text = curl_easy_strerror(code);
    if (errorBuffer[0]) text += std::string(": ") + errorBuffer;
    t.transportError = redact(text);
  }
  // Freed only after the transfer, because libcurl uses the list while it runs.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace

struct CurlHttpClient::Impl {
  // Zero workers becomes one, so the pool can always run transfers.
  explicit Impl(Options o) : options(o), pool(o.workers == 0 ? 1 : o.workers) {}
  Options options;
  asio::thread_pool pool;
};

CurlHttpClient::Options CurlHttpClient::Options::fromEnvironment() {
  Options o;
  // An empty value counts as unset.
  if (const char* ca = std::getenv(kCAFileEnvironment); ca && *ca) o.caFile = std::string(ca);
  return o;
}

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}
CurlHttpClient::CurlHttpClient(Options options) : impl_(std::make_unique<Impl>(options)) {}
CurlHttpClient::~CurlHttpClient() {
  // Waits for queued and running transfers before Impl, and the pool they captured by raw pointer,
  // go away.
  impl_->pool.join();
}

Async<HttpResponse> CurlHttpClient::send(HttpRequest request) {
  if (co_await isCancelled()) throw CancelledError();
  // Shared ownership keeps the Transfer alive for the pool task and the cancellation handler,
  // whichever ends last.
  auto transfer = std::make_shared<Transfer>();
  transfer->timeout = request.timeout.value_or(impl_->options.defaultTimeout);
  transfer->maxBodyBytes = impl_->options.maxBodyBytes;
  transfer->caFile = impl_->options.caFile;
  transfer->request = std::move(request);
  Impl* impl = impl_.get();

  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [impl, transfer](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Cancellation only sets the flag. The handler still runs after perform returns, so send
          // always resumes once and reads a finished Transfer.
          slot.assign([transfer](asio::cancellation_type) { transfer->abort = true; });
        }
        auto ex = asio::get_associated_executor(handler);
        // Keeps the caller's loop from running out of work while the transfer is out.
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        asio::post(impl->pool, [transfer, slot, work, handler = std::move(handler)]() mutable {
          perform(*transfer);
          // The handler runs on the caller's executor, not on the pool thread. The cancellation
          // slot is cleared first, so a late cancellation finds nothing to call.
          asio::post(work, [slot, handler = std::move(handler)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)();
          });
        });
      },
      asio::use_awaitable);

  // aborted is tested first, so a cancelled transfer is reported as a cancellation even though it
  // has no status.
  if (transfer->aborted) throw CancelledError();
  if (transfer->transportError) throw HttpTransportError(*transfer->transportError);
  co_return std::move(transfer->response);
}

}  // namespace kv
