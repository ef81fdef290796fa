/*
 * Holds the helpers a download runs on: result names, log printing, a stop flag, path checks,
 * durable file writes, the temporary file and hashing. Data reaches the temporary file through
 * WriteAt, and Rename moves it onto the target. Meanwhile PrefixHasher's thread reads that file
 * through its own descriptor and hashes as far as its prefix function allows; Finish then lets it
 * run to the file's size and returns the digest. HashFile hashes a whole file on the calling
 * thread instead. Both Finish and HashFile poll a StopEvent, so setting it ends them without a
 * digest.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <system_error>

#include "drask/internal.h"

namespace drask {

// The value is the index into the table, so the names must keep the order of Result's values; a
// value outside the table gives "UNKNOWN".
const char* GetResultString(Result r) {
  static const char* const kNames[] = {
      "SUCCESSED",
      "UNKNOWN_ERROR",
      "INVALID_URL",
      "INVALID_INDEX_FORMAT",
      "INVALID_TARGET_FILE_PATH",
      "INVALID_THREAD_NUM",
      "INVALID_HASH_POLICY",
      "INVALID_SLICE_POLICY",
      "INVALID_NETWORK_CONN_TIMEOUT",
      "INVALID_NETWORK_READ_TIMEOUT",
      "INVALID_FETCH_FILE_INFO_RETRY_TIMES",
      "ALREADY_DOWNLOADING",
      "CANCELED",
      "RENAME_TMP_FILE_FAILED",
      "OPEN_INDEX_FILE_FAILED",
      "TMP_FILE_EXPIRED",
      "INIT_CURL_FAILED",
      "INIT_CURL_MULTI_FAILED",
      "SET_CURL_OPTION_FAILED",
      "ADD_CURL_HANDLE_FAILED",
      "CREATE_TARGET_FILE_FAILED",
      "CREATE_TMP_FILE_FAILED",
      "OPEN_TMP_FILE_FAILED",
      "URL_DIFFERENT",
      "TMP_FILE_SIZE_ERROR",
      "TMP_FILE_CANNOT_RW",
      "FLUSH_TMP_FILE_FAILED",
      "UPDATE_INDEX_FILE_FAILED",
      "SLICE_DOWNLOAD_FAILED",
      "HASH_VERIFY_NOT_PASS",
      "CALCULATE_HASH_FAILED",
      "FETCH_FILE_INFO_FAILED",
      "REDIRECT_URL_DIFFERENT",
      "NOT_CLEARLY_RESULT",
  };
  int32_t v = static_cast<int32_t>(r);
  if (v < 0 || v >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "UNKNOWN";
  return kNames[v];
}

namespace detail {

void Print(const Options& options, const char* fmt, ...) {
  if (!options.verbose_functor) return;
  std::string buf(1024, '\0');
  for (;;) {
    va_list ap;
    // vsnprintf uses up the argument list, so each pass has to start it afresh.
    va_start(ap, fmt);
    int n = vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    // n leaves out the terminator, so 1024 characters do not fit in 1024 bytes: 1024 / 1024 + 1
    // blocks make 2048, and the next pass fits.
    buf.resize((static_cast<size_t>(n) / 1024 + 1) * 1024);
  }
  options.verbose_functor(buf);
}

void StopEvent::Set() {
  {
    std::lock_guard<std::mutex> g(mu_);
    flag_ = true;
  }
  // Notified after the lock is released, so a woken waiter need not block on mu_ straight away.
  cv_.notify_all();
}

void StopEvent::Clear() {
  {
    std::lock_guard<std::mutex> g(mu_);
    flag_ = false;
  }
  cv_.notify_all();
}

bool StopEvent::IsSet() {
  std::lock_guard<std::mutex> g(mu_);
  return flag_;
}

bool StopEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate absorbs spurious wake-ups and those from Clear, and skips the wait when the flag
  // is already set.
  cv_.wait_for(g, timeout, [this] { return flag_; });
  return flag_;
}

// Only the space character is trimmed; tabs and line ends stay. For "  ab " b is 2 and e is 3,
// which gives "ab".
std::string TrimSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::optional<std::string> NormalizeTargetPath(const std::string& path) {
  // Both separators are accepted on input, as on Windows; the result uses the native one.
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // A path ending in a separator, such as "dir/", leaves an empty name and is refused here.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of("\"*/:<>?\\|") != std::string::npos) return std::nullopt;
  if (p.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) return std::nullopt;
  // Resolves "." and ".." in the text alone, without looking at the disk, so symbolic links are
  // not followed.
  return abs.lexically_normal().string();
}

