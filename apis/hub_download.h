// Model files from a Hugging Face hub repository: the GGUF file for a
// quantization setting, downloaded once into a cache folder and found
// there by later loads without touching the network.
//
// The hub is addressed at HF_ENDPOINT (default the public hub). With a
// token, requests carry it as a bearer header; it is never logged.
// Downloads are written under "<name>.part", resumed from there after an
// interruption, checked against the listing's size and SHA-256, and renamed
// when complete. Safe to call from several threads for different caches;
// one download per file at a time is assumed.
//
// Limits of one download:
// - no byte beyond the listed size is written: a hub that sends more ends
//   the download, and the .part, which can never match, is removed;
// - a write failure (a full disk) ends it and removes the .part;
// - it must finish within BRIVET_DOWNLOAD_GRACE seconds (default 60) plus
//   the bytes still missing at BRIVET_DOWNLOAD_MIN_RATE bytes a second
//   (default 65536), and ends sooner when under 1 KiB a second arrives for
//   a minute; the .part then stays and the next load resumes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivet {

// The hub could not give the file: no connection, no such repository,
// access refused, no GGUF file, a broken download. The text says which.
class HubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// HF_ENDPOINT without a trailing "/", or "https://huggingface.co".
std::string hub_endpoint();

struct HubFile {
  std::string path;  // inside the repository
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // lower-case hex, when the hub gives it
};

// The repository's files (all folders). Throws HubError.
std::vector<HubFile> list_hub_files(const std::string& repo, const std::optional<std::string>& token);

struct HubModelRequest {
  std::string repo;          // "owner/name"
  std::string quantization;  // as in gguf_model_files.h
  std::optional<std::string> token;
  std::filesystem::path cache_dir;
};

// The cached file when one of the wanted kind is there; else lists the
// repository, chooses the file and downloads it (progress on a terminal,
// log lines every few seconds otherwise). Throws HubError.
std::filesystem::path fetch_hub_model(const HubModelRequest& request);

// The file fetch_hub_model would return without the network, if any.
// Throws HubError for a malformed repository id.
std::optional<std::filesystem::path> cached_hub_model(const HubModelRequest& request);

// The model file downloaded earlier that serves when downloading is not
// allowed: cached_hub_model's, else the GGUF file chosen among those present
// (a repository without a file of the wanted kind gets its smallest one
// downloaded, which cached_hub_model does not take). Never touches the
// network. Throws HubError for a malformed repository id.
std::optional<std::filesystem::path> downloaded_hub_model(const HubModelRequest& request);

// Ends the downloads under way (they fail; their .part stays for the next
// load) and refuses new ones. For a process that is ending.
void stop_hub_downloads();

// The folder of `repo`'s files under `cache_dir`.
std::filesystem::path hub_cache_folder(const std::filesystem::path& cache_dir, const std::string& repo);

}  // namespace brivet
