/*
 * Unpacks 7z archives into a folder and packs files into new ones through libarchive, behind C
 * entry points that report failure by return code and an optional error record. Extraction pulls
 * one entry at a time from a reader, checks its name and link targets as text, rewrites its path
 * to lie below the destination, then hands header and data to a disk writer. Creation takes the
 * given paths in order and sends each file through one helper that writes a header, then the
 * bytes. The first failure ends the call and leaves what was already written in place.
 */
#include "archive7z.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Eight times kWritePiece, so a full block of 1,048,576 bytes goes to disk in eight writes.
constexpr size_t kReadBlock = 1 << 20;
// The kernel sizes its page-cache blocks by the length of a write; on this kind of virtual
// machine 1-2 MiB writes cost several times what 128 KiB ones do (docs/drask.md).
constexpr size_t kWritePiece = 128 << 10;

// Returns the code it was given, so a caller can record an error and leave in one statement. A
// null err is allowed and loses only the message. The message is cut to fit the 512-byte field
// with its terminator, and the explicit length lets the view lack a terminator of its own.
int Fail(a7z_error* err, int code, std::string_view message) {
  if (err != nullptr) {
    err->code = code;
    snprintf(err->message, sizeof(err->message), "%.*s", static_cast<int>(message.size()), message.data());
  }
  return code;
}

// libarchive gives errno values as positive numbers but uses -1 for its own miscellaneous errors,
// and 0 means none was set. Both of those become the fallback, so a failure cannot return 0 and
// pass for A7Z_OK.
int NativeCode(struct archive* a, int fallback) {
  int e = archive_errno(a);
  return e > 0 ? e : fallback;
}

// 7z keeps names in UTF-16; libarchive converts through the locale's charset, so this
// thread works in UTF-8 for the call whatever the host program's locale is.
class Utf8ThreadLocale {
 public:
  // uselocale changes the calling thread only, so the object must be destroyed on the thread that
  // made it. If the system has no C.UTF-8, loc_ stays 0 and the thread keeps its current locale.
  Utf8ThreadLocale() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (loc_ != static_cast<locale_t>(0)) old_ = uselocale(loc_);
  }
  ~Utf8ThreadLocale() {
    if (loc_ != static_cast<locale_t>(0)) {
      // The old locale goes back first, because a locale must not be freed while a thread still
      // uses it.
      uselocale(old_);
      freelocale(loc_);
    }
  }
  // A copy would restore and free the same locale a second time.
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(0);
};

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
// Serves both the disk writer and the 7z writer. Freeing also closes an open handle but drops the
// result, so the success paths call archive_write_close themselves first.
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// An entry path is safe when it is relative and never climbs out: no "..", no root,
// no drive letter. Back-slashes count as separators since archives made on Windows
// may carry them.
bool SafeRelative(std::string_view name, std::string* out) {
  std::string norm(name);
  for (char& c : norm) {
    if (c == '\\') c = '/';
  }
  if (norm.empty() || norm[0] == '/') return false;
  // Refuses "C:x" and "C:/x" alike, and with them any name whose second character is a colon.
  if (norm.size() >= 2 && norm[1] == ':') return false;
  std::string result;
  size_t pos = 0;
  // Rebuilds the name from its useful parts: "a//./b/" is cut into "a", "", ".", "b" and "", and
  // gives "a/b". The <= admits a last, empty part after a trailing slash; pos then passes the size
  // and the loop ends.
  while (pos <= norm.size()) {
    size_t next = norm.find('/', pos);
    if (next == std::string::npos) next = norm.size();
    std::string_view part(norm.data() + pos, next - pos);
    // Refused wherever it stands, even in "a/../b", which would end up inside.
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!result.empty()) result.push_back('/');
      result.append(part);
    }
    pos = next + 1;
  }
  // Names such as "./" leave nothing to create. On every false return *out is left untouched.
  if (result.empty()) return false;
  *out = result;
  return true;
}

// Names as UTF-8 whatever the process locale is (7z stores UTF-16).
const char* EntryName(struct archive_entry* entry) {
  // The result may still be null, which a7z_extract checks, and the text belongs to the entry.
  const char* utf8 = archive_entry_pathname_utf8(entry);
  return utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
}

// True for ".", "./" and the like, and for an empty name. Any ".." makes it false, so parent
// folders fall through to SafeRelative and are refused there.
bool IsSelf(std::string_view name) {
  for (char c : name) {
    if (c != '.' && c != '/' && c != '\\') return false;
  }
  return name.find("..") == std::string_view::npos;
}

// A symlink target is safe when, resolved from the link's folder, it stays inside.
bool SafeLinkTarget(const std::string& entry_rel, std::string_view target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\') return false;
  int depth = 0;
  std::string rel = entry_rel;
  // depth of the folder holding the link
  for (char c : rel) depth += (c == '/');
  std::string norm(target);
  for (char& c : norm) {
    if (c == '\\') c = '/';
  }
  size_t pos = 0;
  while (pos <= norm.size()) {
    size_t next = norm.find('/', pos);
    if (next == std::string::npos) next = norm.size();
    std::string_view part(norm.data() + pos, next - pos);
    if (part == "..") {
      // Tested at each step and not at the end: from depth 0, "../x" would finish at 0 again after
      // having left the destination.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = next + 1;
  }
  return true;
}

}  // namespace