// One table for the whole process, returned by reference: a changed entry affects all later
// callers.
FileOps& SystemFileOps() {
  static FileOps ops{&::pwrite, &::fsync, &::rename};
  return ops;
}

// A rename survives a power loss only once the directory holding the name is synced too. A bare
// file name has no parent part, so "." is opened.
void SyncParentDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  SystemFileOps().fsync(fd);
  ::close(fd);
}

// Writes a neighbouring ".part" file, syncs it and renames it over `path`, so `path` holds either
// its old content or all of the new. The sync must come before the rename, or the name could
// outlive the data.
bool WriteFileDurably(const std::string& path, std::string_view data) {
  std::string part = path + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && SystemFileOps().fsync(fd) == 0;
  // close stands first so that it runs even after a failed write or sync.
  ok = ::close(fd) == 0 && ok;
  if (!ok || SystemFileOps().rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  SyncParentDirectory(path);
  return true;
}

TargetFile::TargetFile(std::string path, bool sync) : path_(std::move(path)), sync_(sync) {}

TargetFile::~TargetFile() { Close(); }

// Without O_CREAT the file must already exist, as CreateFixedSizeFile leaves it. A second call
// keeps the open descriptor.
bool TargetFile::Open() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  return fd_ >= 0;
}

bool TargetFile::IsOpen() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return fd_ >= 0;
}

