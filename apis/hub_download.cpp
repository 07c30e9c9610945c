/*
 * Downloads a GGUF model file from a model hub into a cache folder per repository, choosing the
 * file by quantization. fetch_hub_model looks in the cache first, then lists the repository with
 * list_hub_files, picks a file with choose_model_file and calls download. download streams into
 * "<target>.part" through write_body, resuming from what the part already holds, and renames it
 * only after its size and any SHA-256 match. A process-wide stopping flag, set by
 * stop_hub_downloads, stops a listing or transfer in progress and refuses to begin new downloads.
 * Repository ids and listed paths are checked before they reach a URL or a file path.
 */
#include "apis/hub_download.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/evp.h>

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>

#include "apis/download_progress.h"
#include "apis/gguf_model_files.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/paths.h"

namespace brivet {
namespace {

const log::Logger kLog("apis.hub_download");
constexpr const char* kPublicHub = "https://huggingface.co";
constexpr std::size_t kMaxListingBytes = 64u << 20;

namespace fs = std::filesystem;

// "owner/name" with the characters the hub allows; it becomes part of a URL
// and of a folder name, so nothing else passes.
void check_repo_id(const std::string& repo) {
  // One or two segments, each starting with a letter or digit, such as "owner/name" or "gpt2"; the
  // separate ".." check also refuses ids like "a..b".
  static const std::regex valid(R"([A-Za-z0-9][A-Za-z0-9._-]*(/[A-Za-z0-9][A-Za-z0-9._-]*)?)");
  if (!std::regex_match(repo, valid) || repo.find("..") != std::string::npos) {
    throw HubError(fmt::format("'{}' is not a hub repository id (owner/name)", repo));
  }
}

// A path from the listing, used below the cache folder: relative, no "..".
bool safe_repo_path(const std::string& path) {
  // Absolute paths, backslashes and any "." or ".." component are refused, so folder / path stays
  // inside the cache folder.
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  for (const auto& part : fs::path(path)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

std::string escape_path(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  // Each segment is escaped on its own and the slashes are kept, so a nested path like
  // "dir/file.gguf" still resolves as folders on the hub.
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    out += url_escape(path.substr(start, slash - start)) + "/";
  }
  return out + url_escape(path.substr(start));
}

std::map<std::string, std::string> auth_headers(const std::optional<std::string>& token) {
  // An empty token counts as none, so no Authorization header is sent.
  if (!token || token->empty()) return {};
  return {{"Authorization", "Bearer " + *token}};
}

std::string refusal(long status, const std::string& repo) {
  if (status == 401 || status == 403) {
    return fmt::format("access to the hub repository {} was refused ({}); a gated or private repository needs "
                       "an access token in HF_TOKEN or the hf_token_path file",
                       repo, status);
  }
  if (status == 404) return fmt::format("the hub at {} has no repository {}", hub_endpoint(), repo);
  return fmt::format("the hub at {} answered {} for repository {}", hub_endpoint(), status, repo);
}

std::string file_sha256(const fs::path& file) {
  // Reads 1 MiB at a time; the last read comes up short, but gcount still gives its bytes, so the
  // whole file is hashed. The digest is lowercase hex, the only form list_hub_files accepts from
  // the listing.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), buffer.size());
    EVP_DigestUpdate(ctx.get(), buffer.data(), in.gcount());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Set by stop_hub_downloads and never cleared; read by download, by the transfer callback and by
// the listing request.
std::atomic<bool> stopping{false};

// How long a download may take: a fixed allowance plus the missing bytes at
// a floor rate (both from the environment, for slow links and for tests).
struct DownloadLimits {
  double min_rate = 65536;  // bytes a second
  double grace = 60;        // seconds
};

double positive_env(const char* name, double fallback) {
  const auto text = paths::env(name);
  if (!text) return fallback;
  try {
    std::size_t used = 0;
    // The whole text must parse, so "100k", "0", "-5" or "inf" fall back with a warning.
    const double value = std::stod(*text, &used);
    if (used == text->size() && value > 0 && std::isfinite(value)) return value;
  } catch (const std::exception&) {
  }
  kLog.warning(fmt::format("{}={} is not a positive number; using {}", name, *text, fallback));
  return fallback;
}

DownloadLimits download_limits() {
  // The defaults are 64 KiB a second and 60 s of grace.
  return {positive_env("BRIVET_DOWNLOAD_MIN_RATE", 65536), positive_env("BRIVET_DOWNLOAD_GRACE", 60)};
}

// Under this many bytes a second for kStallSeconds ends a download early.
constexpr long kStallRate = 1024;
constexpr long kStallSeconds = 60;

struct Transfer {
  std::FILE* out = nullptr;
  // Starts at the bytes already in the part, so progress and the oversize check count the whole
  // file.
  std::uint64_t written = 0;  // bytes of the file, earlier part included
  std::uint64_t limit = 0;    // the listed size: nothing is written past it
  long status = 0;
  bool wrong_status = false;
  bool oversize = false;
  int write_error = 0;  // errno of a failed write
  DownloadProgress* progress = nullptr;
  CURL* curl = nullptr;
  bool started = false;
};

// libcurl's body callback. Returning less than the chunk size makes libcurl end the transfer with
// a write error, and the flags set here tell download which cause it was.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status is read once, on the first chunk, and kept for every later chunk.
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200 && t->status != 206) {
    t->wrong_status = true;
    return 0;  // an error page is not written into the model file
  }
  // This check runs only on the first chunk of a resumed download.
  if (!t->started && t->status == 200 && t->written > 0) {
    // The server ignored the range and sends the whole file: start over.
    if (std::fflush(t->out) != 0 || ::ftruncate(::fileno(t->out), 0) != 0) {
      t->write_error = errno;
      return 0;
    }
    // The part is open in append mode, so after the truncation the next fwrite lands at offset 0.
    t->written = 0;
  }
  t->started = true;
  const std::size_t n = size * count;
  // limit never falls below written, because download trims a part longer than the file, so the
  // subtraction cannot wrap; with limit 100 and written 90, a 20-byte chunk is oversize.
  if (n > t->limit - t->written) {
    t->oversize = true;  // more than the listing says: this file can never match
    return 0;
  }
  if (std::fwrite(data, 1, n, t->out) != n) {
    t->write_error = errno ? errno : EIO;
    return 0;
  }
  t->written += n;
  if (t->progress) t->progress->update(t->written);
  return n;
}

// libcurl's transfer-info callback; a non-zero return aborts the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int check_stopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopping.load() ? 1 : 0; }

// Downloads `file` into `target` via "<target>.part", resuming a partial one.
void download(const std::string& repo, const HubFile& file, const std::optional<std::string>& token,
              const fs::path& target) {
  if (stopping.load()) {
    throw HubError(fmt::format("the download of {} was not started: the program is ending", file.path));
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw HubError(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
  const fs::path part = target.string() + ".part";
  const std::string url = fmt::format("{}/{}/resolve/main/{}", hub_endpoint(), repo, escape_path(file.path));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // Append mode keeps what an interrupted download left and creates the part when there is none.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(part.c_str(), "ab"), std::fclose);
  if (!curl || !out) throw HubError(fmt::format("cannot write {}", part.string()));
  // One writer per part file, across processes (a server and a command).
  if (::flock(::fileno(out.get()), LOCK_EX | LOCK_NB) != 0) {
    throw HubError(fmt::format("{} is being downloaded by another process; try again when it is done", file.path));
  }
  // What an earlier, interrupted download left; more than the file is junk.
  std::fseek(out.get(), 0, SEEK_END);
  const long at = std::ftell(out.get());
  // A negative ftell result counts as an empty part.
  std::uint64_t have = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  if (have > file.size) {
    if (::ftruncate(::fileno(out.get()), 0) != 0) throw HubError(fmt::format("cannot write {}", part.string()));
    have = 0;
  }
  const DownloadLimits limits = download_limits();
  // With 1 GiB still missing at the default 64 KiB/s, 1073741824 / 65536 = 16384 s, plus 60 s of
  // grace, allows 16444 s.
  const double allowed = limits.grace + (file.size - have) / limits.min_rate;
  if (have) {
    kLog.info(fmt::format("Resuming the download of {} at {} bytes", file.path, have));
  } else {
    kLog.info(fmt::format("Downloading {} from {} ({:.1f} MB)", file.path, repo, file.size / 1048576.0));
  }
  DownloadProgress progress(file.path, file.size, have);
  Transfer t;
  t.out = out.get();
  t.written = have;
  t.limit = file.size;
  t.progress = &progress;
  t.curl = curl.get();
  curl_slist* headers = nullptr;
  if (token && !token->empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_owner(headers, curl_slist_free_all);
  // The range "N-" asks for byte N to the end; it is set only when the part already holds bytes.
  const std::string range = fmt::format("{}-", have);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  // The hub redirects to its file store; libcurl sends the token to the
  // first host only.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(allowed, 1e9) * 1000));
  // The stall floor never exceeds the configured minimum rate, so setting BRIVET_DOWNLOAD_MIN_RATE
  // below 1024 lowers it too.
  const long stall_rate = std::min<long>(kStallRate, static_cast<long>(limits.min_rate));
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, stall_rate);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // libcurl does not use signals for its timeouts.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Progress reporting must be on for libcurl to call check_stopping.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, check_stopping);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  if (have) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
  const auto began = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl.get());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // write_body never runs when the answer has no body, as with a 416, so the status is read here
  // as well.
  if (t.status == 0) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &t.status);
  // Buffered bytes can still fail to reach the file at the flush, and that counts as a write
  // error.
  if (!t.write_error && std::fflush(out.get()) != 0) t.write_error = errno ? errno : EIO;

  // A .part that can never become the file is removed (while still locked).
  auto abandon = [&](const std::string& why) {
    ::unlink(part.c_str());
    // Closing releases the lock after the unlink; abandon always throws, so no later step runs.
    out.reset();
    progress.end_line();
    const std::string message =
        fmt::format("the download of {} failed: {}; the partial file was removed", file.path, why);
    kLog.warning(message);
    throw HubError(message);
  };
  // Oversize and write errors remove the part; every other failure below keeps it so the next load
  // can resume.
  if (t.oversize) {
    abandon(fmt::format("the hub sent more than the {} bytes it lists for the file", file.size));
  }
  if (t.write_error) {
    abandon(fmt::format("{} while writing {}", std::strerror(t.write_error), part.string()));
  }
  out.reset();
  // A 416 when the part already holds the listed size means nothing was left to send; control
  // falls through to the size and hash checks.
  if (t.status == 416 && have == file.size) {
    // The part was complete already.
  } else if (t.wrong_status || (t.status != 200 && t.status != 206)) {
    progress.end_line();
    // A status of 0 means no HTTP answer at all, so the libcurl error is shown instead.
    throw HubError(t.status ? refusal(t.status, repo) + " while downloading " + file.path
                            : fmt::format("no answer from the hub at {}: {}", hub_endpoint(), curl_easy_strerror(rc)));
  } else if (rc != CURLE_OK) {
    std::string why = curl_easy_strerror(rc);
    // libcurl reports both the overall timeout and the low-speed stall as
    // CURLE_OPERATION_TIMEDOUT; elapsed time within half a second of the allowance tells the two
    // apart.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      why = "the program is ending";
    } else if (rc == CURLE_OPERATION_TIMEDOUT && took >= allowed - 0.5) {
      why = fmt::format("it did not finish within {:.0f} s ({:.0f} s plus {:.1f} MB at {:.0f} KiB/s; "
                        "BRIVET_DOWNLOAD_GRACE and BRIVET_DOWNLOAD_MIN_RATE change this)",
                        allowed, limits.grace, (file.size - have) / 1048576.0, limits.min_rate / 1024);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      why = fmt::format("under {} bytes a second arrived for {} s", stall_rate, kStallSeconds);
    }
    progress.end_line();
    const std::string message = fmt::format("the download of {} stopped at {} of {} bytes: {}; the next load resumes it",
                                            file.path, t.written, file.size, why);
    kLog.warning(message);
    throw HubError(message);
  } else {
    progress.finish();
  }
  // The size is checked again on disk, since a 200 or 206 can still end short of the listed size.
  const std::uint64_t got = fs::file_size(part, ec);
  if (ec || got != file.size) {
    fs::remove(part, ec);
    throw HubError(fmt::format("the download of {} has {} bytes, the hub lists {}", file.path, got, file.size));
  }
  // Files listed without an SHA-256 are checked by size only.
  if (file.sha256 && file_sha256(part) != *file.sha256) {
    fs::remove(part, ec);
    throw HubError(fmt::format("the download of {} does not match the hub's SHA-256; it was removed", file.path));
  }
  // The rename comes last, so the target name appears only for a file that passed both checks.
  fs::rename(part, target, ec);
  if (ec) throw HubError(fmt::format("cannot rename {}: {}", part.string(), ec.message()));
  kLog.info(fmt::format("Downloaded {} to {}", file.path, target.string()));
}

}  // namespace

