// The resume index: what the manager writes of its slices, and takes over on a restart.
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/file.h"
#include "base/json_int.h"
#include "base/text.h"
#include "drask/file_ops.h"
#include "drask/print.h"
#include "drask/slice_manager.h"

namespace drask::detail {

namespace {

constexpr size_t kIndexMagicSize = sizeof(kIndexMagic) - 1;

}  // namespace

bool SliceManager::FlushIndexFile() { return WriteIndex(IndexText()); }

std::string SliceManager::IndexText() const {
  nlohmann::json j;
  j["update_time"] = static_cast<int64_t>(std::time(nullptr));
  j["file_size"] = file_size_;
  j["content_md5"] = content_md5_;
  j["url"] = options_->url;
  j["redirect_url"] = redirect_url_;
  j["target_tmp_file_path"] = target_file_ ? target_file_->path() : std::string();
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& s : slices_) {
    // Only bytes already in the file count; the cache may still be lost.
    arr.push_back({{"index", s->index()}, {"begin", s->begin()}, {"end", s->end()}, {"capacity", s->capacity()}});
  }
  j["slices"] = std::move(arr);
  try {
    return std::string(kIndexMagic, kIndexMagicSize) + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

bool SliceManager::WriteIndex(const std::string& text) {
  if (index_path_.empty() || text.empty()) return false;
  // After a power loss the index may only claim bytes that reached the disk: no sync, no
  // index (the one before it claims only what was synced then).
  if (target_file_ && !target_file_->Sync()) return false;
  // Written beside, synced and renamed over: a crash leaves the old index or the new one.
  return WriteFileDurably(index_path_, text);
}

Result SliceManager::LoadExistSlice(int64_t file_size, const std::string& content_md5) {
  std::optional<std::string> read = index_path_.empty() ? std::nullopt : base::ReadWholeFile(index_path_);
  if (!read) return OPEN_INDEX_FILE_FAILED;
  const std::string& data = *read;
  if (data.size() < kIndexMagicSize || data.compare(0, kIndexMagicSize, kIndexMagic) != 0) {
    return INVALID_INDEX_FORMAT;
  }
  std::vector<std::shared_ptr<Slice>> loaded;
  try {
    nlohmann::json j = nlohmann::json::parse(data.begin() + static_cast<std::ptrdiff_t>(kIndexMagicSize), data.end());
    int64_t update_time = base::JsonInteger<int64_t>(j.at("update_time"));
    if (options_->tmp_file_expired_time >= 0 &&
        update_time < static_cast<int64_t>(std::time(nullptr)) - options_->tmp_file_expired_time) {
      return TMP_FILE_EXPIRED;
    }
    int64_t old_size = base::JsonInteger<int64_t>(j.at("file_size"));
    if (old_size != file_size) {
      Print(*options_, "File size has changed, tmp file expired: %lld -> %lld.\n", static_cast<long long>(old_size),
            static_cast<long long>(file_size));
      return TMP_FILE_EXPIRED;
    }
    std::string old_md5 = j.at("content_md5").get<std::string>();
    if (!base::EqualsIgnoreCase(old_md5, content_md5) && options_->content_md5_check) {
      Print(*options_, "Content md5 has changed, tmp file expired: %s -> %s.\n", old_md5.c_str(), content_md5.c_str());
      return TMP_FILE_EXPIRED;
    }
    std::string tmp_path = j.at("target_tmp_file_path").get<std::string>();
    // The index may only name this target's own temporary file.
    std::string expected = Drask::TmpFilePath(options_->target_file_path);
    if (tmp_path.empty() || tmp_path != expected || ::access(tmp_path.c_str(), R_OK | W_OK) != 0) {
      return TMP_FILE_CANNOT_RW;
    }
    auto file = std::make_shared<TargetFile>(tmp_path, options_->sync_to_disk);
    if (!file->Open()) return OPEN_TMP_FILE_FAILED;
    auto size = file->Size();
    if (!size || *size != file_size) return TMP_FILE_SIZE_ERROR;
    if (j.at("url").get<std::string>() != options_->url) return URL_DIFFERENT;
    if (options_->redirect_url_check && j.at("redirect_url").get<std::string>() != redirect_url_) {
      return REDIRECT_URL_DIFFERENT;
    }
    // Slices must tile the file exactly, or data would land in the wrong place.
    int64_t next = 0;
    const auto& slices = j.at("slices");
    if (slices.size() > static_cast<size_t>(kMaxSlices)) throw std::runtime_error("too many slices");
    for (const auto& s : slices) {
      int32_t index = base::JsonInteger<int32_t>(s.at("index"));
      int64_t begin = base::JsonInteger<int64_t>(s.at("begin"));
      int64_t end = base::JsonInteger<int64_t>(s.at("end"));
      int64_t capacity = base::JsonInteger<int64_t>(s.at("capacity"));
      if (begin != next || end < begin || end >= file_size || capacity < 0 || capacity > end - begin + 1) {
        throw std::runtime_error("slice out of range");
      }
      next = end + 1;
      loaded.push_back(std::make_shared<Slice>(this, index, begin, end, capacity));
    }
    if (next != file_size || loaded.empty()) throw std::runtime_error("slices do not cover the file");
    target_file_ = file;
  } catch (const std::exception& e) {
    Print(*options_, "Load exist slice exception: %s.\n", e.what());
    slices_.clear();
    return INVALID_INDEX_FORMAT;
  }
  slices_ = std::move(loaded);
  SetFileInfo(file_size, content_md5);
  Print(*options_, "Load exist slice success.\n");
  PrintSliceTable();
  return SUCCESSED;
}

}  // namespace drask::detail