// A result below `length` means the write stopped early, and the bytes before that point are in
// the file. pwrite takes its own offset, so slices can write in any order.
int64_t TargetFile::WriteAt(int64_t offset, const char* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fd_ < 0 || data == nullptr || length <= 0 || offset < 0) return 0;
  int64_t done = 0;
  while (done < length) {
    ssize_t n = SystemFileOps().pwrite(fd_, data + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  // Starts the write-back now: the sync before the rename then finds little left to
  // write, instead of the whole file at the end of the transfer.
  if (sync_ && done > 0) ::sync_file_range(fd_, offset, done, SYNC_FILE_RANGE_WRITE);
  return done;
}

void TargetFile::Close() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TargetFile::Sync() {
  // A duplicate of the descriptor, so writes of other threads need not wait for the disk.
  int fd = -1;
  {
    // The duplicate stays valid even if another thread closes fd_ during the fsync.
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (fd_ >= 0) fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  }
  if (fd < 0) return false;
  bool ok = SystemFileOps().fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// A failed first sync leaves the file open; later failures leave it closed, and WriteAt then
// returns 0 until Open is called again.
bool TargetFile::Rename(const std::string& target, int* error) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  *error = 0;
  // The target must never name bytes that are not on disk yet.
  if (sync_ && fd_ >= 0 && SystemFileOps().fsync(fd_) != 0) {
    *error = errno;
    return false;
  }
  Close();
  if (SystemFileOps().rename(path_.c_str(), target.c_str()) == 0) {
    if (sync_) SyncParentDirectory(target);
    return true;
  }
  if (errno != EXDEV) {
    *error = errno;
    return false;
  }
  // Another volume: copy, make it durable, then drop the source.
  std::error_code ec;
  // The copy lies beside the target, so the final rename stays on one volume and replaces the
  // target in one step.
  std::string part = target + ".drask-copy";
  std::filesystem::copy_file(path_, part, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) {
    bool synced = true;
    if (sync_) {
      int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
      synced = fd >= 0 && SystemFileOps().fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (synced && SystemFileOps().rename(part.c_str(), target.c_str()) == 0) {
      if (sync_) SyncParentDirectory(target);
      // The source goes last, once the target is in place; failing to remove it does not fail the
      // move.
      std::filesystem::remove(path_, ec);
      return true;
    }
    *error = errno;
  } else {
    *error = ec.value();
  }
  // Drops the partial copy; the source is kept, so the download's data is not lost.
  std::filesystem::remove(part, ec);
  return false;
}

std::optional<int64_t> TargetFile::Size() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fd_ < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Makes missing parent directories, then sets the length. Existing bytes below `size` are kept,
// since there is no O_TRUNC, and bytes added by growth read as zero.
bool CreateFixedSizeFile(const std::string& path, int64_t size) {
  if (size < 0) return false;
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path() && !p.parent_path().empty()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return false;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

namespace {

// Gives CRC-32 from zlib and the OpenSSL digests one interface. A failure sticks in ok_, so
// callers may feed all their data and test only the result of Final.
class Hasher {
 public:
  explicit Hasher(HashType type) : type_(type) {
    const EVP_MD* md = nullptr;
    switch (type) {
      case HashType::kMd5: md = EVP_md5(); break;
      // Returns early because CRC-32 needs no OpenSSL context; ctx_ stays null and the destructor
      // skips it.
      case HashType::kCrc32: crc_ = crc32(0L, Z_NULL, 0); ok_ = true; return;
      case HashType::kSha1: md = EVP_sha1(); break;
      case HashType::kSha256: md = EVP_sha256(); break;
      default: return;  // an unknown kind fails the calculation
    }
    ctx_ = EVP_MD_CTX_new();
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }
  ~Hasher() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  void Update(const char* p, size_t n) {
    if (type_ == HashType::kCrc32) {
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    } else {
      ok_ = ok_ && EVP_DigestUpdate(ctx_, p, n) == 1;
    }
  }
  std::optional<std::string> Final() {
    if (!ok_) return std::nullopt;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (type_ == HashType::kCrc32) {
      // The highest byte goes first, so the text reads like the number: 0xCBF43926 becomes
      // "cbf43926".
      md[0] = static_cast<unsigned char>(crc_ >> 24);
      md[1] = static_cast<unsigned char>(crc_ >> 16);
      md[2] = static_cast<unsigned char>(crc_ >> 8);
      md[3] = static_cast<unsigned char>(crc_);
      len = 4;
    } else if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) {
      return std::nullopt;
    }
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kDigits[md[i] >> 4]);
      out.push_back(kDigits[md[i] & 15]);
    }
    return out;
  }

 private:
  HashType type_;
  bool ok_ = false;
  uLong crc_ = 0;
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace

// Shared by the hashing thread and the callers. `mu` guards the progress fields and flags; `fd` is
// set before the thread starts and closed after it has ended.
struct PrefixHasher::State {
  State(HashType t, std::function<int64_t()> p)
      : type(t), prefix(std::move(p)), hasher(std::make_unique<Hasher>(t)) {}
  HashType type;
  std::function<int64_t()> prefix;
  int fd = -1;
  std::mutex mu;
  std::condition_variable cv;       // more bytes, a restart, a finish or the end
  std::condition_variable done_cv;  // the finish is reached or the reading failed
  std::unique_ptr<Hasher> hasher;
  int64_t hashed = 0;
  int64_t reading_end = 0;  // end of the read in flight (or `hashed`)
  bool restart = false;
  bool failed = false;
  int64_t finish_size = -1;  // set by Finish: hash through this many bytes, then stop
  bool finished = false;
  bool done = false;
  std::thread thread;

  void Run() {
    constexpr int64_t kChunk = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      if (done) return;
      // The digest cannot take bytes back, so a restart begins again at offset 0 with a new
      // hasher. It also clears an earlier failure.
      if (restart) {
        hasher = std::make_unique<Hasher>(type);
        hashed = reading_end = 0;
        restart = failed = false;
      }
      if (failed || finished) {
        cv.wait(g);
        continue;
      }
      // prefix() runs with `mu` held, so it must not call back into this hasher. Once Finish has
      // set a size, that size replaces the prefix as the goal.
      int64_t target = finish_size >= 0 ? finish_size : prefix();
      if (target <= hashed) {
        if (finish_size >= 0) {
          finished = true;
          done_cv.notify_all();
          continue;
        }
        // Woken by writes; the time-out only bounds a missed wake-up.
        cv.wait_for(g, std::chrono::milliseconds(50));
        continue;
      }
      int64_t offset = hashed;
      // With 600 KiB ready and 512 KiB hashed, n is 88 KiB; with nothing hashed it is a full 256
      // KiB.
      int64_t n = std::min(kChunk, target - hashed);
      reading_end = offset + n;
      // The lock is released for the read, so Hashed and Restart need not wait for the disk.
      // reading_end tells Restart which bytes are in flight.
      g.unlock();
      ssize_t r = ::pread(fd, buf.get(), static_cast<size_t>(n), static_cast<off_t>(offset));
      int err = errno;
      g.lock();
      reading_end = hashed;
      if (restart) continue;  // what was read may be bytes of a discarded range
      if (r < 0 && err == EINTR) continue;
      // Reading nothing before the goal means the file is shorter than expected, which counts as a
      // failure. A short read is fine: the next round goes on from `hashed`.
      if (r <= 0 || !hasher->ok()) {
        failed = true;
        done_cv.notify_all();
        continue;
      }
      hasher->Update(buf.get(), static_cast<size_t>(r));
      hashed += r;
    }
  }
};

PrefixHasher::PrefixHasher(const std::string& path, HashType type, std::function<int64_t()> prefix)
    : state_(std::make_unique<State>(type, std::move(prefix))) {
  state_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state_->fd < 0) state_->failed = true;
  // Started last, since the thread uses fd and `failed` from its first round.
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

PrefixHasher::~PrefixHasher() {
  {
    // Set under the lock, so the thread cannot miss it between testing `done` and starting to
    // wait.
    std::lock_guard<std::mutex> g(state_->mu);
    state_->done = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
  if (state_->fd >= 0) ::close(state_->fd);
}

int64_t PrefixHasher::Hashed() {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->hashed;
}

void PrefixHasher::Wake() { state_->cv.notify_one(); }

void PrefixHasher::Restart(int64_t from) {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // Bytes neither hashed nor being read can change freely. With 256 KiB hashed and a read up to
    // 512 KiB, a change from 300 KiB restarts, one from 512 KiB does not.
    if (from >= std::max(state_->hashed, state_->reading_end)) return;
    state_->restart = true;
    state_->finished = false;
  }
  state_->cv.notify_one();
}

// Call it once all bytes are written, as it hashes through the file's current size without asking
// prefix(). Final closes the digest, so a further digest needs a restart first.
std::optional<std::string> PrefixHasher::Finish(StopEvent* stop) {
  State& s = *state_;
  struct stat st;
  if (s.fd < 0 || ::fstat(s.fd, &st) != 0) return std::nullopt;
  std::unique_lock<std::mutex> g(s.mu);
  s.finish_size = static_cast<int64_t>(st.st_size);
  s.cv.notify_one();
  while (!s.finished && !s.failed) {
    if (stop != nullptr && stop->IsSet()) return std::nullopt;
    // The time-out lets the loop notice `stop`, whose Set does not signal done_cv.
    s.done_cv.wait_for(g, std::chrono::milliseconds(100));
  }
  if (s.failed || s.hashed != s.finish_size) return std::nullopt;
  return s.hasher->Final();
}

// Returns an empty string when the hash kind is unknown or the calculation fails.
std::string HashBytes(HashType hash_type, std::string_view data) {
  Hasher h(hash_type);
  if (!h.ok()) return {};
  h.Update(data.data(), data.size());
  return h.Final().value_or("");
}

std::optional<std::string> HashFile(TargetFile* file, const std::string& path, HashType hash_type,
                                    StopEvent* stop) {
  Hasher h(hash_type);
  if (!h.ok()) return std::nullopt;
  std::unique_lock<std::recursive_mutex> g;
  int fd = -1;
  bool own = false;
  if (file != nullptr) {
    // Held until the return, so the descriptor cannot be closed or the file written through
    // TargetFile during the read. When the file is closed, the path is opened instead and closed
    // here afterwards.
    g = std::unique_lock<std::recursive_mutex>(file->lock());
    fd = file->fd();
  }
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    own = true;
  }
  std::vector<char> buf(1 << 16);
  off_t offset = 0;
  bool ok = true;
  for (;;) {
    if (stop != nullptr && stop->IsSet()) {
      ok = false;
      break;
    }
    // Reads at its own offset up to the end of the file, leaving the descriptor's position alone.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  if (own) ::close(fd);
  if (!ok) return std::nullopt;
  return h.Final();
}

}  // namespace detail
}  // namespace drask