std::string hub_endpoint() {
  // An unset or empty HF_ENDPOINT selects the public hub; trailing slashes are dropped so URLs
  // join with one slash.
  std::string base = paths::env("HF_ENDPOINT").value_or("");
  if (base.empty()) base = kPublicHub;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

fs::path hub_cache_folder(const fs::path& cache_dir, const std::string& repo) {
  check_repo_id(repo);
  // "owner/name" becomes "models--owner--name", as the hub's own clients name it.
  std::string folder = "models--" + repo;
  // A one-segment id has no slash to replace, so "gpt2" gives "models--gpt2".
  if (const auto slash = folder.find('/'); slash != std::string::npos) folder.replace(slash, 1, "--");
  return cache_dir / folder;
}

std::vector<HubFile> list_hub_files(const std::string& repo, const std::optional<std::string>& token) {
  check_repo_id(repo);
  HttpRequest http;
  http.url = fmt::format("{}/api/models/{}/tree/main?recursive=true", hub_endpoint(), repo);
  http.headers = auth_headers(token);
  http.connect_timeout = std::chrono::seconds(15);
  http.timeout = std::chrono::seconds(60);
  http.max_body_bytes = kMaxListingBytes;
  // A stop request cancels the listing too.
  http.cancel = &stopping;
  HttpResponse response;
  try {
    response = http_send(http);
  } catch (const HttpTransportError& e) {
    throw HubError(fmt::format("no answer from the hub at {}: {}", hub_endpoint(), e.what()));
  }
  if (response.status != 200) throw HubError(refusal(response.status, repo));
  Json listing;
  try {
    listing = response.json();
  } catch (const std::exception&) {
    throw HubError(fmt::format("the hub's file list of {} is not JSON", repo));
  }
  if (!listing.is_array()) throw HubError(fmt::format("the hub's file list of {} is not a list", repo));
  std::vector<HubFile> files;
  for (const auto& entry : listing) {
    // Folders and malformed entries are skipped.
    if (!entry.is_object() || entry.value("type", "") != "file" || !entry.contains("path") ||
        !entry["path"].is_string()) {
      continue;
    }
    HubFile f;
    f.path = entry["path"].get<std::string>();
    const Json* lfs = entry.contains("lfs") && entry["lfs"].is_object() ? &entry["lfs"] : nullptr;
    // A large file's size sits under "lfs", and otherwise the entry's own size is used; a
    // non-integer size leaves f.size at its default.
    const Json& size = lfs && lfs->contains("size") ? (*lfs)["size"] : entry.value("size", Json());
    if (size.is_number_unsigned() || size.is_number_integer()) f.size = size.get<std::uint64_t>();
    if (lfs && lfs->contains("oid") && (*lfs)["oid"].is_string()) {
      // Only 64 lowercase hex digits count as an SHA-256; any other oid leaves f.sha256 unset, and
      // that file is then checked by size only.
      static const std::regex hex64("[0-9a-f]{64}");
      const std::string oid = (*lfs)["oid"].get<std::string>();
      if (std::regex_match(oid, hex64)) f.sha256 = oid;
    }
    // Entries with unsafe paths are dropped silently.
    if (safe_repo_path(f.path)) files.push_back(std::move(f));
  }
  return files;
}

namespace {

// The complete model file of the cache folder chosen for the request's
// quantization; one of another kind only when `any_kind`.
std::optional<fs::path> cached_file(const HubModelRequest& request, bool any_kind) {
  const fs::path folder = hub_cache_folder(request.cache_dir, request.repo);
  std::vector<ModelFileCandidate> cached;
  std::error_code ec;
  // An error while walking ends the scan with what was found so far; a missing folder gives no
  // candidates and so nullopt.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) {
      cached.push_back({fs::relative(it->path(), folder, entry_ec).generic_string(), it->file_size(entry_ec)});
    }
  }
  // With any_kind false, a fallback choice (no file of the wanted kind) is refused, so
  // fetch_hub_model goes on to the hub.
  if (const auto choice = choose_model_file(cached, request.quantization); choice && (choice->wanted_kind || any_kind)) {
    return folder / cached[choice->index].name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> cached_hub_model(const HubModelRequest& request) {
  // A file of the wanted kind downloaded earlier serves without the network.
  return cached_file(request, false);
}

std::optional<fs::path> downloaded_hub_model(const HubModelRequest& request) {
  // Accepts any cached GGUF file, even one of another kind, without using the network.
  return cached_file(request, true);
}

fs::path fetch_hub_model(const HubModelRequest& request) {
  if (auto file = cached_hub_model(request)) {
    kLog.info(fmt::format("Using the downloaded model file {}", file->string()));
    return *file;
  }
  const fs::path folder = hub_cache_folder(request.cache_dir, request.repo);
  std::error_code ec;
  // Throws HubError when the hub cannot be reached, refuses the repository or sends an unreadable
  // list.
  const std::vector<HubFile> files = list_hub_files(request.repo, request.token);
  std::vector<ModelFileCandidate> candidates;
  for (const auto& f : files) candidates.push_back({f.path, f.size});
  const auto choice = choose_model_file(candidates, request.quantization);
  if (!choice) {
    throw HubError(fmt::format(
        "the hub repository {} has no GGUF model file; set local_engine.gemma.model_path to a repository that "
        "holds .gguf files, or local_engine.gemma.local_path to a .gguf file on this machine",
        request.repo));
  }
  const HubFile& file = files[choice->index];
  const fs::path target = folder / file.path;
  // An existing file of the listed size is used without rehashing; a file of another size is
  // downloaded again and replaced by the final rename.
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == file.size) return target;
  download(request.repo, file, request.token, target);
  return target;
}

// Only sets the flag; a transfer in progress stops at libcurl's next progress callback.
void stop_hub_downloads() { stopping = true; }

}  // namespace brivet