extern "C" int a7z_abi_version(void) { return A7Z_ABI_VERSION; }

extern "C" int a7z_extract(const char* archive_path, const char* dest_dir, a7z_error* err) {
  // Declared first so that it is destroyed last, after both libarchive handles.
  Utf8ThreadLocale utf8;
  if (err != nullptr) {
    err->code = 0;
    err->message[0] = '\0';
  }
  if (archive_path == nullptr || dest_dir == nullptr) return Fail(err, A7Z_E_ARGS, "missing argument");
  std::error_code ec;
  fs::path dest = fs::absolute(dest_dir, ec);
  fs::create_directories(dest, ec);
  // The error codes above are not looked at; this test covers a failed creation as well as a plain
  // file standing at that path.
  if (!fs::is_directory(dest)) return Fail(err, A7Z_E_WRITE, "cannot create destination " + dest.string());

  std::unique_ptr<struct archive, ReadCloser> in(archive_read_new());
  archive_read_support_format_7zip(in.get());
  archive_read_support_filter_all(in.get());
  // The archive is read 1 MiB a call (a sixteenth of the calls of 64 KiB; copied chunks come
  // back in blocks of that size) and written in pieces of at most kWritePiece.
  if (archive_read_open_filename(in.get(), archive_path, kReadBlock) != ARCHIVE_OK) {
    // archive_error_string can return null, from which a string_view must not be built.
    return Fail(err, NativeCode(in.get(), A7Z_E_OPEN),
                archive_error_string(in.get()) ? archive_error_string(in.get()) : "open failed");
  }
  std::unique_ptr<struct archive, WriteCloser> out(archive_write_disk_new());
  // The writer itself also refuses ".." and paths that lead through symlinks. Its flag against
  // absolute paths cannot be added, since every path given to it below starts with the absolute
  // destination.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(out.get());

  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse, so this stops on failed and fatal results while a
    // mere warning lets the entry go on.
    if (r < ARCHIVE_WARN) {
      return Fail(err, NativeCode(in.get(), A7Z_E_READ),
                  archive_error_string(in.get()) ? archive_error_string(in.get()) : "read failed");
    }
    const char* raw = EntryName(entry);
    std::string rel;
    // Must come before SafeRelative, which refuses "." because nothing is left of it.
    if (raw != nullptr && archive_entry_filetype(entry) == AE_IFDIR && IsSelf(raw)) {
      archive_read_data_skip(in.get());  // the destination itself ("." as 7-Zip stores it)
      continue;
    }
    if (raw == nullptr || !SafeRelative(raw, &rel)) {
      return Fail(err, A7Z_E_UNSAFE, std::string("unsafe entry path: ") + (raw ? raw : "(null)"));
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target =
          archive_entry_symlink_utf8(entry) ? archive_entry_symlink_utf8(entry) : archive_entry_symlink(entry);
      if (target == nullptr || !SafeLinkTarget(rel, target)) {
        return Fail(err, A7Z_E_UNSAFE, "unsafe link target in " + rel);
      }
    }
    // A hard link names its target from the archive's root, not from the link's folder, so it gets
    // the same check as an entry name and the same move below dest.
    if (const char* hard =
            archive_entry_hardlink_utf8(entry) ? archive_entry_hardlink_utf8(entry) : archive_entry_hardlink(entry)) {
      std::string hard_rel;
      if (!SafeRelative(hard, &hard_rel)) return Fail(err, A7Z_E_UNSAFE, "unsafe hard link in " + rel);
      archive_entry_copy_hardlink(entry, (dest / hard_rel).c_str());
    }
    // Uses the normalised name: with destination "/tmp/out", "docs\a.txt" becomes
    // "/tmp/out/docs/a.txt".
    archive_entry_copy_pathname(entry, (dest / rel).c_str());
    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) {
      return Fail(err, NativeCode(out.get(), A7Z_E_WRITE),
                  archive_error_string(out.get()) ? archive_error_string(out.get()) : "write failed");
    }
    // Folders, links and empty files have no data to copy.
    if (archive_entry_size(entry) > 0) {
      const void* buff = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &buff, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          return Fail(err, NativeCode(in.get(), A7Z_E_READ),
                      archive_error_string(in.get()) ? archive_error_string(in.get()) : "read failed");
        }
        // A 300 KiB block at offset 0 goes out as 128, 128 and 44 KiB at offsets 0, 128 and 256
        // KiB. The buffer belongs to the reader and holds only until its next read, so it is used
        // up here.
        for (size_t done = 0; done < size;) {
          const size_t n = std::min(size - done, kWritePiece);
          if (archive_write_data_block(out.get(), static_cast<const char*>(buff) + done, n,
                                       offset + static_cast<la_int64_t>(done)) < ARCHIVE_WARN) {
            return Fail(err, NativeCode(out.get(), A7Z_E_WRITE),
                        archive_error_string(out.get()) ? archive_error_string(out.get()) : "write failed");
          }
          done += n;
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Fail(err, NativeCode(out.get(), A7Z_E_WRITE),
                  archive_error_string(out.get()) ? archive_error_string(out.get()) : "write failed");
    }
  }
  // Folder times and permissions are applied at close, since creating files inside would change
  // them again; a warning counts as failure here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Fail(err, NativeCode(out.get(), A7Z_E_WRITE),
                archive_error_string(out.get()) ? archive_error_string(out.get()) : "close failed");
  }
  return A7Z_OK;
}

namespace {

int AddFile(struct archive* out, const fs::path& file, const std::string& name, a7z_error* err) {
  struct stat st {};
  // lstat describes a link itself, so links are stored as links and not as the files they point
  // to.
  if (lstat(file.c_str(), &st) != 0) return Fail(err, errno, "cannot stat " + file.string());
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  // This copies the size too. For links and folders it is reset to 0 below, because no data
  // follows their headers.
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_update_pathname_utf8(entry.get(), name.c_str());
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(file, ec);
    archive_entry_update_symlink_utf8(entry.get(), target.c_str());
    archive_entry_set_size(entry.get(), 0);
  } else if (!S_ISREG(st.st_mode)) {
    archive_entry_set_size(entry.get(), 0);
  }
  if (archive_write_header(out, entry.get()) != ARCHIVE_OK) {
    return Fail(err, NativeCode(out, A7Z_E_WRITE),
                archive_error_string(out) ? archive_error_string(out) : "header failed");
  }
  if (S_ISREG(st.st_mode)) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(err, errno, "cannot open " + file.string());
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0) {
        // close may overwrite errno, so it is saved first.
        int e = errno;
        close(fd);
        return Fail(err, e, "cannot read " + file.string());
      }
      if (n == 0) break;
      if (archive_write_data(out, buf.data(), static_cast<size_t>(n)) < 0) {
        close(fd);
        return Fail(err, NativeCode(out, A7Z_E_WRITE),
                    archive_error_string(out) ? archive_error_string(out) : "write failed");
      }
    }
    close(fd);
  }
  return A7Z_OK;
}

}  // namespace

extern "C" int a7z_create(const char* archive_path, const char* base_dir, const char* const* paths, size_t count,
                          a7z_error* err) {
  Utf8ThreadLocale utf8;
  if (err != nullptr) {
    err->code = 0;
    err->message[0] = '\0';
  }
  // Null paths are accepted with a count of 0, which gives an archive without entries.
  if (archive_path == nullptr || base_dir == nullptr || (paths == nullptr && count > 0)) {
    return Fail(err, A7Z_E_ARGS, "missing argument");
  }
  std::error_code ec;
  const fs::path base = fs::absolute(base_dir, ec).lexically_normal();
  std::unique_ptr<struct archive, WriteCloser> out(archive_write_new());
  archive_write_set_format_7zip(out.get());
  if (archive_write_open_filename(out.get(), archive_path) != ARCHIVE_OK) {
    return Fail(err, NativeCode(out.get(), A7Z_E_OPEN),
                archive_error_string(out.get()) ? archive_error_string(out.get()) : "open failed");
  }
  // Works on the text of the path and follows no links: with base "/srv/app", "/srv/app/bin/x"
  // gives "bin/x" and "/srv/y" gives "../y".
  auto name_of = [&](const fs::path& p) {
    return fs::absolute(p, ec).lexically_normal().lexically_relative(base).generic_string();
  };
  for (size_t i = 0; i < count; ++i) {
    fs::path root = paths[i];
    if (root.is_relative()) root = base / root;
    std::string name = name_of(root);
    // The base folder itself gives "." and is accepted; a7z_extract skips such an entry as its
    // destination.
    if (name.empty() || name.rfind("..", 0) == 0) return Fail(err, A7Z_E_ARGS, "path outside base: " + root.string());
    // A folder gets its own entry before its contents, so empty folders are kept.
    if (int r = AddFile(out.get(), root, name, err); r != A7Z_OK) return r;
    // symlink_status does not follow links, so a link to a folder is stored but not walked.
    if (fs::is_directory(fs::symlink_status(root, ec))) {
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (int r = AddFile(out.get(), it->path(), name_of(it->path()), err); r != A7Z_OK) return r;
      }
      // A failed step ends the walk just as reaching the end does; only ec tells them apart.
      if (ec) return Fail(err, ec.value(), "cannot walk " + root.string());
    }
  }
  // The 7z entry table is written at the end, so the archive is complete only once this succeeds.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Fail(err, NativeCode(out.get(), A7Z_E_WRITE),
                archive_error_string(out.get()) ? archive_error_string(out.get()) : "close failed");
  }
  return A7Z_OK;
}
